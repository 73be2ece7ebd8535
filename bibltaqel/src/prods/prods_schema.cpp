// The product database's schema, seeding and listings.
#include "prods/prods_schema.h"

#include "prods/lib_taqprods.h"

#include <sqlite3.h>

#include <filesystem>
#include <sstream>

namespace taq::prods {

namespace {

// Every table and the index use IF NOT EXISTS, and the two seed rows use INSERT OR IGNORE, so
// running this whole script again on an existing database changes nothing. The seed rows give id 0
// for BANDEIRA and Tipo_Subtipo_Prod, matching the 0 defaults on PRODUTO's Id_Bandeira-free
// columns such as Id_TipoSubTipo. The script runs as a single sqlite3_exec call that holds many
// statements.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS PATCH (Id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS BANDEIRA (Id_Bandeira INTEGER PRIMARY KEY, Nome TEXT NOT NULL DEFAULT '',
  Criado_pelo_usuario INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS Tipo_Subtipo_Prod (Id_TipoSubTipo INTEGER PRIMARY KEY, Id_Tipo INTEGER NOT NULL DEFAULT 0,
  Id_Subtipo INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS PRODUTO (Id_Bandeira INTEGER NOT NULL, Id_Produto INTEGER NOT NULL,
  Criado_pelo_usuario INTEGER NOT NULL DEFAULT 0, Id_TipoSubTipo INTEGER NOT NULL DEFAULT 0,
  Nome TEXT NOT NULL DEFAULT '', Temporario INTEGER NOT NULL DEFAULT 0, privatelabel INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (Id_Bandeira, Id_Produto));
CREATE INDEX IF NOT EXISTS PRODUTO_ID ON PRODUTO (Id_Produto, Id_Bandeira);
CREATE TABLE IF NOT EXISTS BANDEIRA_ID_SADQ (Id_Bandeira INTEGER NOT NULL, CNPJ TEXT NOT NULL, Id_SADQ TEXT,
  PRIMARY KEY (Id_Bandeira, CNPJ));
CREATE TABLE IF NOT EXISTS BIN (Id_Bandeira INTEGER NOT NULL, Id_Produto INTEGER NOT NULL, Bin_inferior TEXT NOT NULL,
  Bin_superior TEXT NOT NULL, PRIMARY KEY (Id_Bandeira, Bin_inferior, Bin_superior, Id_Produto));
CREATE TABLE IF NOT EXISTS IF_BIN (Id_bandeira INTEGER NOT NULL, Id_produto INTEGER NOT NULL,
  Bin_inferior TEXT NOT NULL, Bin_superior TEXT NOT NULL, IF_Taqel INTEGER NOT NULL,
  PRIMARY KEY (IF_Taqel, Bin_inferior, Bin_superior, Id_bandeira, Id_produto));
CREATE TABLE IF NOT EXISTS EMPRESA_IF_BIN (Id_bandeira INTEGER NOT NULL, Id_produto INTEGER NOT NULL,
  Bin_inferior TEXT NOT NULL, Bin_superior TEXT NOT NULL, IF_Taqel INTEGER NOT NULL, Cod_Empresa TEXT NOT NULL,
  PRIMARY KEY (Cod_Empresa, IF_Taqel, Bin_inferior, Bin_superior));
CREATE TABLE IF NOT EXISTS BINS_CONHECIDOS (Id_bandeira INTEGER NOT NULL, Id_produto INTEGER NOT NULL,
  Bin_inferior TEXT NOT NULL, Bin_superior TEXT NOT NULL, PRIMARY KEY (Bin_inferior, Bin_superior));
CREATE TABLE IF NOT EXISTS IF_ISSUER_COD_PROD (Id_Bandeira INTEGER NOT NULL, Id_Produto INTEGER NOT NULL,
  IF_Taqel INTEGER NOT NULL, Issuer_rede TEXT NOT NULL, PRIMARY KEY (IF_Taqel, Issuer_rede, Id_Bandeira, Id_Produto));
CREATE TABLE IF NOT EXISTS CODPROD_SERVICO1 (Id_Bandeira INTEGER NOT NULL, Id_Produto INTEGER NOT NULL,
  Cod_Produto_Servico1 INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (Id_Bandeira, Id_Produto));
CREATE TABLE IF NOT EXISTS CONF_ROTA (Id_Bandeira INTEGER NOT NULL, Id_Produto INTEGER NOT NULL,
  Desabilitado INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (Id_Bandeira, Id_Produto));
CREATE TABLE IF NOT EXISTS GRUPO (GrpRowId INTEGER PRIMARY KEY, IdGrupo TEXT NOT NULL UNIQUE, Cnpj TEXT);
CREATE TABLE IF NOT EXISTS GRUPO_EMPRESA (GrpRowId INTEGER NOT NULL, Cod_Empresa TEXT NOT NULL PRIMARY KEY);
CREATE TABLE IF NOT EXISTS GRUPO_IF_HAB (IF_Taqel INTEGER PRIMARY KEY, Hab INTEGER NOT NULL DEFAULT 0,
  HabilitaPorBandeira INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS GRUPO_IF_ESTAB (IF_Taqel INTEGER NOT NULL, GrpRowId INTEGER NOT NULL,
  CodigoEstabelecimento TEXT, CodigoAdicional TEXT, PRIMARY KEY (IF_Taqel, GrpRowId));
CREATE TABLE IF NOT EXISTS BANDEIRA_TRABALHA_GRUPO (Id_Bandeira INTEGER NOT NULL, IF_Taqel INTEGER NOT NULL,
  habilitado INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (Id_Bandeira, IF_Taqel));
CREATE TABLE IF NOT EXISTS SOFTDESC (Cod_Empresa TEXT PRIMARY KEY, Nome_Fantasia TEXT, Endereco TEXT, Cidade TEXT,
  UF TEXT, Pais TEXT, Cep TEXT, MCC TEXT, CNPJ_CPF TEXT, Telefone TEXT, ID TEXT, Email TEXT);
INSERT OR IGNORE INTO BANDEIRA (Id_Bandeira, Nome, Criado_pelo_usuario) VALUES (0, 'SEM BANDEIRA', 0);
INSERT OR IGNORE INTO Tipo_Subtipo_Prod (Id_TipoSubTipo, Id_Tipo, Id_Subtipo) VALUES (0, 0, 0);
)SQL";

// Runs SQL with sqlite3_exec and returns the SQLite result code. On failure it writes a message
// into *error when error is non-null: SQLite's own message if one came back, otherwise the generic
// text for the code.
struct Exec {
    sqlite3* db;
    std::string* error;
    int operator()(const char* sql) const
    {
        char* msg = nullptr;
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
        if (rc != SQLITE_OK && error) *error = msg ? msg : sqlite3_errstr(rc);
        // The message buffer must always be released with sqlite3_free, even after it was copied
        // into *error.
        sqlite3_free(msg);
        return rc;
    }
};

// One seed verb: its insert and how many leading words it binds (the rest of
// the line is one more text value when rest is set).
struct SeedVerb {
    // Name matched exactly against the first word of a seed line.
    const char* verb;
    const char* sql;
    // Each of these words binds to ?1, ?2 and so on, in order.
    int words;          // fields taken as single words
    // When set, the trimmed rest of the line becomes the last parameter, always bound as text.
    bool rest;          // one more field: the rest of the line
    // Default -1 means no padding. Only known, bin and ifbin set these, to fields 3 and 4.
    int low = -1, high = -1;   // 1-based fields padded as BIN bounds
};

// Table of seed line forms. Every insert is OR REPLACE, so a later line with the same primary key
// overwrites an earlier one. For example, "product 1 10 0 1 Gold card" binds 1, 10, 0 and 1 to
// ?1..?4 and "Gold card" to ?5. "softdesc" binds only Cod_Empresa, MCC and a trailing
// Nome_Fantasia.
const SeedVerb kVerbs[] = {
    {"brand", "INSERT OR REPLACE INTO BANDEIRA (Id_Bandeira, Nome) VALUES (?1, ?2)", 1, true},
    {"type", "INSERT OR REPLACE INTO Tipo_Subtipo_Prod (Id_TipoSubTipo, Id_Tipo, Id_Subtipo) VALUES (?1, ?2, ?3)", 3,
     false},
    {"product",
     "INSERT OR REPLACE INTO PRODUTO (Id_Bandeira, Id_Produto, Id_TipoSubTipo, privatelabel, Nome) "
     "VALUES (?1, ?2, ?3, ?4, ?5)",
     4, true},
    {"known", "INSERT OR REPLACE INTO BINS_CONHECIDOS (Id_bandeira, Id_produto, Bin_inferior, Bin_superior) "
              "VALUES (?1, ?2, ?3, ?4)",
     4, false, 3, 4},
    {"bin", "INSERT OR REPLACE INTO BIN (Id_Bandeira, Id_Produto, Bin_inferior, Bin_superior) VALUES (?1, ?2, ?3, ?4)", 4,
     false, 3, 4},
    {"ifbin", "INSERT OR REPLACE INTO IF_BIN (Id_bandeira, Id_produto, Bin_inferior, Bin_superior, IF_Taqel) "
              "VALUES (?1, ?2, ?3, ?4, ?5)",
     5, false, 3, 4},
    {"issuer", "INSERT OR REPLACE INTO IF_ISSUER_COD_PROD (Id_Bandeira, Id_Produto, IF_Taqel, Issuer_rede) "
               "VALUES (?1, ?2, ?3, ?4)",
     4, false},
    {"service", "INSERT OR REPLACE INTO CODPROD_SERVICO1 (Id_Bandeira, Id_Produto, Cod_Produto_Servico1) "
                "VALUES (?1, ?2, ?3)",
     3, false},
    {"route", "INSERT OR REPLACE INTO CONF_ROTA (Id_Bandeira, Id_Produto, Desabilitado) VALUES (?1, ?2, ?3)", 3, false},
    {"group", "INSERT OR REPLACE INTO GRUPO (GrpRowId, IdGrupo, Cnpj) VALUES (?1, ?2, ?3)", 3, false},
    {"member", "INSERT OR REPLACE INTO GRUPO_EMPRESA (GrpRowId, Cod_Empresa) VALUES (?1, ?2)", 2, false},
    {"groupif", "INSERT OR REPLACE INTO GRUPO_IF_HAB (IF_Taqel, Hab, HabilitaPorBandeira) VALUES (?1, ?2, ?3)", 3,
     false},
    {"groupestab", "INSERT OR REPLACE INTO GRUPO_IF_ESTAB (IF_Taqel, GrpRowId, CodigoEstabelecimento) "
                   "VALUES (?1, ?2, ?3)",
     3, false},
    {"softdesc", "INSERT OR REPLACE INTO SOFTDESC (Cod_Empresa, MCC, Nome_Fantasia) VALUES (?1, ?2, ?3)", 2, true},
};

// Binds a word as an integer when it is one, else as text.
void bind_word(sqlite3_stmt* s, int i, const std::string& w)
{
    // Fewer than 10 characters means at most 9 digits, and 999999999 fits in an int, so std::stoi
    // cannot overflow here. A sign such as "-1" fails the digit test and binds as text. "0" binds
    // as integer 0, but "007" stays text.
    bool integer = !w.empty() && w.size() < 10;
    for (char c : w) integer = integer && c >= '0' && c <= '9';
    // Codes with leading zeros (issuer codes, companies, groups) stay text.
    if (integer && !(w.size() > 1 && w[0] == '0')) sqlite3_bind_int(s, i, std::stoi(w));
    else sqlite3_bind_text(s, i, w.c_str(), -1, SQLITE_TRANSIENT);
}

// Parses one non-blank line that no longer has leading whitespace. It binds the line's fields to
// the matching verb's insert and runs that insert once. It returns SQLITE_OK on success; otherwise
// it returns an error code and sets why to the reason.
int seed_line(sqlite3* db, const std::string& line, std::string& why)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    const SeedVerb* v = nullptr;
    // The loop has no break, so the last match would win, but every verb name in the table is
    // distinct.
    for (const SeedVerb& c : kVerbs)
        if (verb == c.verb) v = &c;
    if (!v) {
        why = "unknown word '" + verb + "'";
        return SQLITE_ERROR;
    }
    std::vector<std::string> fields;
    for (int i = 0; i < v->words; ++i) {
        std::string w;
        if (!(in >> w)) {
            // The count includes the trailing name. For example, "brand" alone reports "'brand'
            // needs 2 fields".
            why = "'" + verb + "' needs " + std::to_string(v->words + (v->rest ? 1 : 0)) + " fields";
            return SQLITE_ERROR;
        }
        fields.push_back(w);
    }
    if (v->rest) {
        std::string rest;
        // Skips the whitespace before the name and keeps inner spaces. Trailing spaces and the
        // carriage return from CRLF text are trimmed next.
        std::getline(in >> std::ws, rest);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r')) rest.pop_back();
        if (rest.empty()) {
            why = "'" + verb + "' needs a name at the end";
            return SQLITE_ERROR;
        }
        fields.push_back(rest);
    } else {
        std::string extra;
        // Verbs without a trailing name reject any leftover word instead of ignoring it.
        if (in >> extra) {
            why = "unexpected '" + extra + "'";
            return SQLITE_ERROR;
        }
    }
    if (v->low > 0) {
        std::string& lo = fields[static_cast<std::size_t>(v->low - 1)];
        std::string& hi = fields[static_cast<std::size_t>(v->high - 1)];
        // The upper bound is padded with the lower bound as context. An empty result from either
        // call, or an upper bound that sorts below the lower one as a string, rejects the line.
        const std::string plo = pad_low(lo), phi = pad_high(lo, hi);
        if (plo.empty() || phi.empty() || phi < plo) {
            why = "bad BIN range " + lo + "-" + hi;
            return SQLITE_ERROR;
        }
        // The padded forms replace the typed fields, so the stored bounds are the padded strings.
        lo = plo;
        hi = phi;
    }
    sqlite3_stmt* s = nullptr;
    // A fresh statement is prepared for every line and finalized below.
    int rc = sqlite3_prepare_v2(db, v->sql, -1, &s, nullptr);
    if (rc != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        return rc;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The trailing name always binds as text, so a name made only of digits is not turned into
        // a number.
        if (v->rest && i + 1 == fields.size()) sqlite3_bind_text(s, static_cast<int>(i + 1), fields[i].c_str(), -1, SQLITE_TRANSIENT);
        else bind_word(s, static_cast<int>(i + 1), fields[i]);
    }
    rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) why = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    // SQLITE_DONE from the single step is reported as SQLITE_OK, so callers see the same success
    // code as the other functions here.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

// Applies kSchema and records kSchemaLevel inside one transaction, returning the result of COMMIT.
// BEGIN IMMEDIATE takes the write lock before any change. Any failure rolls back, so a database
// never keeps a partial schema.
int create_schema(sqlite3* db, std::string* error)
{
    Exec exec{db, error};
    int rc = exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    rc = exec(kSchema);
    if (rc == SQLITE_OK) {
        // Delete then insert leaves PATCH with exactly one row holding the current level.
        const std::string patch = "DELETE FROM PATCH; INSERT INTO PATCH (Id) VALUES (" + std::to_string(kSchemaLevel) + ");";
        rc = exec(patch.c_str());
    }
    if (rc != SQLITE_OK) {
        (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);  // the error is already in *error
        return rc;
    }
    return exec("COMMIT");
}

// Applies a seed text line by line inside one transaction. Blank lines and lines whose first
// non-blank character is '#' are skipped. The first bad line rolls back the whole text and names
// its line number in *error. Empty text commits an empty transaction.
int seed_from_text(sqlite3* db, std::string_view text, std::string* error)
{
    Exec exec{db, error};
    int rc = exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    std::istringstream in{std::string(text)};
    std::string line;
    // Counts every line, including skipped ones, so the reported number matches the line's place
    // in the text.
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::string why;
        rc = seed_line(db, line.substr(first), why);
        if (rc != SQLITE_OK) {
            if (error) *error = "line " + std::to_string(number) + ": " + why;
            (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);  // nothing of the file stays
            return rc == SQLITE_OK ? SQLITE_ERROR : rc;
        }
    }
    return exec("COMMIT");
}

// Creates the parent directories and the file, then reopens through open_database. On that handle
// it creates the schema and applies seed_text when it is non-empty. The handle is closed on every
// path, and the first failing step's code is returned.
int create_database(const std::string& path, std::string_view seed_text, std::string* error)
{
    std::error_code ec;
    const auto dir = std::filesystem::path(path).parent_path();
    // A directory error is left in ec and not reported. It surfaces instead as a failure of the
    // open below.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    sqlite3* db = nullptr;
    // This first open only makes sure the file exists. The handle used afterwards comes from
    // open_database.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_close_v2(db);
        db = nullptr;
        rc = open_database(path, &db, error);
    } else if (error) {
        *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // sqlite3_close_v2 accepts a null handle, so this holds whether or not the failed open
        // produced one.
        sqlite3_close_v2(db);
        db = nullptr;
    }
    // Each later step runs only while every earlier one succeeded.
    if (rc == SQLITE_OK) rc = create_schema(db, error);
    if (rc == SQLITE_OK && !seed_text.empty()) rc = seed_from_text(db, seed_text, error);
    if (db) sqlite3_close_v2(db);
    return rc;
}

// Maps a listing name to a fixed query that yields one preformatted text column per row, and
// collects those rows. An unknown name or a prepare failure returns an empty vector and sets
// *error, which a caller needs to tell apart from a listing with no rows. Products use LEFT JOIN
// and IFNULL, so a product whose type row is missing shows as tipo 0/0. The PL, U and T markers
// show privatelabel, Criado_pelo_usuario and Temporario. Ranges merge three tables, tagged known,
// bin or "if" plus the IF_Taqel number.
std::vector<std::string> list_rows(sqlite3* db, std::string_view what, std::string* error)
{
    const char* sql = nullptr;
    if (what == "products")
        sql = "SELECT printf('%5d %5d  tipo %d/%d  %s%s%s  %s', p.Id_Bandeira, p.Id_Produto, IFNULL(t.Id_Tipo,0), "
              "IFNULL(t.Id_Subtipo,0), CASE WHEN p.privatelabel THEN 'PL ' ELSE '' END, "
              "CASE WHEN p.Criado_pelo_usuario THEN 'U ' ELSE '' END, CASE WHEN p.Temporario THEN 'T ' ELSE '' END, "
              "p.Nome) FROM PRODUTO p LEFT JOIN Tipo_Subtipo_Prod t ON t.Id_TipoSubTipo = p.Id_TipoSubTipo "
              "ORDER BY p.Id_Bandeira, p.Id_Produto";
    else if (what == "ranges")
        sql = "SELECT printf('%-7s %s-%s  bandeira %d produto %d', k, lo, hi, b, p) FROM ("
              "SELECT 'known' k, Bin_inferior lo, Bin_superior hi, Id_bandeira b, Id_produto p FROM BINS_CONHECIDOS "
              "UNION ALL SELECT 'bin', Bin_inferior, Bin_superior, Id_Bandeira, Id_Produto FROM BIN "
              "UNION ALL SELECT 'if ' || IF_Taqel, Bin_inferior, Bin_superior, Id_bandeira, Id_produto FROM IF_BIN) "
              "ORDER BY k, lo, hi";
    else if (what == "companies")
        sql = "SELECT printf('%-8s IF %3d  %s-%s  bandeira %d produto %d', Cod_Empresa, IF_Taqel, Bin_inferior, "
              "Bin_superior, Id_bandeira, Id_produto) FROM EMPRESA_IF_BIN ORDER BY Cod_Empresa, IF_Taqel, Bin_inferior";
    else if (what == "groups")
        sql = "SELECT printf('%-6s %-14s %s', g.IdGrupo, IFNULL(g.Cnpj,''), IFNULL(group_concat(e.Cod_Empresa, ' '),'')) "
              "FROM GRUPO g LEFT JOIN GRUPO_EMPRESA e ON e.GrpRowId = g.GrpRowId GROUP BY g.GrpRowId ORDER BY g.IdGrupo";
    std::vector<std::string> rows;
    if (!sql) {
        if (error) *error = "unknown listing '" + std::string(what) + "' (products, ranges, companies, groups)";
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        if (error) *error = sqlite3_errmsg(db);
        return rows;
    }
    // Reading stops at the first step that does not return a row, whether that is the end of the
    // results or an error.
    while (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        // A NULL column value becomes an empty string rather than a null pointer passed to
        // std::string.
        rows.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    // The statement is finalized on every path that prepared it.
    sqlite3_finalize(s);
    return rows;
}

}  // namespace taq::prods
