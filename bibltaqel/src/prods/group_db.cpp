// Company-group statements on the shared connection.
#include "prods/group_db.h"

#include "prods/lib_taqprods.h"

#include <sqlite3.h>

namespace taq::prods {

namespace {

// Scope guard: however the enclosing function returns, the shared persistent statement is reset
// and its bindings cleared, so the next call starts from a clean statement.
struct Reset {
    sqlite3_stmt* s;
    ~Reset()
    {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

void bind(sqlite3_stmt* s, int i, std::string_view v)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the step; the
    // explicit length means it need not be null-terminated.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* s, int c)
{
    const unsigned char* t = sqlite3_column_text(s, c);
    // A NULL column comes back as an empty string.
    return t ? reinterpret_cast<const char*>(t) : "";
}

}  // namespace

std::shared_ptr<GroupDb> GroupDb::open(std::string_view root, const BtTraceSink& trace, int busy_ms)
{
    // Built with new because the constructor is private.
    std::shared_ptr<GroupDb> g(new GroupDb);
    std::string error;
    const std::string path = database_path(root);
    // On failure db_ stays null, so the destructor closes nothing.
    if (open_database(path, &g->db_, &error, kGroupSchemaLevel, {}, busy_ms) != SQLITE_OK) {
        if (trace) trace(kBibltaqelTraceLevel, "GroupDb::open", "[" + path + "][" + error + "]");
        return nullptr;
    }
    // A reader: its close never checkpoints the journal into the file (the
    // product handle does, into a file it found sound).
    sqlite3_db_config(g->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    struct {
        sqlite3_stmt** out;
        const char* sql;
    } const stmts[] = {
        {&g->enabled_, "SELECT Hab FROM GRUPO_IF_HAB WHERE IF_Taqel = ?"},
        {&g->group_, "SELECT GRUPO.IdGrupo FROM GRUPO_EMPRESA INNER JOIN GRUPO ON GRUPO_EMPRESA.GrpRowId = "
                     "GRUPO.GrpRowId WHERE GRUPO_EMPRESA.Cod_Empresa=?"},
        {&g->estab_, "SELECT CodigoEstabelecimento FROM GRUPO_IF_ESTAB, GRUPO WHERE GRUPO_IF_ESTAB.IF_Taqel=? AND "
                     "GRUPO_IF_ESTAB.GrpRowId=GRUPO.GrpRowId AND GRUPO.IdGrupo=?"},
        {&g->cnpj_, "SELECT Cnpj FROM GRUPO WHERE IdGrupo=?"},
        {&g->softdesc_, "SELECT Nome_Fantasia, Endereco, Cidade, UF, Pais, Cep, MCC, CNPJ_CPF, Telefone, ID, Email FROM "
                        "SOFTDESC WHERE Cod_Empresa=?"},
    };
    for (const auto& st : stmts) {
        // If one statement fails, returning nullptr drops g, and its destructor finalizes the
        // statements already prepared and closes the connection.
        if (sqlite3_prepare_v3(g->db_, st.sql, -1, SQLITE_PREPARE_PERSISTENT, st.out, nullptr) != SQLITE_OK) {
            if (trace) trace(kBibltaqelTraceLevel, "GroupDb::open", std::string("[") + st.sql + "][" + sqlite3_errmsg(g->db_) + "]");
            return nullptr;
        }
    }
    return g;
}

GroupDb::~GroupDb()
{
    // Finalizing a null statement does nothing, so a partly prepared object is torn down the same
    // way.
    for (sqlite3_stmt* s : {enabled_, group_, estab_, cnpj_, softdesc_}) sqlite3_finalize(s);
    if (db_) sqlite3_close_v2(db_);
}

// The caller holds m_ and has bound the parameters. Only the first column of the first row is
// read. No row gives an empty string, while a step error gives nothing. For example, a 20-byte
// value with max 14 keeps its first 14 bytes.
std::optional<std::string> GroupDb::text_query(sqlite3_stmt* s, std::size_t max)
{
    Reset r{s};
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::string();
    if (rc != SQLITE_ROW) return std::nullopt;
    std::string v = column_text(s, 0);
    if (v.size() > max) v.resize(max);
    return v;
}

std::optional<bool> GroupDb::groups_enabled(int if_code)
{
    std::lock_guard<std::mutex> g(m_);
    // The guard is created before binding, so the binding is cleared on every return path.
    Reset r{enabled_};
    sqlite3_bind_int(enabled_, 1, if_code);
    const int rc = sqlite3_step(enabled_);
    // An IF with no row counts as not enabled rather than as an error.
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int(enabled_, 0) != 0;
}

std::optional<std::string> GroupDb::group_of(std::string_view company)
{
    std::lock_guard<std::mutex> g(m_);
    // Bound before text_query creates its guard, which clears this binding when it returns.
    bind(group_, 1, company);
    return text_query(group_, 6);
}

std::optional<std::string> GroupDb::group_establishment(int if_code, std::string_view group)
{
    std::lock_guard<std::mutex> g(m_);
    sqlite3_bind_int(estab_, 1, if_code);
    bind(estab_, 2, group);
    return text_query(estab_, 15);
}

std::optional<std::string> GroupDb::group_cnpj(std::string_view group)
{
    std::lock_guard<std::mutex> g(m_);
    bind(cnpj_, 1, group);
    return text_query(cnpj_, 14);
}

std::optional<CompanyDescriptor> GroupDb::descriptor(std::string_view company)
{
    std::lock_guard<std::mutex> g(m_);
    Reset r{softdesc_};
    bind(softdesc_, 1, company);
    const int rc = sqlite3_step(softdesc_);
    // No row gives an all-empty descriptor, kept apart from nothing on a database error.
    if (rc == SQLITE_DONE) return CompanyDescriptor{};
    if (rc != SQLITE_ROW) return std::nullopt;
    CompanyDescriptor d;
    // Entry i is filled from column i of the SELECT, so the two lists must be reordered together
    // and the count of 11 kept in step.
    std::string* fields[] = {&d.trade_name, &d.address, &d.city, &d.state, &d.country, &d.postcode,
                             &d.mcc,        &d.document, &d.phone, &d.id,    &d.email};
    for (int i = 0; i < 11; ++i) *fields[i] = column_text(softdesc_, i);
    return d;
}

}  // namespace taq::prods
