// The product handle and its operations.
#include "prods/lib_taqprods.h"

#include "prods/page_codec.h"
#include "qx_bytes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace taq::prods {

namespace {

constexpr int kBusyTimeoutMs = 3000;
// The longest the check before a handle's close waits on another process's
// lock (a file it cannot check is closed without a checkpoint).
constexpr int kCloseCheckWaitMs = 200;
constexpr const char* kKeyRefused =
    "file is not a database, or not one made with this key, or a page of it was changed: open it with the key "
    "it was made with, or restore it from a copy";
constexpr const char* kPragmas =
    "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA automatic_index = ON; PRAGMA temp_store = FILE; "
    "PRAGMA journal_mode = WAL; PRAGMA encoding = \"UTF-8\";";

// The handle's statements, in their fixed order.
enum Stmt : int {
    kIssuerProduct = 0,   // 1
    kBrandSadq,           // 2 optional
    kKnownRange,          // 3 optional
    kInsertCompanyBin,    // 4
    kInsertIfBin,         // 5
    kInsertBin,           // 6
    kServiceCode,         // 7
    kProductDesc,         // 8
    kInsertProduct,       // 9
    kDeleteCompanyBins,   // 10
    kDeleteIfBins,        // 11
    kDeleteBins,          // 12
    kBrandWorksGroup,     // 13 optional
    kGroupPerBrand,       // 14 optional
    kNextFreeId,          // 15
    kInsertRoute,         // 16
    kInsertIssuer,        // 17
    kInsertService,       // 18
    kRouteDisabled,       // 19
    kBinProduct,          // 20
    kPatch,               // 21
    kIfBinCheck,          // 22
    kStmtCount
};

struct StmtDef {
    const char* sql;
    bool optional;
};

constexpr StmtDef kStatements[kStmtCount] = {
    {"SELECT Id_bandeira, Id_produto FROM IF_ISSUER_COD_PROD WHERE IF_Taqel = ? AND Issuer_rede = ? ORDER BY "
     "Id_Bandeira DESC",
     false},
    {"SELECT sadq.Id_Bandeira, band.Nome, sadq.CNPJ, sadq.Id_SADQ FROM BANDEIRA_ID_SADQ sadq JOIN BANDEIRA band ON "
     "sadq.Id_bandeira = band.Id_bandeira WHERE sadq.Id_Bandeira = ? AND sadq.CNPJ = ?;",
     true},
    {"SELECT BINS_CONHECIDOS.Id_bandeira, BINS_CONHECIDOS.Id_produto, CAST (Bin_superior - Bin_inferior As Int) As "
     "diff FROM BINS_CONHECIDOS  INNER JOIN Produto ON Produto.Id_produto = BINS_CONHECIDOS.Id_Produto AND "
     "Produto.Id_Bandeira = BINS_CONHECIDOS.Id_Bandeira  WHERE Bin_inferior <= ? AND Bin_superior >= ?  ORDER BY "
     "diff LIMIT 1;",
     true},
    {"INSERT INTO EMPRESA_IF_BIN (Id_bandeira, Id_produto, Bin_inferior, Bin_superior, IF_Taqel, Cod_Empresa) "
     "VALUES(?, ?, ?, ?, ?, ?)",
     false},
    {"INSERT INTO IF_BIN (Id_bandeira, Id_produto, Bin_inferior, Bin_superior, IF_Taqel) VALUES(?, ?, ?, ?, ?)",
     false},
    {"INSERT INTO BIN (Id_Bandeira, Id_Produto, Bin_inferior, Bin_superior) VALUES(?, ?, ?, ?)", false},
    {"SELECT Cod_Produto_Servico1 FROM CODPROD_SERVICO1 WHERE Id_bandeira = ? AND id_produto = ?", false},
    {"SELECT Produto.* , Tipo_Subtipo_Prod.Id_Tipo AS tipo, Tipo_Subtipo_Prod.Id_Subtipo AS subtipo, "
     "Bandeira.Criado_pelo_usuario as bandeira_criada_pelo_usuario FROM Produto, Tipo_Subtipo_Prod, Bandeira WHERE "
     "Produto.Id_Bandeira = ? AND Produto.Id_Produto = ? AND Produto.Id_TipoSubTipo = "
     "Tipo_Subtipo_Prod.Id_TipoSubTipo AND Bandeira.Id_Bandeira = Produto.Id_Bandeira",
     false},
    {"INSERT INTO PRODUTO (Id_Bandeira, Id_Produto, Criado_pelo_usuario, Id_TipoSubTipo, Nome, Temporario, "
     "privatelabel)VALUES(?, ?, ?, ?, ?, ?, ?)",
     false},
    {"DELETE FROM EMPRESA_IF_BIN WHERE Cod_Empresa = ? AND IF_Taqel = ?", false},
    {"DELETE FROM IF_BIN WHERE IF_Taqel = ?", false},
    {"DELETE FROM BIN", false},
    {"SELECT habilitado FROM BANDEIRA_TRABALHA_GRUPO WHERE Id_Bandeira = ? AND IF_Taqel = ?", true},
    {"SELECT HabilitaPorBandeira FROM GRUPO_IF_HAB WHERE IF_Taqel = ?", true},
    {"SELECT MIN(Id_Produto) + 1 AS PROX_ID_LIVRE FROM Produto T WHERE NOT EXISTS (SELECT Id_Produto FROM Produto T1 "
     "WHERE T1.Id_Produto = (T.Id_Produto + 1) AND id_bandeira=0)",
     false},
    {"INSERT INTO CONF_ROTA (Id_Bandeira, Id_Produto, Desabilitado)VALUES(?, ?, ?)", false},
    {"INSERT INTO IF_ISSUER_COD_PROD (Id_Bandeira, Id_Produto, IF_Taqel, Issuer_rede)VALUES(?, ?, ?, ?)", false},
    {"INSERT INTO CODPROD_SERVICO1 (Id_Bandeira, Id_Produto, Cod_Produto_Servico1)VALUES(?, ?, ?)", false},
    {"SELECT Desabilitado FROM CONF_ROTA WHERE Id_bandeira = ? AND id_produto = ?", false},
    {"SELECT Id_Produto FROM BIN WHERE Id_Bandeira = ? AND Bin_inferior = ? AND Bin_superior = ?;", false},
    {"SELECT Id FROM PATCH", false},
    {"SELECT IF_Taqel from IF_BIN WHERE If_Taqel = ? AND Bin_inferior <= ? AND Bin_superior >= ?;", false},
};

// Column names of the product description, as statement 8 names them.
enum DescColumn { kColName, kColType, kColSubtype, kColUserCreated, kColTemporary, kColBrandUser, kColPrivate, kColCount };
constexpr const char* kDescColumns[kColCount] = {"nome",        "tipo",       "subtipo",
                                                 "criado_pelo_usuario", "temporario", "bandeira_criada_pelo_usuario",
                                                 "privatelabel"};

bool all_digits(std::string_view s)
{
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string pad(std::string_view s, char fill)
{
    if (s.size() > kBinWidth) s = s.substr(0, kBinWidth);
    if (!all_digits(s)) return {};
    std::string out(s);
    out.resize(kBinWidth, fill);
    return out;
}

// Results that say the database file cannot be trusted or reached any more.
bool is_damage(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
        return true;
    default:
        return rc == SQLITE_READONLY_DBMOVED;
    }
}

// Whether the file the connection has open is no longer the one at its path
// (deleted or replaced since it was opened).
bool file_moved(sqlite3* db)
{
    int moved = 0;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

constexpr const char* kMovedText = "file deleted or replaced since it was opened";

// "PRAGMA quick_check": empty when the database is sound, else the first
// problem it reports.
// *busy, when given, says whether it could not read for another
// connection's lock (nothing is known of the file then).
std::string quick_check(sqlite3* db, bool* busy = nullptr)
{
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &s, nullptr);
    std::string result;
    if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        result = t ? reinterpret_cast<const char*>(t) : "";
    }
    if (rc != SQLITE_ROW) result = sqlite3_errmsg(db);
    if (busy) *busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
    sqlite3_finalize(s);
    if (result == "ok") return {};
    if (result.empty()) return "quick_check failed";
    // One line: its report names the schema ("*** in database main ***")
    // on a line of its own before the problem.
    std::string line;
    for (std::size_t at = 0; at < result.size();) {
        std::size_t end = result.find('\n', at);
        if (end == std::string::npos) end = result.size();
        const std::string part = result.substr(at, end - at);
        if (!part.empty() && part.rfind("*** in database", 0) != 0) line += (line.empty() ? "" : "; ") + part;
        at = end + 1;
    }
    return line.empty() ? result : line;
}

std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// The database header's offsets.
constexpr std::size_t kHeaderSize = 100;
constexpr std::size_t kPageSizeAt = 16;       // 16-bit big-endian; 1 stands for 65536
constexpr std::size_t kChangeCounterAt = 24;
constexpr std::size_t kPageCountAt = 28;      // valid when the counter at 92 equals the one at 24
constexpr std::size_t kValidForAt = 92;

constexpr const char* kFileCut = "file cut: ";
constexpr const char* kFileMissing = "file missing";

// What the file's size and first 100 bytes say against it; empty when
// nothing. Read through the connection's own file handle: a descriptor of
// our own on the database, once closed, would drop every lock this process
// holds on it (POSIX locks belong to the process), and another process
// could then checkpoint and delete the journal under our connections.
std::string header_problem(sqlite3* db)
{
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods)
        return "file cannot be read";
    sqlite3_int64 size = 0;
    if (f->pMethods->xFileSize(f, &size) != SQLITE_OK) return "file cannot be read";
    if (size == 0) return "file is empty";
    std::uint8_t h[kHeaderSize] = {};
    if (size < static_cast<sqlite3_int64>(kHeaderSize) || f->pMethods->xRead(f, h, kHeaderSize, 0) != SQLITE_OK)
        return "file shorter than a database header";
    if (std::memcmp(h, "SQLite format 3", 16) != 0) return "file is not a database (no database header)";
    std::uint32_t page = be16(h + kPageSizeAt);
    if (page == 1) page = 65536;
    const std::uint32_t recorded = be32(h + kPageCountAt);
    const bool count_valid = recorded != 0 && be32(h + kChangeCounterAt) == be32(h + kValidForAt);
    if (page < 512 || page > 65536 || (page & (page - 1)) != 0)
        return "file is not a database (invalid page size in its header)";
    if (size % page != 0)
        return kFileCut + std::to_string(size) + " bytes are not whole pages of " + std::to_string(page);
    if (count_valid && static_cast<std::uint64_t>(size) / page < recorded)
        return kFileCut + std::to_string(size / page) + " of the " + std::to_string(recorded) +
               " pages its header records";
    return {};
}

// header_problem, looked at again after a moment when it says the file is
// cut: a checkpoint writes page 1 before the pages that make the file
// longer, and a header caught in between is right a moment later.
std::string header_check(sqlite3* db)
{
    std::string why = header_problem(db);
    if (why.rfind(kFileCut, 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        why = header_problem(db);
    }
    return why;
}

}  // namespace

std::string check_database_file(const std::string& path, bool deep, int busy_ms, bool* busy)
{
    if (busy) *busy = false;
    // What is not a regular file is not opened: a FIFO would block.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? kFileMissing : std::string("file cannot be read: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    // A connection of its own (SQLite keeps the locks of this process's
    // connections right). Not read-only: a read-only connection cannot open
    // a write-ahead-log database whose shared-memory file is gone. It writes
    // nothing: it only reads, and its close does not checkpoint.
    sqlite3* db = nullptr;
    std::string why;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (db) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (rc != SQLITE_OK) {
        why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    } else {
        why = header_check(db);
        if (why.empty() && deep) {
            sqlite3_busy_timeout(db, busy_ms < 0 ? kBusyTimeoutMs : busy_ms);
            why = quick_check(db, busy);
        }
    }
    sqlite3_close_v2(db);
    return why;
}

FileStamp file_stamp(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    FileStamp f;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.size = st.st_size;
    f.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.ctime_ns = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return f;
}

class ProdsHandle {
public:
    ~ProdsHandle()
    {
        for (sqlite3_stmt*& s : stmts) {
            sqlite3_finalize(s);
            s = nullptr;
        }
        sqlite3_finalize(data_version);
        sqlite3_finalize(read_begin);
        sqlite3_finalize(read_end);
        if (!db) return;
        // The last connection's close checkpoints the journal into the
        // file: only into a file that is sound.
        if (!attached || !damaged.empty() || !check_database_file(path, true, kCloseCheckWaitMs).empty())
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(db);
    }

    sqlite3* db = nullptr;
    std::string path;                 // of the database file
    bool attached = false;            // the open completed
    sqlite3_stmt* stmts[kStmtCount] = {};
    sqlite3_stmt* data_version = nullptr;
    sqlite3_stmt* read_begin = nullptr;   // "BEGIN" of a read (BT_ProdsComecaLeitura)
    sqlite3_stmt* read_end = nullptr;     // "COMMIT" of that read
    bool reading = false;                 // a read begun by BT_ProdsComecaLeitura is open
    int if_code = 0;
    std::string damaged;              // why the connection is no longer to be used; empty while it is
    std::string company;              // of the update in progress
    bool group_per_brand = false;
    int desc_columns[kColCount] = {-1, -1, -1, -1, -1, -1, -1};
    std::mutex lock;
    BtTraceSink trace;

    void report(int level, const char* function, const std::string& text, int rc)
    {
        if (!trace) return;
        const char* msg = db ? sqlite3_errmsg(db) : nullptr;
        char buf[512];
        std::snprintf(buf, sizeof buf, "[%s][%s][%d]", text.c_str(), msg ? msg : "NULL", rc);
        trace(level, function, buf);
    }
    void note(const char* function, const std::string& text)
    {
        if (trace) trace(kBibltaqelTraceLevel, function, text);
    }
    // Marks the connection as damaged when a result says that the file is
    // damaged, gone or unreadable (a busy or a constraint result does not);
    // returns rc.
    int watch(int rc)
    {
        if (damaged.empty() && is_damage(rc)) damaged = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        return rc;
    }

    // Finds (brand, product) of an issuer code and BIN range: the narrowest
    // known range first, then the IF's issuer code. SQLITE_ROW when found,
    // SQLITE_DONE when not, another code on error.
    int find_product(std::string_view issuer, const std::string& low, const std::string& high, int& brand,
                     int& product);
};

void ProdsHandleDeleter::operator()(ProdsHandle* h) const { delete h; }

std::string database_path(std::string_view root)
{
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r + "/config/prods/prods.db";
}

std::string pad_low(std::string_view low) { return pad(low, '0'); }

std::string pad_high(std::string_view low, std::string_view high) { return pad(high.empty() ? low : high, '9'); }

int open_database(const std::string& path, sqlite3** out, std::string* error, int min_level, std::string_view key,
                  int busy_ms)
{
    *out = nullptr;
    sqlite3* db = nullptr;
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
    int rc = key.empty() ? sqlite3_open_v2(path.c_str(), &db, kFlags, nullptr)
                         : open_keyed_connection(path, kFlags, key, &db);
    auto fail = [&](int code) {
        // A page that fails its tag on a keyed open: the key is not the
        // database's, or the file is not keyed, or it was changed.
        if (!key.empty() && db && (code == SQLITE_NOTADB || sqlite3_extended_errcode(db) == SQLITE_IOERR_DATA)) {
            if (error) *error = kKeyRefused;
            sqlite3_close_v2(db);
            return SQLITE_NOTADB;
        }
        if (error) *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        if (db) {
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);  // a failed open writes nothing
            sqlite3_close_v2(db);
        }
        return code == SQLITE_OK ? SQLITE_ERROR : code;
    };
    if (rc != SQLITE_OK) return fail(rc);
    sqlite3_busy_timeout(db, busy_ms < 0 ? kBusyTimeoutMs : busy_ms);
    rc = sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr);
    // A keyed database proves its key here, on the schema, rather than at
    // the caller's first statement.
    if (rc == SQLITE_OK && !key.empty())
        rc = sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    if (min_level > 0) {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(db, "SELECT Id FROM PATCH", -1, &s, nullptr);
        if (rc != SQLITE_OK) return fail(rc);
        int rows = 0;
        bool ok = true;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            ++rows;
            if (sqlite3_column_count(s) != 1 || sqlite3_column_int(s, 0) < min_level) ok = false;
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) return fail(rc);
        if (rows != 1 || !ok) {
            if (error) *error = "schema level below " + std::to_string(min_level);
            sqlite3_close_v2(db);
            return SQLITE_SCHEMA;
        }
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    *out = db;
    return SQLITE_OK;
}

int ProdsHandle::find_product(std::string_view issuer, const std::string& low, const std::string& high, int& brand,
                              int& product)
{
    // Runs a bound statement whose row starts with (brand, product).
    auto brand_product = [&](sqlite3_stmt* s) {
        const int rc = watch(sqlite3_step(s));
        if (rc == SQLITE_ROW) {
            brand = sqlite3_column_int(s, 0);
            product = sqlite3_column_int(s, 1);
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return rc;
    };
    if (sqlite3_stmt* s = stmts[kKnownRange]; s && !low.empty() && !high.empty()) {
        sqlite3_bind_text(s, 1, low.data(), static_cast<int>(low.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, high.data(), static_cast<int>(high.size()), SQLITE_STATIC);
        if (const int rc = brand_product(s); rc != SQLITE_DONE) return rc;
    }
    sqlite3_stmt* s = stmts[kIssuerProduct];
    sqlite3_bind_int(s, 1, if_code);
    sqlite3_bind_text(s, 2, issuer.data(), static_cast<int>(issuer.size()), SQLITE_STATIC);
    return brand_product(s);
}

namespace {

// Opens the handle; busy_ms bounds the wait on the database's locks while
// it opens (-1: the usual busy time-out); checked runs a quick check first.
int open_handle(ProdsHandlePtr& out, int if_code, std::string_view root, const BtTraceSink& trace, int busy_ms,
                bool checked, std::string* why)
{
    out.reset();
    if (why) why->clear();
    const std::string path = database_path(root);
    // Nothing is opened on a file that is not a database: SQLite would
    // make an empty file one (the journal mode is written into it) and
    // checkpoint its journal into a damaged one when the connection closes.
    std::string error = check_database_file(path, checked, busy_ms);
    if (!error.empty()) {
        const int rc = error == kFileMissing ? SQLITE_CANTOPEN : SQLITE_NOTADB;
        if (trace) {
            trace(kBibltaqelTraceLevel, "BT_ProdsInicializaTaq", "[" + path + "][" + error + "]");
            trace(kBibltaqelTraceLevel, "BT_ProdsInicializaTaq", "prods.rc[" + std::to_string(rc) + "]");
        }
        if (why) *why = error;
        return kProdsNoHandle;
    }
    ProdsHandlePtr h(new ProdsHandle);
    h->trace = trace;
    h->if_code = if_code;
    h->path = path;
    int rc = open_database(path, &h->db, &error, 0, {}, busy_ms);
    // The whole open keeps to the wait asked for.
    if (rc == SQLITE_OK && busy_ms >= 0) sqlite3_busy_timeout(h->db, busy_ms);
    if (rc == SQLITE_OK) {
        for (int i = 0; i < kStmtCount; ++i) {
            const int prc = sqlite3_prepare_v3(h->db, kStatements[i].sql, -1, SQLITE_PREPARE_PERSISTENT, &h->stmts[i],
                                               nullptr);
            if (prc == SQLITE_OK) continue;
            h->stmts[i] = nullptr;
            if (kStatements[i].optional) continue;
            h->report(kBibltaqelTraceLevel, "BT_ProdsInicializaTaq", "prepare " + std::to_string(i + 1), prc);
            error = sqlite3_errmsg(h->db);
            rc = prc;
            break;
        }
    } else if (trace) {
        trace(kBibltaqelTraceLevel, "BT_ProdsInicializaTaq", "[" + path + "][" + error + "][" + std::to_string(rc) + "]");
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v3(h->db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &h->data_version, nullptr);
        if (rc != SQLITE_OK) error = sqlite3_errmsg(h->db);
    }
    // The read scope is an optimisation: without its statements every
    // lookup reads on its own, as it would anyway.
    if (rc == SQLITE_OK &&
        (sqlite3_prepare_v3(h->db, "BEGIN", -1, SQLITE_PREPARE_PERSISTENT, &h->read_begin, nullptr) != SQLITE_OK ||
         sqlite3_prepare_v3(h->db, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &h->read_end, nullptr) != SQLITE_OK)) {
        sqlite3_finalize(h->read_begin);
        h->read_begin = nullptr;
    }
    if (rc != SQLITE_OK) {
        if (trace) trace(kBibltaqelTraceLevel, "BT_ProdsInicializaTaq", "prods.rc[" + std::to_string(rc) + "]");
        if (why) *why = error.empty() ? sqlite3_errstr(rc) : error;
        return kProdsNoHandle;
    }
    // Columns of the description by name, without regard to case.
    if (sqlite3_stmt* s = h->stmts[kProductDesc]) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            const char* name = sqlite3_column_name(s, c);
            for (int k = 0; k < kColCount; ++k)
                if (name && h->desc_columns[k] < 0 && strcasecmp(name, kDescColumns[k]) == 0) h->desc_columns[k] = c;
        }
    }
    // Both group statements present: groups may be enabled per brand.
    if (h->stmts[kBrandWorksGroup] && h->stmts[kGroupPerBrand]) {
        sqlite3_stmt* s = h->stmts[kGroupPerBrand];
        sqlite3_bind_int(s, 1, if_code);
        h->group_per_brand = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) != 0;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    sqlite3_busy_timeout(h->db, kBusyTimeoutMs);
    h->attached = true;
    out = std::move(h);
    return kProdsOk;
}

}  // namespace

int BT_ProdsInicializaTaq(ProdsHandlePtr& out, int if_code, std::string_view root, const BtTraceSink& trace,
                          std::string* why)
{
    return open_handle(out, if_code, root, trace, -1, false, why);
}

int reattach_handle(ProdsHandlePtr& out, int if_code, std::string_view root, int wait_ms, const BtTraceSink& trace,
                    std::string* why)
{
    return open_handle(out, if_code, root, trace, wait_ms, true, why);
}

namespace {

// The handle's file, read from the disk: its header, then a quick check on
// the handle's own connection with the pages it keeps in memory released
// first (a second connection of this process beside an open write
// transaction can read the journal halfway). Under the handle's lock.
std::string check_locked(ProdsHandle* h, int busy_ms, bool* busy)
{
    if (busy) *busy = false;
    std::string why = header_check(h->db);
    if (!why.empty()) return why;
    (void)sqlite3_db_release_memory(h->db);  // what it frees is read again from the file
    if (busy_ms >= 0) sqlite3_busy_timeout(h->db, busy_ms);
    why = quick_check(h->db, busy);
    if (busy_ms >= 0) sqlite3_busy_timeout(h->db, kBusyTimeoutMs);
    return why;
}

}  // namespace

std::string check_handle_file(ProdsHandle* h, int busy_ms, bool* busy)
{
    if (busy) *busy = false;
    if (!h) return "no handle";
    std::lock_guard<std::mutex> g(h->lock);
    return check_locked(h, busy_ms, busy);
}

bool handle_damaged(ProdsHandle* h, std::string* why)
{
    if (!h) return false;
    std::lock_guard<std::mutex> g(h->lock);
    if (h->damaged.empty() && file_moved(h->db)) h->damaged = kMovedText;
    if (why) *why = h->damaged;
    return !h->damaged.empty();
}

bool handle_marked_damaged(ProdsHandle* h)
{
    if (!h) return false;
    std::lock_guard<std::mutex> g(h->lock);
    return !h->damaged.empty();
}

void mark_handle_damaged(ProdsHandle* h, const std::string& why)
{
    if (!h) return;
    std::lock_guard<std::mutex> g(h->lock);
    if (h->damaged.empty()) h->damaged = why.empty() ? std::string("damaged") : why;
}

int BT_ProdsComecaAtualizacaoBins(ProdsHandle* h, std::string_view company, int wait_ms)
{
    if (!h) return kProdsNoHandle;
    std::lock_guard<std::mutex> g(h->lock);
    h->company.assign(company.substr(0, 8));
    // IMMEDIATE takes the write lock now (waiting up to the busy time-out,
    // or wait_ms), so another writer cannot slip in between the read and the
    // write of the deletion and make it fail at once with "database is
    // locked".
    if (wait_ms >= 0) sqlite3_busy_timeout(h->db, wait_ms);
    int rc = h->watch(sqlite3_exec(h->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    if (wait_ms >= 0) sqlite3_busy_timeout(h->db, kBusyTimeoutMs);
    if (rc != SQLITE_OK) {
        h->report(kBibltaqelTraceLevel, "BT_ProdsComecaAtualizacaoBins", "BEGIN", rc);
        return kProdsNoHandle;
    }
    sqlite3_stmt* s = h->stmts[kDeleteCompanyBins];
    sqlite3_bind_text(s, 1, h->company.data(), static_cast<int>(h->company.size()), SQLITE_STATIC);
    sqlite3_bind_int(s, 2, h->if_code);
    rc = h->watch(sqlite3_step(s));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) {
        h->report(kBibltaqelTraceLevel, "BT_ProdsComecaAtualizacaoBins", "DELETE EMPRESA_IF_BIN", rc);
        (void)sqlite3_exec(h->db, "ROLLBACK", nullptr, nullptr, nullptr);  // the update did not start
        return kProdsNoHandle;
    }
    return kProdsOk;
}

namespace {

// Runs an insert statement with its bindings already set; resets it.
int step_reset(sqlite3_stmt* s)
{
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc;
}

bool done_or_constraint(int rc) { return rc == SQLITE_DONE || (rc & 0xff) == SQLITE_CONSTRAINT; }

void bind_text(sqlite3_stmt* s, int i, std::string_view v)
{
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// The first four parameters of the three range inserts: brand, product and
// the two bounds.
void bind_range(sqlite3_stmt* s, int brand, int product, std::string_view low, std::string_view high)
{
    sqlite3_bind_int(s, 1, brand);
    sqlite3_bind_int(s, 2, product);
    bind_text(s, 3, low);
    bind_text(s, 4, high);
}

}  // namespace

int BT_ProdsAdicionaBin(ProdsHandle* h, std::string_view low_in, std::string_view high_in, std::string_view issuer,
                        int kind, std::string_view name)
{
    (void)kind;  // the schema has no place for it; products carry their type
    if (!h) return kProdsNoHandle;
    const std::string low = pad_low(low_in);
    const std::string high = pad_high(low_in, high_in);
    const std::string ir(issuer);
    if (low.empty() || high.empty() || high < low) {
        h->note("BT_ProdsAdicionaBin", "IR[" + ir + "] faixa invalida");
        return kProdsNotFound;
    }
    std::lock_guard<std::mutex> g(h->lock);
    int brand = 0, product = 0;
    int rc = h->find_product(issuer, low, high, brand, product);
    auto fail = [&](const char* fmt, int result) {
        char buf[160];
        std::snprintf(buf, sizeof buf, fmt, ir.c_str(), product, brand, result);
        h->note("BT_ProdsAdicionaBin", buf);
        return kProdsNotFound;
    };
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        h->report(30, "BT_ProdsAdicionaBin", "IR[" + ir + "]", rc);
        return kProdsNotFound;
    }
    if (rc == SQLITE_DONE) {
        // An issuer code this IF does not have: a new product of brand 0.
        brand = 0;
        sqlite3_stmt* s = h->stmts[kNextFreeId];
        rc = h->watch(sqlite3_step(s));
        product = rc == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL ? sqlite3_column_int(s, 0) : 1;
        sqlite3_reset(s);
        if (rc != SQLITE_ROW) return fail("IR[%s]P[%d]B[%d]RC[%d]", rc);
        s = h->stmts[kInsertProduct];
        sqlite3_bind_int(s, 1, 0);
        sqlite3_bind_int(s, 2, product);
        sqlite3_bind_int(s, 3, 1);
        sqlite3_bind_int(s, 4, 0);
        bind_text(s, 5, name);
        sqlite3_bind_int(s, 6, 1);
        sqlite3_bind_int(s, 7, 0);
        if (rc = h->watch(step_reset(s)); !done_or_constraint(rc)) return fail("IR[%s]P[%d]B[%d]RC[%d]", rc);
        s = h->stmts[kInsertRoute];
        sqlite3_bind_int(s, 1, 0);
        sqlite3_bind_int(s, 2, product);
        sqlite3_bind_int(s, 3, 1);
        if (rc = h->watch(step_reset(s)); !done_or_constraint(rc)) return fail("IR[%s]P[%d]B[%d]RC[%d]", rc);
        s = h->stmts[kInsertIssuer];
        sqlite3_bind_int(s, 1, 0);
        sqlite3_bind_int(s, 2, product);
        sqlite3_bind_int(s, 3, h->if_code);
        bind_text(s, 4, issuer);
        if (rc = h->watch(step_reset(s)); !done_or_constraint(rc)) return fail("IR[%s]P[%d]B[%d]RC[%d]", rc);
        s = h->stmts[kInsertService];
        sqlite3_bind_int(s, 1, 0);
        sqlite3_bind_int(s, 2, product);
        sqlite3_bind_int(s, 3, 0);
        if (rc = h->watch(step_reset(s)); !done_or_constraint(rc)) return fail("IR[%s]P[%d]B[%d]RC[%d]", rc);
    }
    sqlite3_stmt* s = h->stmts[kInsertBin];
    bind_range(s, brand, product, low, high);
    if (rc = h->watch(step_reset(s)); !done_or_constraint(rc)) return fail("IR[%s]P[%d]B[%d]RC[%d]", rc);
    s = h->stmts[kInsertIfBin];
    bind_range(s, brand, product, low, high);
    sqlite3_bind_int(s, 5, h->if_code);
    if (rc = h->watch(step_reset(s)); !done_or_constraint(rc)) return fail("IR[%s]P[%d]B[%d]RC[%d]", rc);
    s = h->stmts[kInsertCompanyBin];
    bind_range(s, brand, product, low, high);
    sqlite3_bind_int(s, 5, h->if_code);
    bind_text(s, 6, h->company);
    if (rc = h->watch(step_reset(s)); rc != SQLITE_DONE) return fail("IR[%s]P[%d]B[%d]RC[%d]", rc);
    return kProdsOk;
}

int BT_ProdsTerminaAtualizacaoBins(ProdsHandle* h, bool commit)
{
    if (!h) return kProdsNoHandle;
    std::lock_guard<std::mutex> g(h->lock);
    // What is committed must land, intact, in the database the switch reads:
    // a file deleted or replaced since it was opened, or one that fails its
    // quick check, takes nothing (the update is rolled back and the handle
    // marked as damaged).
    if (commit && !sqlite3_get_autocommit(h->db)) {
        // The check reads the file itself: this connection's cache may hold
        // pages as they were before the file was damaged.
        bool busy = false;
        const std::string why = file_moved(h->db) ? std::string(kMovedText) : check_locked(h, -1, &busy);
        if (!why.empty()) {
            // A file that could not be read for another process's lock is
            // not known to be damaged: this update waits for a later one.
            if (h->damaged.empty() && !busy) h->damaged = why;
            h->note("BT_ProdsTerminaAtualizacaoBins", "COMMIT recusado: " + why);
            (void)sqlite3_exec(h->db, "ROLLBACK", nullptr, nullptr, nullptr);
            return kProdsNoHandle;
        }
    }
    const char* sql = commit ? "COMMIT" : "ROLLBACK";
    const int rc = h->watch(sqlite3_exec(h->db, sql, nullptr, nullptr, nullptr));
    if (rc != SQLITE_OK) {
        h->report(kBibltaqelTraceLevel, "BT_ProdsTerminaAtualizacaoBins", sql, rc);
        // A failed COMMIT leaves the transaction open: end it, nothing of it stays.
        if (commit && !sqlite3_get_autocommit(h->db)) (void)sqlite3_exec(h->db, "ROLLBACK", nullptr, nullptr, nullptr);
        return kProdsNoHandle;
    }
    h->company.clear();
    return kProdsOk;
}

namespace {

// Finds the card's product, then runs the statement st with (brand,
// product) and hands its row to fill; the lookups' common path and traces.
template <class Fill>
int with_product_row(ProdsHandle* h, const char* function, std::string_view issuer, std::string_view low_in,
                     std::string_view high_in, Stmt st, Fill&& fill)
{
    const std::string low = pad_low(low_in);
    const std::string high = pad_high(low_in, high_in);
    std::lock_guard<std::mutex> g(h->lock);
    int brand = 0, product = 0;
    int rc = h->find_product(issuer, low, high, brand, product);
    if (rc != SQLITE_ROW) {
        h->report(30, function, "IR[" + std::string(issuer) + "]", rc);
        return kProdsNotFound;
    }
    sqlite3_stmt* s = h->stmts[st];
    sqlite3_bind_int(s, 1, brand);
    sqlite3_bind_int(s, 2, product);
    rc = h->watch(sqlite3_step(s));
    if (rc == SQLITE_ROW) fill(s, brand, product);
    sqlite3_reset(s);
    if (rc != SQLITE_ROW) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "IR[%.*s]P[%d]B[%d]", static_cast<int>(issuer.size()), issuer.data(), product,
                      brand);
        h->note(function, buf);
        return kProdsNotFound;
    }
    return kProdsOk;
}

}  // namespace

int BT_ProdsRetornaCodigoServico1v2(ProdsHandle* h, std::string_view issuer, std::string_view low_in,
                                    std::string_view high_in, int& code)
{
    code = 0;
    if (!h) return kProdsNoHandle;
    return with_product_row(h, "BT_ProdsRetornaCodigoServico1v2", issuer, low_in, high_in, kServiceCode,
                            [&](sqlite3_stmt* s, int, int) { code = sqlite3_column_int(s, 0); });
}

int BT_ProdsRetornaProdutov2(ProdsHandle* h, std::string_view issuer, std::string_view low_in,
                             std::string_view high_in, ProductDescription& out)
{
    out.fill(0);
    if (!h) return kProdsNoHandle;
    return with_product_row(h, "BT_ProdsRetornaProdutov2", issuer, low_in, high_in, kProductDesc,
                            [&](sqlite3_stmt* s, int brand, int product) {
        auto col = [&](DescColumn c) { return h->desc_columns[c] < 0 ? 0 : sqlite3_column_int(s, h->desc_columns[c]); };
        const bool private_label = col(kColPrivate) != 0;
        qx::put_le32(out.data() + desc::kBrand, static_cast<std::uint32_t>(brand));
        qx::put_le32(out.data() + desc::kProduct, static_cast<std::uint32_t>(product));
        qx::put_le32(out.data() + desc::kType,
                 private_label ? desc::kPrivateLabelType : static_cast<std::uint32_t>(col(kColType)));
        qx::put_le32(out.data() + desc::kSubtype, static_cast<std::uint32_t>(col(kColSubtype)));
        qx::put_le32(out.data() + desc::kTemporary, static_cast<std::uint32_t>(col(kColTemporary)));
        qx::put_le32(out.data() + desc::kUserCreated, static_cast<std::uint32_t>(col(kColUserCreated)));
        qx::put_le32(out.data() + desc::kBrandUserCreated, static_cast<std::uint32_t>(col(kColBrandUser)));
        qx::put_le32(out.data() + desc::kPrivateLabel, private_label ? 1u : 0u);
        if (h->desc_columns[kColName] >= 0) {
            if (const unsigned char* name = sqlite3_column_text(s, h->desc_columns[kColName])) {
                const std::size_t n = std::min<std::size_t>(std::strlen(reinterpret_cast<const char*>(name)),
                                                            desc::kNameSize - 1);
                std::memcpy(out.data() + desc::kName, name, n);
            }
        }
    });
}

int BT_ProdsVersaoDados(ProdsHandle* h, std::int64_t& version)
{
    if (!h) return kProdsNoHandle;
    std::lock_guard<std::mutex> g(h->lock);
    const int rc = h->watch(sqlite3_step(h->data_version));
    if (rc == SQLITE_ROW) version = sqlite3_column_int64(h->data_version, 0);
    sqlite3_reset(h->data_version);
    return rc == SQLITE_ROW ? kProdsOk : kProdsNoHandle;
}

void BT_ProdsComecaLeitura(ProdsHandle* h)
{
    if (!h || !h->read_begin) return;
    std::lock_guard<std::mutex> g(h->lock);
    if (h->reading || !sqlite3_get_autocommit(h->db)) return;
    h->reading = sqlite3_step(h->read_begin) == SQLITE_DONE;
    sqlite3_reset(h->read_begin);
}

void BT_ProdsEncerraLeitura(ProdsHandle* h)
{
    if (!h) return;
    std::lock_guard<std::mutex> g(h->lock);
    if (!h->reading) return;
    h->reading = false;
    const int rc = sqlite3_step(h->read_end);
    sqlite3_reset(h->read_end);
    // A read has nothing to keep; should its end fail, it is undone so that
    // the handle never stays inside a transaction.
    if (rc != SQLITE_DONE && !sqlite3_get_autocommit(h->db)) (void)sqlite3_exec(h->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

int prods_if_code(const ProdsHandle* h) { return h ? h->if_code : 0; }

sqlite3* prods_connection(ProdsHandle* h) { return h ? h->db : nullptr; }

}  // namespace taq::prods
