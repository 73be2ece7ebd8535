/*
 * Exercises the product module against real database files in temporary directories: BIN bound
 * padding, opening a handle, classifying a card by the narrowest known range and then by the IF's
 * issuer code, per-company BIN updates with commit and rollback, refusal of commits into a
 * deleted, replaced or damaged file, the file checks, two processes updating at once, the group
 * data, seeding and the page codec. The Db fixture creates and seeds a database when constructed.
 * Its open() attaches a handle that records its traces, and its rows() reads committed data
 * through a connection of its own. Most cases build a fresh Db, so cases share no state.
 */
#include "prods/lib_taqprods.h"
#include "prods/group_db.h"
#include "prods/page_codec.h"
#include "prods/prods_schema.h"
#include "qx_bytes.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

using namespace taq;
using namespace taq::prods;

namespace {

// Known ranges are padded like the module pads them, so "4 4" covers 400000000-499999999 and "4123
// 4123" covers 412300000-412399999 inside it. "6 6" covers the private-label product 2/30. Issuer
// codes 001 and 002 of IF 52 lead to products 1/10 and 2/20, whose service codes are 52001 and
// 52002. Row id 1 ties company 00001234 to group 000042, and IF 52 has groups enabled.
constexpr const char* kSeed = R"(
# two brands, a credit product with a wide known range and a narrower one
brand 1 BANDEIRA UM
brand 2 BANDEIRA DOIS
type 11 1 3
type 21 2 1
product 1 10 11 0 CREDITO UM
product 2 20 21 0 DEBITO DOIS
product 2 30 21 1 LOJA
known 1 10 4 4
known 2 20 4123 4123
known 2 30 6 6
issuer 1 10 52 001
issuer 2 20 52 002
service 1 10 52001
service 2 20 52002
group 1 000042 12345678000199
member 1 00001234
groupif 52 1 0
groupestab 52 1 000000000000042
softdesc 00001234 5999 LOJA DO TESTE
)";

struct Db {
    // Declared before the handle, and members are destroyed in reverse order, so the handle is
    // closed before the temporary directory goes away.
    testsupport::TempDir dir;
    // Texts received by the trace callback that open() installs, in arrival order.
    std::vector<std::string> traces;
    ProdsHandlePtr h;
    // Creates the database file, its schema and the seed rows in one go, and the handle stays null
    // until open() is called. A failure only fails the expectation, so the case goes on with
    // whatever was created.
    Db(const char* seed = kSeed)
    {
        std::string error;
        EXPECT_EQ(create_database(database_path(dir.path()), seed, &error), SQLITE_OK) << error;
    }
    // The default IF 52 is the one that the seed's issuer, group and establishment rows use. On
    // failure, ASSERT_EQ here returns only from this function, not from the calling case.
    void open(int if_code = 52)
    {
        ASSERT_EQ(BT_ProdsInicializaTaq(h, if_code, dir.path(),
                                        [this](int, std::string_view, std::string_view t) { traces.emplace_back(t); }),
                  0);
    }
    // Runs sql on a separate connection opened for this call, so it sees only what a handle has
    // committed. Each row becomes one string of its columns joined by '|', such as
    // "0|11|512345000|512399999", with SQL NULL written as "NULL".
    std::vector<std::string> rows(const char* sql)
    {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        EXPECT_EQ(open_database(database_path(dir.path()), &db, nullptr), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        // -1 lets SQLite read the statement up to its terminating NUL.
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
        // Stops at the first step that is not a row, whether the statement ended or failed.
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                // sqlite3_column_text gives a null pointer for SQL NULL, hence the literal.
                const unsigned char* t = sqlite3_column_text(s, c);
                // The separator goes before every column but the first.
                row += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(row);
        }
        sqlite3_finalize(s);
        sqlite3_close_v2(db);
        return out;
    }
};

// Reads a little-endian 32-bit field of the description at a byte offset such as desc::kBrand.
std::uint32_t le32(const ProductDescription& d, std::size_t off) { return qx::get_le32(d.data() + off); }

int page_size_of(Db& db)
{
    const std::vector<std::string> r = db.rows("PRAGMA page_size");
    return r.empty() ? 0 : std::stoi(r[0]);
}

}  // namespace

// Low bounds are filled with zeros and high bounds with nines up to 9 digits, so "412345" gives
// 412345000 and the high "412399" gives 412399999. An empty high bound falls back to the low one,
// so "4" gives 499999999. A bound longer than 9 digits is cut to 9. A low bound with a non-digit
// pads to an empty string, while its high bound is still padded.
TEST(ProdsBounds, PaddingTable)
{
    struct {
        const char* low;
        const char* high;
        const char* plow;
        const char* phigh;
    } cases[] = {
        {"412345", "412399", "412345000", "412399999"},
        {"4", "", "400000000", "499999999"},
        {"4123456789", "4123456789", "412345678", "412345678"},
        {"41a", "41", "", "419999999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pad_low(c.low), c.plow) << c.low;
        // pad_high gets both bounds, and the streamed low bound names the failing row.
        EXPECT_EQ(pad_high(c.low, c.high), c.phigh) << c.low;
    }
}

// The directory holds no database, so the start fails and leaves the handle null. Its last trace
// begins with "prods.rc[". The query and update entry points then refuse a null handle with the
// same code.
TEST(Prods, OpenFailsWithoutDatabaseAndTracesTheResult)
{
    testsupport::TempDir dir;
    std::vector<std::string> traces;
    ProdsHandlePtr h;
    EXPECT_EQ(BT_ProdsInicializaTaq(h, 52, dir.path(),
                                    [&](int, std::string_view, std::string_view t) { traces.emplace_back(t); }),
              kProdsNoHandle);
    EXPECT_EQ(h, nullptr);
    ASSERT_FALSE(traces.empty());
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(traces.back().rfind("prods.rc[", 0), 0u);
    int code = 0;
    ProductDescription d;
    EXPECT_EQ(BT_ProdsRetornaCodigoServico1v2(nullptr, "001", "4", "", code), kProdsNoHandle);
    EXPECT_EQ(BT_ProdsRetornaProdutov2(nullptr, "001", "4", "", d), kProdsNoHandle);
    EXPECT_EQ(BT_ProdsComecaAtualizacaoBins(nullptr, "00001234"), kProdsNoHandle);
}

TEST(Prods, NarrowestKnownRangeThenIssuerCodeClassifyACard)
{
    Db db;
    db.open();
    ProductDescription d;
    // 4123 45...: both 4 and 4123 contain it; the narrower (brand 2) wins.
    ASSERT_EQ(BT_ProdsRetornaProdutov2(db.h.get(), "999", "412345", "412345", d), 0);
    EXPECT_EQ(le32(d, desc::kBrand), 2u);
    EXPECT_EQ(le32(d, desc::kProduct), 20u);
    // Type 2 comes from type-subtype 21 of product 2/20, which the seed gives as "type 21 2 1".
    EXPECT_EQ(le32(d, desc::kType), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + desc::kName)), "DEBITO DOIS");
    // 450000 lies only in the range of "4". That gives product 1/10 and type-subtype 11, which is
    // type 1 and subtype 3.
    ASSERT_EQ(BT_ProdsRetornaProdutov2(db.h.get(), "999", "450000", "450000", d), 0);
    EXPECT_EQ(le32(d, desc::kBrand), 1u);
    EXPECT_EQ(le32(d, desc::kType), 1u);
    EXPECT_EQ(le32(d, desc::kSubtype), 3u);
    // No known range: the IF's issuer code.
    int code = 0;
    // 999999 lies in no known range, so issuer code 002 of IF 52 picks product 2/20, whose service
    // code is 52002.
    ASSERT_EQ(BT_ProdsRetornaCodigoServico1v2(db.h.get(), "002", "999999", "", code), 0);
    EXPECT_EQ(code, 52002);
    // Neither.
    EXPECT_EQ(BT_ProdsRetornaCodigoServico1v2(db.h.get(), "777", "999999", "", code), kProdsNotFound);
    EXPECT_EQ(BT_ProdsRetornaProdutov2(db.h.get(), "777", "999999", "", d), kProdsNotFound);
    // A lookup that finds nothing leaves every byte of the description at zero.
    EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(Prods, PrivateLabelProductIsType4)
{
    Db db;
    db.open();
    ProductDescription d;
    // 600000 falls in the known range "6 6" of product 2/30, seeded with private label 1. The type
    // reported is desc::kPrivateLabelType, not the type 2 of its type-subtype 21.
    ASSERT_EQ(BT_ProdsRetornaProdutov2(db.h.get(), "", "600000", "600000", d), 0);
    EXPECT_EQ(le32(d, desc::kType), desc::kPrivateLabelType);
    EXPECT_EQ(le32(d, desc::kPrivateLabel), 1u);
}

TEST(Prods, AddingARangeOfAnUnknownIssuerCreatesAProductOfBrand0)
{
    Db db;
    db.open();
    // Ranges added between this call and the end call are kept only when the end call is passed
    // true, as the rollback case shows.
    ASSERT_EQ(BT_ProdsComecaAtualizacaoBins(db.h.get(), "00001234"), 0);
    // Issuer code 077 has no row for IF 52, so the range gets a new product of brand 0, named by
    // the last argument.
    ASSERT_EQ(BT_ProdsAdicionaBin(db.h.get(), "512345", "512399", "077", 1, "NOVO"), 0);
    // Twice in one update: BIN and IF_BIN accept the constraint, the
    // company's range does not.
    EXPECT_EQ(BT_ProdsAdicionaBin(db.h.get(), "512345", "512399", "077", 1, "NOVO"), kProdsNotFound);
    ASSERT_EQ(BT_ProdsTerminaAtualizacaoBins(db.h.get(), true), 0);
    // Next free id of brand 0: the ids in use are 10, 20, 30 -> 11.
    EXPECT_EQ(db.rows("SELECT Id_Bandeira, Id_Produto, Criado_pelo_usuario, Temporario, Nome FROM PRODUTO WHERE "
                      "Id_Bandeira = 0"),
              std::vector<std::string>{"0|11|1|1|NOVO"});
    // Maps the new product under IF 52 to the code the range was given, so later lookups by 077
    // find it.
    EXPECT_EQ(db.rows("SELECT * FROM IF_ISSUER_COD_PROD WHERE Id_Bandeira = 0"), std::vector<std::string>{"0|11|52|077"});
    EXPECT_EQ(db.rows("SELECT * FROM CONF_ROTA"), std::vector<std::string>{"0|11|1"});
    // Bounds are stored padded, so 512345 becomes 512345000 and 512399 becomes 512399999.
    EXPECT_EQ(db.rows("SELECT * FROM BIN"), std::vector<std::string>{"0|11|512345000|512399999"});
    EXPECT_EQ(db.rows("SELECT * FROM IF_BIN"), std::vector<std::string>{"0|11|512345000|512399999|52"});
    EXPECT_EQ(db.rows("SELECT * FROM EMPRESA_IF_BIN"),
              std::vector<std::string>{"0|11|512345000|512399999|52|00001234"});
    // The new product answers by its issuer code.
    int code = -1;
    // No service row exists for product 0/11, so the lookup succeeds with code 0.
    EXPECT_EQ(BT_ProdsRetornaCodigoServico1v2(db.h.get(), "077", "999999", "", code), 0);
    EXPECT_EQ(code, 0);
}

TEST(Prods, RollbackRestoresTheCompanysPreviousRanges)
{
    Db db;
    db.open();
    ASSERT_EQ(BT_ProdsComecaAtualizacaoBins(db.h.get(), "00001234"), 0);
    ASSERT_EQ(BT_ProdsAdicionaBin(db.h.get(), "412300", "412399", "001", 1, "X"), 0);
    ASSERT_EQ(BT_ProdsTerminaAtualizacaoBins(db.h.get(), true), 0);
    // Snapshot of the committed state: one row, for the range added above.
    const auto before = db.rows("SELECT * FROM EMPRESA_IF_BIN");
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(BT_ProdsComecaAtualizacaoBins(db.h.get(), "00001234"), 0);
    ASSERT_EQ(BT_ProdsAdicionaBin(db.h.get(), "455500", "455599", "001", 1, "X"), 0);
    // false discards the range added since the second start.
    ASSERT_EQ(BT_ProdsTerminaAtualizacaoBins(db.h.get(), false), 0);
    EXPECT_EQ(db.rows("SELECT * FROM EMPRESA_IF_BIN"), before);
    // Another company's update leaves this one's ranges alone.
    ASSERT_EQ(BT_ProdsComecaAtualizacaoBins(db.h.get(), "00009999"), 0);
    // An empty update of another company commits without touching the rows of 00001234.
    ASSERT_EQ(BT_ProdsTerminaAtualizacaoBins(db.h.get(), true), 0);
    EXPECT_EQ(db.rows("SELECT * FROM EMPRESA_IF_BIN"), before);
}

// A BIN update must land, intact, in the database the switch reads: a file
// deleted or replaced while the handle has it open, or one with a damaged
// page, refuses the COMMIT (nothing of the update stays), and the handle
// says it is no longer to be used. A damaged file is not attached again
// until it passes its quick check.
TEST(Prods, ACommitIntoADeletedReplacedOrDamagedFileIsRefused)
{
    // The page of a table the update never touches, so that only the check
    // can find it.
    auto junk_page = [](Db& db) {
        // A plain connection outside the module adds the JUNK table before any handle is attached.
        sqlite3* c = nullptr;
        EXPECT_EQ(sqlite3_open(database_path(db.dir.path()).c_str(), &c), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(c, "CREATE TABLE JUNK (x); INSERT INTO JUNK VALUES ('junk')", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(c, "SELECT rootpage FROM sqlite_schema WHERE name = 'JUNK'", -1, &s, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
        // Root page number of JUNK, counted from 1.
        const long page = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        // A truncating checkpoint moves any write-ahead log content into the main file, so the
        // JUNK page sits where write_byte will change it.
        EXPECT_EQ(sqlite3_exec(c, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(c);
        // Byte offset of the page in a file of 4096-byte pages: root page 5 starts at byte 16384.
        return (page - 1) * 4096;
    };
    // Opens with "r+b" so that one byte is overwritten in place without truncating the file.
    auto write_byte = [](const std::string& path, long at, char byte) {
        FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, at, SEEK_SET);
        std::fputc(byte, f);
        std::fclose(f);
    };
    struct Case {
        const char* what;
        // Spoils the database after the update's range is added and before its commit. The long is
        // the JUNK page offset, which only the damaged-page case uses.
        std::function<void(Db&, long)> spoil;
    };
    // A second, separately seeded database that the "replaced" case renames over the first one.
    testsupport::TempDir other;
    std::string error;
    ASSERT_EQ(create_database(database_path(other.path()), kSeed, &error), SQLITE_OK) << error;
    const Case cases[] = {
        {"deleted", [](Db& db, long) { ::unlink(database_path(db.dir.path()).c_str()); }},
        {"replaced",
         [&](Db& db, long) {
             // rename swaps the directory entry, while a descriptor already open on the old file
             // keeps referring to the old file.
             ASSERT_EQ(::rename(database_path(other.path()).c_str(), database_path(db.dir.path()).c_str()), 0);
         }},
        {"damaged page", [&](Db& db, long at) { write_byte(database_path(db.dir.path()), at, '\x7f'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Db db;
        // Computed before open(), so the handle attaches a file that already has JUNK.
        const long junk = junk_page(db);
        // Page 1 holds the schema table, so a user table starts at byte 4096 or later, and 0 would
        // mean the lookup failed.
        ASSERT_GT(junk, 0);
        db.open();
        // junk_page assumed 4096-byte pages, and any other size would put the byte elsewhere.
        ASSERT_EQ(page_size_of(db), 4096);
        std::string why;
        // The file is sound before spoiling, so this call must not report it.
        EXPECT_FALSE(handle_damaged(db.h.get(), &why));
        ASSERT_EQ(BT_ProdsComecaAtualizacaoBins(db.h.get(), "00001234"), 0);
        ASSERT_EQ(BT_ProdsAdicionaBin(db.h.get(), "412300", "412399", "001", 1, "X"), 0);
        // The range is already added in the handle's open update when the file is spoiled.
        c.spoil(db, junk);
        // The commit gives kProdsNoHandle, and the handle is then marked damaged with a reason.
        EXPECT_EQ(BT_ProdsTerminaAtualizacaoBins(db.h.get(), true), kProdsNoHandle);
        EXPECT_TRUE(handle_marked_damaged(db.h.get()));
        EXPECT_TRUE(handle_damaged(db.h.get(), &why));
        EXPECT_FALSE(why.empty());
        // Closes the handle; what follows checks the file it left behind.
        db.h.reset();
        if (std::string(c.what) == "deleted") {
            // The close must not create the deleted file again.
            EXPECT_EQ(::access(database_path(db.dir.path()).c_str(), F_OK), -1) << "nothing written in its place";
            continue;
        }
        if (std::string(c.what) == "damaged page") {
            ProdsHandlePtr again;
            // The damaged byte is still in place, so the attach is refused with a reason.
            EXPECT_EQ(reattach_handle(again, 52, db.dir.path(), 0, {}, &why), kProdsNoHandle);
            EXPECT_EQ(again, nullptr);
            EXPECT_FALSE(why.empty());
            write_byte(database_path(db.dir.path()), junk, '\x0d');  // a leaf table page again
            // With the page type byte restored, the quick check passes and the attach succeeds.
            EXPECT_EQ(reattach_handle(again, 52, db.dir.path(), 0, {}, &why), kProdsOk) << why;
            EXPECT_NE(again, nullptr);
        }
        // In both remaining cases the refused update left no range. The replaced file's seed has
        // none, and the damaged file kept its state from before the update.
        EXPECT_TRUE(db.rows("SELECT * FROM EMPRESA_IF_BIN").empty());
    }
}

// A database file damaged under an open handle is named by the file check
// (the header alone for a file that is not whole, a quick check of its own
// connection for a damaged page), and nothing of the module writes into it
// again: neither the close of the handle found damaged (its journal holds
// a committed update that a close would checkpoint into the file) nor an
// attempt to attach it again.
TEST(Prods, ADamagedFileIsNamedByItsCheckAndNeverWrittenAgain)
{
    // The whole file as bytes, or empty when it cannot be opened.
    auto read_all = [](const std::string& path) {
        std::string b;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.append(buf, n);
            std::fclose(f);
        }
        return b;
    };
    // "wb" truncates first, so shorter bytes make a shorter file.
    auto rewrite = [](const std::string& path, const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    struct Case {
        const char* what;
        std::function<std::string(std::string)> spoil;  // the file's bytes after
        const char* header;                             // what the header check says; "" sound
        const char* deep;                               // a part of what the deep check says
    };
    // "cut in half" keeps whole pages: half the size is rounded down to a multiple of 4096, so
    // 40960 bytes become 20480 and 20480 become 8192. "cut inside a page" drops 100 bytes, so the
    // length is no longer a page multiple. The page-size case rewrites bytes 16-17, where the
    // SQLite header keeps the page size. Only the damaged-page case passes the header check and is
    // named by the deep check alone.
    const Case cases[] = {
        {"sound", [](std::string b) { return b; }, "", ""},
        {"emptied", [](std::string) { return std::string(); }, "file is empty", "file is empty"},
        {"cut in half", [](std::string b) { return b.substr(0, b.size() / 2 / 4096 * 4096); }, "file cut", "file cut"},
        {"cut inside a page", [](std::string b) { return b.substr(0, b.size() - 100); }, "file cut", "file cut"},
        {"junk header", [](std::string b) { return b.replace(0, 16, "JUNKJUNKJUNKJUNK"); }, "no database header",
         "no database header"},
        {"bad page size", [](std::string b) { return b.replace(16, 2, "\x03\x00"); }, "invalid page size",
         "invalid page size"},
        // Page 2 is a table page: its type byte made invalid.
        {"damaged page", [](std::string b) { return b.replace(4096, 1, "\x7f"); }, "", "Page 2: btreeInitPage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Db db;
        const std::string path = database_path(db.dir.path());
        db.open();
        ASSERT_EQ(BT_ProdsComecaAtualizacaoBins(db.h.get(), "00001234"), 0);
        ASSERT_EQ(BT_ProdsAdicionaBin(db.h.get(), "412300", "412399", "001", 1, "X"), 0);
        ASSERT_EQ(BT_ProdsTerminaAtualizacaoBins(db.h.get(), true), 0);  // in the journal, not yet in the file
        // The spoiled copy of the whole file, which must stay byte for byte as it is from here on.
        const std::string damaged = c.spoil(read_all(path));
        rewrite(path, damaged);
        // false checks the header alone; true adds a quick check on a connection of its own.
        const std::string header = check_database_file(path, false);
        if (*c.header == '\0') EXPECT_EQ(header, "");
        else EXPECT_NE(header.find(c.header), std::string::npos) << header;
        const std::string deep = check_database_file(path, true);
        if (*c.deep == '\0') EXPECT_EQ(deep, "");
        else EXPECT_NE(deep.find(c.deep), std::string::npos) << deep;
        // Only a file that the deep check names goes on to the close and attach steps.
        if (deep.empty()) continue;
        // Marks the handle with the deep check's text. The close that follows must not checkpoint
        // the committed update into the file.
        mark_handle_damaged(db.h.get(), deep);
        db.h.reset();
        EXPECT_TRUE(read_all(path) == damaged) << "written by the close";
        ProdsHandlePtr again;
        std::string why;
        // The attach is refused, with the deep check's text as its reason.
        EXPECT_EQ(reattach_handle(again, 52, db.dir.path(), 0, {}, &why), kProdsNoHandle);
        EXPECT_EQ(why, deep);
        EXPECT_TRUE(read_all(path) == damaged) << "written by an attach";
        // A start opens a file whose header is sound (the main loop's first
        // check drops it); its close does not write into it either.
        EXPECT_EQ(BT_ProdsInicializaTaq(again, 52, db.dir.path()), header.empty() ? kProdsOk : kProdsNoHandle);
        again.reset();
        EXPECT_TRUE(read_all(path) == damaged) << "written by a start";
    }
}

// A file another process holds locked cannot be read by the check: that is
// no verdict on it (the main loop's check and an attach try again later).
TEST(Prods, AFileHeldByAnotherProcessIsNoVerdict)
{
    Db db;
    const std::string path = database_path(db.dir.path());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child takes an exclusive lock and holds it until it exits, and the pipe tells the parent
    // when the lock is held.
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        sqlite3* c = nullptr;
        // _exit leaves without running the exit handlers and static destructors inherited from the
        // parent.
        if (sqlite3_open(path.c_str(), &c) != SQLITE_OK) ::_exit(1);
        // Exclusive locking mode, plus a read inside an exclusive transaction, keeps the file
        // locked for as long as the connection lives. The child never closes it, so the lock goes
        // only when the process exits.
        sqlite3_exec(c, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT COUNT(*) FROM PATCH;", nullptr,
                     nullptr, nullptr);
        (void)!::write(ready[1], "x", 1);
        ::sleep(2);
        ::_exit(0);
    }
    char x;
    // Blocks until the child holds its lock, so the check below meets a locked file.
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    bool busy = false;
    // busy tells that a lock kept the check from reading the file, and the reason text is still
    // filled in.
    const std::string why = check_database_file(path, true, 0, &busy);
    EXPECT_TRUE(busy) << why;
    EXPECT_NE(why, "");
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // After waitpid the child is gone with its lock, so the same check passes.
    EXPECT_EQ(check_database_file(path, true, 0, &busy), "");
    EXPECT_FALSE(busy);
}

// What is not a database file at all is named without blocking on it.
TEST(Prods, ACheckNamesAMissingFileAndAFifoWithoutWaiting)
{
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/prods.db";
    EXPECT_EQ(check_database_file(path, true), "file missing");
    // A FIFO at the database path, which would block an open for reading until a writer appears.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Named from its file type, without waiting.
    EXPECT_EQ(check_database_file(path, true), "not a regular file");
    // A missing path gives the default stamp, and an existing FIFO gives a different one.
    EXPECT_EQ(file_stamp(dir.path() + "/none"), FileStamp{});
    EXPECT_NE(file_stamp(path), FileStamp{});
}

TEST(Prods, TwoProcessesUpdatingAtOnceLoseNothing)
{
    Db db;
    constexpr int kUpdates = 25;
    // Returns the step of the first failure (1 to 4) or 0, so the child's exit status carries it.
    auto writer = [&](const char* company, char first) {
        ProdsHandlePtr h;
        if (BT_ProdsInicializaTaq(h, 52, db.dir.path()) != 0) return 1;
        for (int u = 0; u < kUpdates; ++u) {
            if (BT_ProdsComecaAtualizacaoBins(h.get(), company) != 0) return 2;
            for (int r = 0; r < 4; ++r) {
                // Single-value bounds that never collide: company 1 uses a leading 4 and company 2
                // a leading 5. Update u=2, range r=3 gives 410023 for company 1.
                const std::string low = std::string(1, first) + std::to_string(10000 + u * 10 + r);
                if (BT_ProdsAdicionaBin(h.get(), low, low, "001", 1, "X") != 0) return 3;
            }
            if (BT_ProdsTerminaAtualizacaoBins(h.get(), true) != 0) return 4;
        }
        return 0;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child runs the same writer on the same files while the parent runs its own.
    if (child == 0) _exit(writer("00000002", '5'));
    const int mine = writer("00000001", '4');
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(mine, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Each update replaced the company's ranges: the last one's four stay.
    EXPECT_EQ(db.rows("SELECT Cod_Empresa, COUNT(*) FROM EMPRESA_IF_BIN GROUP BY Cod_Empresa"),
              (std::vector<std::string>{"00000001|4", "00000002|4"}));
    // BIN keeps every range both companies added: 2 companies × 25 updates × 4 ranges = 200 rows.
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM BIN"), std::vector<std::string>{std::to_string(2 * kUpdates * 4)});
}

TEST(ProdsGroups, GroupDataAndSchemaLevel)
{
    Db db;
    auto g = GroupDb::open(db.dir.path());
    ASSERT_NE(g, nullptr);
    // IF 52 is seeded with groups enabled; IF 53 has no row.
    EXPECT_EQ(g->groups_enabled(52), true);
    EXPECT_EQ(g->groups_enabled(53), false);
    // Company 00001234 is a member of row id 1, whose group code is 000042. An unknown company
    // gives an empty code.
    EXPECT_EQ(g->group_of("00001234"), "000042");
    EXPECT_EQ(g->group_of("00009999"), "");
    // The establishment seeded for IF 52 and row id 1.
    EXPECT_EQ(g->group_establishment(52, "000042"), "000000000000042");
    EXPECT_EQ(g->group_cnpj("000042"), "12345678000199");
    // Comes from the softdesc line of the seed.
    ASSERT_TRUE(g->descriptor("00001234"));
    EXPECT_EQ(g->descriptor("00001234")->trade_name, "LOJA DO TESTE");
    // Releases the group connection before the schema level is changed.
    g.reset();
    // Below level 13 the group connection does not open.
    db.rows("SELECT 1");
    sqlite3* raw = nullptr;
    ASSERT_EQ(open_database(database_path(db.dir.path()), &raw, nullptr), SQLITE_OK);
    // Writes a level below kSchemaLevel through a connection outside the module.
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE PATCH SET Id = 12", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(raw);
    EXPECT_EQ(GroupDb::open(db.dir.path()), nullptr);
}

TEST(ProdsSeed, ARefusedLineWritesNothing)
{
    testsupport::TempDir dir;
    std::string error;
    EXPECT_NE(create_database(database_path(dir.path()), "brand 1 UM\nbin 1 1 9 1\n", &error), SQLITE_OK);
    EXPECT_EQ(error, "line 2: bad BIN range 9-1");
    sqlite3* db = nullptr;
    // The file and its schema exist, but the seed's transaction wrote nothing, so no product is
    // listed.
    ASSERT_EQ(open_database(database_path(dir.path()), &db, nullptr), SQLITE_OK);
    EXPECT_EQ(list_rows(db, "products", nullptr).size(), 0u);
    // An unknown listing name gives no rows and sets the error.
    EXPECT_TRUE(list_rows(db, "nothing", &error).empty());
    sqlite3_close_v2(db);
}

TEST(PageCodec, SealedPagesOpenOnlyWithTheirKeyAndNumberAndNeverRepeat)
{
    CodecKeys k, other;
    // Two sets of keys from different passphrases.
    ASSERT_TRUE(derive_codec_keys("segredo", k));
    ASSERT_TRUE(derive_codec_keys("outro", other));
    std::vector<std::uint8_t> page(4096), copy;
    // A byte pattern (i*7 wrapped to 8 bits), so a page that opens with the wrong content shows
    // it.
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 7);
    // The last kPageReserve bytes are not compared after opening; only the bytes before them must
    // come back.
    const std::vector<std::uint8_t> clear(page.begin(), page.end() - kPageReserve);
    // The same clear page, sealed a second time.
    copy = page;
    ASSERT_TRUE(seal_page(k, 3, page));
    ASSERT_TRUE(seal_page(k, 3, copy));
    // Same page, same key: different nonces, different bytes.
    EXPECT_NE(page, copy);
    // Opens a fresh copy each time, so every try starts from the same sealed bytes. Success means
    // the open passed and the clear part matches.
    auto try_open = [&](const CodecKeys& key, std::uint32_t n) {
        std::vector<std::uint8_t> p = page;
        return open_page(key, n, p) && std::equal(clear.begin(), clear.end(), p.begin());
    };
    EXPECT_TRUE(try_open(k, 3));
    // Bytes sealed as page 3 do not open as page 4.
    EXPECT_FALSE(try_open(k, 4));
    EXPECT_FALSE(try_open(other, 3));
    // Flipping one bit of the sealed page makes the open fail or give other bytes.
    page[10] ^= 1;
    EXPECT_FALSE(try_open(k, 3));
}
