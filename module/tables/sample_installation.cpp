/*
 * Builds a sample installation below a base directory: per company, its table file, its
 * configuration record and its establishment code, plus the switch's configuration file.
 * add_company checks the company first and then calls the three writers in a fixed order. Each
 * writer keeps an existing file unless force, and tells the optional Report what it wrote or kept.
 * Table content comes from sample_tables or from caller-supplied SampleTables, encoded as
 * fixed-width records by the small formatting helpers. Every writer stops at its first error and
 * returns that status, so later files are not attempted.
 */
#include "tables/sample_installation.h"

#include "bt_empresacnf/bt_empresacnf.h"
#include "qx_file.h"
#include "qx_inifile.h"
#include "tables/company_tables.h"

#include <cstdio>
#include <cstring>

namespace taq::sample {

namespace {

namespace ct = company_tables;

// Cuts text to width and pads it with spaces to exactly width characters: padded("AB", 4) gives
// "AB  ", and padded("ABCDEF", 4) gives "ABCD".
std::string padded(std::string_view text, std::size_t width)
{
    std::string out(text.substr(0, width));
    out.resize(width, ' ');
    return out;
}

// A product record: code, name in 30 characters, type, a blank, flag byte in
// hexadecimal.
std::string product(std::string_view code, std::string_view name, std::string_view type, std::uint8_t flags)
{
    // Three bytes hold the two hexadecimal digits plus the terminating NUL that snprintf writes.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", flags);
    // The record is 3+30+2+1+2 = 38 characters, so the type always starts at offset 33. For
    // example, product("001", "CREDITO", "01", 0x15) yields "001", then "CREDITO" and 23 spaces,
    // then "01", a blank and "15".
    return std::string(code) + padded(name, 30) + std::string(type) + " " + hex;
}

// A transaction parameter record: sequence, parameter code, flag byte.
std::string trn_param(int seq, std::string_view code, std::uint8_t flags)
{
    char rec[16];
    // With seq up to 999 the record is 7 characters, well inside rec, and "%.2s" takes at most two
    // characters of the code. trn_param(1, "01", 0x88) gives "0010188", with the code at offset 3
    // and the flags at offset 5.
    std::snprintf(rec, sizeof rec, "%03d%.2s%02X", seq, std::string(code).c_str(), flags);
    return rec;
}

void tell(const Report& report, const std::string& rel, bool written)
{
    // Report is an optional std::function; an empty one is skipped rather than called.
    if (report) report(rel, written);
}

QxStatus write_cnf(const std::string& base, const SampleCompany& c, bool force, const Report& report)
{
    const std::string rel = "config/" + c.code + ".cnf";
    // Without force an existing file counts as done: it is reported as kept and QX_OK is returned
    // without reading it.
    if (!force && qx::path_exists(base + "/" + rel)) {
        tell(report, rel, false);
        return QX_OK;
    }
    BT_InfoEmpresa info;
    // Copies exactly kCodeLength bytes of the code; check_company, which add_company runs first,
    // requires the code to have exactly that length.
    std::memcpy(info.codigo, c.code.data(), empresacnf::kCodeLength);
    info.registro = std::make_unique<EmpresaCnfRecord>();
    EmpresaCnfRecord& r = *info.registro;
    // The record is built from scratch, with version 272 and the company's own host timeout.
    r.set_u16(empresacnf::kVersion, 272);
    r.set_u16(empresacnf::kHostTimeout, c.host_timeout);
    // Receipt width 40 in bits 9-16 of the hexadecimal word.
    std::memcpy(r.bytes().data() + empresacnf::kHexWord, "00005000", empresacnf::kHexWordLength);
    // Both header lines are padded or cut to kReceiptLineLength because each is copied at that
    // fixed width into consecutive slots. The count written is the array's size, 2.
    const std::string lines[] = {padded(c.name, empresacnf::kReceiptLineLength),
                                 padded("ESTABELECIMENTO " + c.establishment, empresacnf::kReceiptLineLength)};
    r.set_u16(empresacnf::kReceiptLineCount, static_cast<std::uint16_t>(std::size(lines)));
    for (std::size_t i = 0; i < std::size(lines); ++i)
        std::memcpy(r.bytes().data() + empresacnf::kReceiptLines + i * empresacnf::kReceiptLineLength,
                    lines[i].data(), empresacnf::kReceiptLineLength);
    // Any failure of the configuration writer is returned as QX_EIO; the Report is told only after
    // a successful write.
    if (BT_EmpresaCnfGravar(base + "/config", &info) != kBtCnfOk) return QX_EIO;
    tell(report, rel, true);
    return QX_OK;
}

QxStatus write_tables(const std::string& base, const SampleCompany& c, const std::tm& load_time, bool force,
                      const Report& report, const SampleTables& t)
{
    // tables_path with an empty base gives the relative name shown to Report; joined to base, it
    // is the file written.
    const std::string rel = ct::tables_path("", c.code);
    const std::string path = base + "/" + rel;
    if (!force && qx::path_exists(path)) {
        tell(report, rel, false);
        return QX_OK;
    }
    CompanyTablesWriter w;
    QxStatus st = QX_OK;
    // Each put runs only while every earlier one succeeded, so the first error is the status
    // returned and nothing reaches disk after it. Counts go first, then the records in their
    // vector order.
    for (const auto& [key, count] : t.counts)
        if (st == QX_OK) st = w.put_count(key, count);
    for (const auto& [key, value] : t.records)
        if (st == QX_OK) st = w.put(ct::kRecordSection, key, value);
    // The three version keys of the general section are fixed values, whatever the tables hold.
    if (st == QX_OK) st = w.put(ct::kGeneralSection, "versaosetup", "0001");
    if (st == QX_OK) st = w.put(ct::kGeneralSection, "versaotabela", "0001");
    if (st == QX_OK) st = w.put(ct::kGeneralSection, "versaoseguro", "0000");
    if (st == QX_OK) st = w.put_load_time(load_time);
    // The parent directory, the path up to its last '/', is created before the writer writes the
    // file.
    if (st == QX_OK) st = qx::make_dirs(path.substr(0, path.rfind('/')));
    if (st == QX_OK) st = w.write(path);
    if (st == QX_OK) tell(report, rel, true);
    return st;
}

QxStatus write_establishment(const std::string& base, const SampleCompany& c, bool force, const Report& report)
{
    // The configuration plug-in writes "Valmoro.ini": whatever the case of
    // its name, the file that exists is the one to write.
    const std::string path = qx::find_file_nocase(base + "/config/valmoro.ini");
    // rel is the found path with base and its separator stripped, so the report shows the name as
    // it is spelled on disk.
    const std::string rel = path.substr(base.size() + 1);
    // A non-empty CodigoEstabelecimento in the company's section counts as already configured; an
    // empty one is overwritten even without force.
    if (!force &&
        !qx::ini::get_string(path, c.code, "CodigoEstabelecimento", "", 64).empty()) {
        tell(report, rel + " [" + c.code + "]", false);
        return QX_OK;
    }
    const QxStatus st = qx::ini::write_string(path, c.code, "CodigoEstabelecimento", c.establishment);
    if (st == QX_OK) tell(report, rel + " [" + c.code + "]", true);
    return st;
}

}  // namespace

QxStatus write_switch_configuration(const std::string& base, bool force, const Report& report)
{
    const std::string rel = "config/TaqelCfg.ini";
    // The switch's tools spell the name in any case; an existing file is the one.
    const std::string path = qx::find_file_nocase(base + "/" + rel);
    const std::string shown = path.substr(base.size() + 1);
    // Without force, any existing file is kept untouched, whatever the case of its name.
    if (!force && qx::path_exists(path)) {
        tell(report, shown, false);
        return QX_OK;
    }
    QxStatus st = qx::make_dirs(base + "/config");
    // update edits the document, so with force only the two keys change and any other sections or
    // keys stay. The second set runs only if the first one succeeded.
    if (st == QX_OK)
        st = qx::ini::update(path, [](qx::ini::IniDocument& doc) {
            const QxStatus kind = doc.set("config", "TipoConfTaqel", "MULTIEMPRESA");
            return kind != QX_OK ? kind : doc.set("Valmoro", "BloqueioDaCargaTabela", "0");
        });
    if (st == QX_OK) tell(report, shown, true);
    return st;
}

std::vector<SampleCompany> default_companies()
{
    // Fields follow SampleCompany's order: code, establishment, name and host timeout in seconds.
    return {
        {"EMPRESA1", "1234", "EMPRESA UM COMERCIO LTDA", 30},
        {"EMPRESA2", "987654321012345", "EMPRESA DOIS SERVICOS LTDA", 45},
    };
}

SampleCompany company_for(std::string_view code, std::string_view establishment)
{
    // host_timeout keeps its default of 30 seconds, and the name is "EMPRESA " followed by the
    // code, so "LOJA0003" gets "EMPRESA LOJA0003".
    SampleCompany c;
    c.code = std::string(code);
    c.establishment = std::string(establishment);
    c.name = "EMPRESA " + c.code;
    return c;
}

std::string check_company(const SampleCompany& c)
{
    // Checks run in order and the first failure's reason is returned; an empty string means every
    // check passed.
    if (c.code.size() != empresacnf::kCodeLength) return "the company code must have 8 characters";
    if (validaNomeEmpresa(c.code) != kBtCnfOk) return "the company code holds a character a file name cannot";
    for (const char ch : c.code) {
        // Graphic ASCII that also reads back as an INI section name.
        if (ch <= ' ' || ch > '~' || std::strchr("[];=.", ch))
            return "the company code holds a character a file name or INI section cannot";
    }
    // The establishment must be 1 to 15 characters, all decimal digits: "42" passes, while "",
    // "12a4" and a 16-digit string fail.
    if (c.establishment.empty() || c.establishment.size() > 15 ||
        c.establishment.find_first_not_of("0123456789") != std::string::npos)
        return "the establishment code must have 1 to 15 digits";
    return {};
}

SampleTables sample_tables()
{
    SampleTables t;
    // Flags: check the expiry (0x04), PIN by service code (0x01), fallback
    // from chip (0x10); debit also asks a PIN when typed (0x80).
    t.records.emplace_back("produto_001", product("001", "CREDITO", "01", 0x15));
    // 0x15 is 0x10 | 0x04 | 0x01, and debit's 0x95 is the same bits with 0x80 added.
    t.records.emplace_back("produto_002", product("002", "DEBITO", "02", 0x95));
    // Each prefix maps to credit and to debit: the walk keeps the first
    // product whose type fits the card type of the request.
    t.records.emplace_back("range_001", "001" "4000000000" "4999999999");
    t.records.emplace_back("range_002", "002" "4000000000" "4999999999");
    t.records.emplace_back("range_003", "001" "5100000000" "5599999999");
    t.records.emplace_back("range_004", "002" "5100000000" "5599999999");
    // Parameter codes: 01 sales, 02 inquiries, 03 cancellations, 04
    // pre-authorizations; "00" marks positions the sample does not serve.
    t.records.emplace_back("par_transacao_001", trn_param(1, "01", 0x88));  // enabled, typed allowed
    // 0x80 without the 0x08 of the other records: enabled, but without the typed-entry bit the
    // note on the first record names.
    t.records.emplace_back("par_transacao_002", trn_param(2, "02", 0x80));
    t.records.emplace_back("par_transacao_003", trn_param(3, "03", 0x88));
    t.records.emplace_back("par_transacao_004", trn_param(4, "04", 0x88));
    // The vector is 44 characters, or 22 two-character positions. Every position starts as "00",
    // and at() overwrites one pair with the parameter code that position serves.
    std::string vector(44, '0');
    auto at = [&vector](std::size_t pos, const char* code) { vector.replace(pos, 2, code); };
    at(0, "02");   // 108 CPF inquiry
    at(2, "02");   // 103
    at(4, "01");   // sale "003000"
    at(6, "01");   // "003800"
    at(12, "01");  // "003818"
    at(14, "01");  // 75
    at(16, "01");  // 64
    at(18, "01");  // 201
    at(20, "03");  // cancellations
    at(22, "04");  // 29
    at(24, "04");  // 76
    at(26, "01");  // 32
    at(40, "04");  // pre-authorization and completion
    t.records.emplace_back("transacao", vector);
    // The counts match the records above: 2 products, 4 ranges and 4 transaction parameters. Kinds
    // the sample does not carry are written as 0.
    t.counts = {{"numeroproduto", 2}, {"numerorange", 4}, {"numeroaid", 0}, {"numerocakey", 0},
                {"numeroseguro", 0}, {"numeropartransacoes", 4}, {"numerochavesdukpt", 0},
                {"numerotagsemv1fst", 0}, {"numerotrnproduto", 0}};
    return t;
}

QxStatus add_company(const std::string& base, const SampleCompany& c, const std::tm& load_time, bool force,
                     const Report& report)
{
    // The same as the next overload, with the tables of sample_tables().
    return add_company(base, c, load_time, force, report, sample_tables());
}

QxStatus add_company(const std::string& base, const SampleCompany& c, const std::tm& load_time, bool force,
                     const Report& report, const SampleTables& tables)
{
    // A refused company returns QX_EINVAL before any directory or file is created.
    if (!check_company(c).empty()) return QX_EINVAL;
    QxStatus st = qx::make_dirs(base + "/config");
    // The tables and the configuration first: the establishment code is what
    // makes the module serve the company.
    if (st == QX_OK) st = write_tables(base, c, load_time, force, report, tables);
    if (st == QX_OK) st = write_cnf(base, c, force, report);
    if (st == QX_OK) st = write_establishment(base, c, force, report);
    return st;
}

}  // namespace taq::sample
