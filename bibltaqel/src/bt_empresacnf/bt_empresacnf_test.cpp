/*
 * Tests the company configuration layer: code validation, path building, decoding of the record's
 * fields, the read and write operations, and the range checks on read. Every test collects the
 * library's traces through a Traces sink, which also checks that each trace arrives at level 20.
 * The file tests write raw bytes into a temporary directory, call BT_EmpresaCnfLer or
 * BT_EmpresaCnfGravar, and then compare the result code, the bytes on disk or in memory, and the
 * exact trace texts.
 */
#include "bt_empresacnf/bt_empresacnf.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <string>
#include <utility>
#include <vector>

namespace taq {
namespace {

namespace cnf = empresacnf;

// The sink captures this, so a Traces object must outlive every call it is handed to; seen keeps
// the traces in arrival order.
struct Traces {
    std::vector<std::pair<std::string, std::string>> seen;  // function, text
    BtTraceSink sink()
    {
        return [this](int level, std::string_view fn, std::string_view text) {
            EXPECT_EQ(level, 20);
            seen.emplace_back(std::string(fn), std::string(text));
        };
    }
    // Gives the text of the latest trace, or an empty string when nothing was traced yet.
    std::string last() const { return seen.empty() ? std::string() : seen.back().second; }
};

// A record with every byte distinct enough to show a moved or lost byte,
// except the fields that are range-checked, which hold values in range.
std::string sample_record(std::size_t size = cnf::kRecordSize, std::uint16_t version = 300)
{
    std::string r(size, '\0');
    // 37 is odd, so any 256 consecutive bytes all differ (byte 0 is 11, byte 1 is 48, byte 2 is
    // 85): a byte shifted or dropped by the read and write path shows up in a comparison.
    for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    r[0] = static_cast<char>(version & 0xFF);
    r[1] = static_cast<char>(version >> 8);
    r[cnf::kHostTimeout] = 45;
    r[cnf::kHostTimeout + 1] = 0;
    r.replace(cnf::kHexWord, cnf::kHexWordLength, "Ab0e5000");   // width 40
    // Two header lines stay within kMaxReceiptLines; the loop below fills both with printable
    // ASCII 0x20 to 0x7E, so neither trips the control character check.
    r[cnf::kReceiptLineCount] = 2;
    r[cnf::kReceiptLineCount + 1] = 0;
    for (std::size_t i = 0; i < 2 * cnf::kReceiptLineLength; ++i)
        r[cnf::kReceiptLines + i] = static_cast<char>(0x20 + (i * 37 + 11) % 0x5F);
    // Records of 687 and 688 bytes still reach byte 646. The NUL after 15 characters gives the
    // document text its terminator, and kind 1 makes the reader check that text.
    if (size > cnf::kDocumentKind) {
        r.replace(cnf::kDocumentText, 15, "12.345.678/0001");
        r[cnf::kDocumentText + 15] = '\0';
        r[cnf::kDocumentKind] = 1;
    }
    return r;
}

// Each case expects either 0 with no trace, or 4 with exactly one trace from validaNomeEmpresa
// naming the rule that was broken. The length rule is reported before the character rules, so
// "0000123.cnf" fails on size.
TEST(ValidaNomeEmpresa, AcceptsAndRefusesCodes)
{
    const char* kSize = "Codigo da empresa com tamanho diferente de 8 bytes.";
    // The messages are compared as UTF-8 bytes, matching the sink's text encoding.
    const char* kPrint = "Codigo da empresa com caracteres n\xC3\xA3o printaveis.";
    const char* kSpecial = "Codigo da empresa com caracteres especiais.";
    struct Case {
        std::string code;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"00001234", nullptr},
        {"00001234.cnf", nullptr},
        {"00001234.CNF", nullptr},
        {"ab<cd~!{", nullptr},
        {"0000123", kSize},
        {"", kSize},
        {"000012345", kSize},
        {"00001234.txt", kSize},
        {"0000123.cnf", kSize},     // would name "0000123..cnf"
        {"00001234.cnf.bak", kSize},
        {"0000 123", kPrint},
        {std::string("0000\x7F" "123"), kPrint},
        {std::string("0000\0" "123", 8), kPrint},
        {std::string("0000\xC3\xA3" "12"), kPrint},
        {"0000?123", kSpecial},
        {"0000|123", kSpecial},
        {"0000>123", kSpecial},
        {"00:01234", kSpecial},
        {"00\"01234", kSpecial},
        {"00/01234", kSpecial},
        {"00\\01234", kSpecial},
        {"0000123*", kSpecial},
    };
    for (const Case& c : cases) {
        // A fresh collector for each case, so the single-trace check counts only that call.
        Traces t;
        const int rc = validaNomeEmpresa(c.code, t.sink());
        if (!c.message) {
            EXPECT_EQ(rc, 0) << c.code;
            EXPECT_TRUE(t.seen.empty()) << c.code;
        } else {
            EXPECT_EQ(rc, 4) << c.code;
            ASSERT_EQ(t.seen.size(), 1u) << c.code;
            EXPECT_EQ(t.seen[0].first, "validaNomeEmpresa");
            EXPECT_EQ(t.seen[0].second, c.message) << c.code;
        }
    }
}

// A trailing "/" or "\" is not doubled, and a code given with ".cnf" gets no second suffix.
// "/taqel/./config" becomes the relative "config", and an empty directory leaves the bare file
// name.
TEST(EmpresaCnfPath, JoinsDirectoryAndCode)
{
    EXPECT_EQ(empresa_cnf_path("/x/config", "00001234"), "/x/config/00001234.cnf");
    EXPECT_EQ(empresa_cnf_path("/x/config/", "00001234.cnf"), "/x/config/00001234.cnf");
    EXPECT_EQ(empresa_cnf_path("c:\\cfg\\", "00001234"), "c:\\cfg\\00001234.cnf");
    EXPECT_EQ(empresa_cnf_path("/taqel/./config", "00001234"), "config/00001234.cnf");
    EXPECT_EQ(empresa_cnf_path("", "00001234"), "00001234.cnf");
}

// Each test gets its own temporary directory and trace collector.
class EmpresaCnfFile : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    Traces traces;
};

TEST_F(EmpresaCnfFile, ReadThenWriteKeepsEveryByte)
{
    const std::string original = sample_record();
    dir.write("00001234.cnf", original);
    BT_InfoEmpresa info;
    // The code is given as a file name; info.codigo keeps only its 8 characters.
    ASSERT_EQ(BT_EmpresaCnfLer(dir.path(), "00001234.cnf", &info, traces.sink()), 0);
    EXPECT_STREQ(info.codigo, "00001234");
    ASSERT_TRUE(info.registro);
    EXPECT_EQ(info.registro->version(), 300);

    // Change nothing: the file is rewritten byte for byte.
    ASSERT_EQ(BT_EmpresaCnfGravar(dir.path(), &info, traces.sink()), 0);
    // Byte equality shows that the fields the reader does not interpret are written back
    // untouched.
    EXPECT_EQ(dir.read("00001234.cnf"), original);
    EXPECT_TRUE(traces.seen.empty());

    // A changed 16-bit field lands little-endian at its offset, nothing else moves.
    info.registro->set_u16(cnf::kHostTimeout, 0x1234);
    // The writer accepts a time-out of 0x1234 (4660 s), above the reader's 999 limit; it lands as
    // 0x34 at offset 16 and 0x12 at 17.
    ASSERT_EQ(BT_EmpresaCnfGravar(dir.path(), &info), 0);
    std::string expected = original;
    expected[16] = 0x34;
    expected[17] = 0x12;
    EXPECT_EQ(dir.read("00001234.cnf"), expected);
}

// Works on a record in memory only, with no file and no range checks, so the accessors are tested
// on their own.
TEST_F(EmpresaCnfFile, DecodesTheInterpretedFields)
{
    EmpresaCnfRecord r;
    r.set_u16(cnf::kVersion, 272);
    auto& b = r.bytes();
    b[16] = 0x2C;  // host time-out 300 (0x012C), little-endian
    b[17] = 0x01;
    const std::string hex = "00a1B2ff";
    std::copy(hex.begin(), hex.end(), b.begin() + cnf::kHexWord);
    b[cnf::kReceiptLineCount] = 9;  // more lines than fit: cut to 5
    for (std::size_t i = 0; i < 5; ++i) b[cnf::kReceiptLines + i * 50] = static_cast<std::uint8_t>('A' + i);
    const std::string doc = "12.345.678/0001-90";
    std::copy(doc.begin(), doc.end(), b.begin() + cnf::kDocumentText);

    EXPECT_EQ(r.version(), 272);
    EXPECT_EQ(r.host_timeout(), 300);
    ASSERT_TRUE(r.hex_word());
    // Mixed case is accepted: "00a1B2ff" gives 0x00A1B2FF, with the first pair as the most
    // significant byte.
    EXPECT_EQ(*r.hex_word(), 0x00A1B2FFu);
    EXPECT_EQ(r.receipt_line_count(), 5u);
    EXPECT_EQ(r.receipt_line(4).substr(0, 1), "E");
    EXPECT_EQ(r.receipt_line(4).size(), 50u);
    EXPECT_TRUE(r.receipt_line(5).empty());

    // One non-hexadecimal character, here at index 3, makes the whole word absent rather than
    // partly decoded.
    b[cnf::kHexWord + 3] = 'g';
    EXPECT_FALSE(r.hex_word());

    // Document text only for kinds 0 and 1; an unterminated text stops at 36.
    for (int kind : {0, 1}) {
        b[cnf::kDocumentKind] = static_cast<std::uint8_t>(kind);
        EXPECT_EQ(r.document_text(), doc);
    }
    b[cnf::kDocumentKind] = 2;
    EXPECT_EQ(r.document_text(), "");
    b[cnf::kDocumentKind] = 0;
    // With no terminator, the accessor stops at 36 characters; the reader refuses such a file, as
    // the range test below shows.
    std::fill(b.begin() + cnf::kDocumentText, b.begin() + cnf::kDocumentText + 36, 'x');
    EXPECT_EQ(r.document_text(), std::string(36, 'x'));

    // An info that was never read has no record, so the directory accessors return kind 0xFF and
    // an empty text.
    BT_InfoEmpresa info;
    EXPECT_EQ(BT_EmpresaCnfTipoDocumento(info), 0xFF);
    EXPECT_EQ(BT_EmpresaCnfDocumento(info), "");
    // info gets its own record, built as a copy of r.
    info.registro = std::make_unique<EmpresaCnfRecord>(r);
    EXPECT_EQ(BT_EmpresaCnfTipoDocumento(info), 0);
    EXPECT_EQ(BT_EmpresaCnfDocumento(info), std::string(36, 'x'));
}

// Covers the size and version-floor checks. On failure the result is 1, the record is gone, and
// exactly one trace from BT_EmpresaCnfLer carries the case's message.
TEST_F(EmpresaCnfFile, RefusesBadFilesAndDropsTheRecord)
{
    const char* kSizeMsg = "Arquivo com tamanho incorreto.";
    const char* kVersionMsg = "Vers\xC3\xA3o de configura\xC3\xA7\xC3\xA3o diferente.";
    struct Case {
        std::string name;
        std::string bytes;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"689 bytes", sample_record(689), nullptr},
        {"688 bytes", sample_record(688), nullptr},
        {"690 bytes", sample_record(690), kSizeMsg},
        {"687 bytes", sample_record(687), kSizeMsg},
        {"empty", "", kSizeMsg},
        {"version 271", sample_record(689, 271), kVersionMsg},
        {"version 272", sample_record(689, 272), nullptr},
        {"version 0", sample_record(689, 0), kVersionMsg},
    };
    for (const Case& c : cases) {
        dir.write("00001234.cnf", c.bytes);
        BT_InfoEmpresa info;
        // A buffer left from an earlier read is reused, or dropped on failure.
        info.registro = std::make_unique<EmpresaCnfRecord>();
        info.registro->bytes().fill(0xEE);
        Traces t;
        const int rc = BT_EmpresaCnfLer(dir.path(), "00001234", &info, t.sink());
        if (!c.message) {
            EXPECT_EQ(rc, 0) << c.name;
            ASSERT_TRUE(info.registro) << c.name;
            const auto& b = info.registro->bytes();
            EXPECT_EQ(std::string(b.begin(), b.begin() + c.bytes.size()), c.bytes) << c.name;
            // After a 688-byte read, byte 688 must be 0, not the 0xEE left in the reused buffer.
            if (c.bytes.size() == 688) EXPECT_EQ(b[688], 0) << "stale byte kept";
        } else {
            EXPECT_EQ(rc, 1) << c.name;
            EXPECT_FALSE(info.registro) << c.name;
            ASSERT_EQ(t.seen.size(), 1u) << c.name;
            EXPECT_EQ(t.seen[0].first, "BT_EmpresaCnfLer");
            EXPECT_EQ(t.seen[0].second, c.message) << c.name;
        }
    }
}

TEST_F(EmpresaCnfFile, ReadErrorsReportTheirResult)
{
    // A null info gives 6.
    EXPECT_EQ(BT_EmpresaCnfLer(dir.path(), "00001234", nullptr, traces.sink()), 6);

    BT_InfoEmpresa info;
    // A 7-character code gives 4.
    EXPECT_EQ(BT_EmpresaCnfLer(dir.path(), "0000123", &info, traces.sink()), 4);

    info.registro = std::make_unique<EmpresaCnfRecord>();
    // A missing file gives 1 and drops the record that was already allocated.
    EXPECT_EQ(BT_EmpresaCnfLer(dir.path(), "00009999", &info, traces.sink()), 1);
    EXPECT_FALSE(info.registro);
    EXPECT_EQ(traces.last(), "Erro ao abrir arquivo: RC = 2");

    // A directory where the file should be cannot be read.
    ASSERT_EQ(::mkdir(dir.file("00005555.cnf").c_str(), 0755), 0);
    EXPECT_EQ(BT_EmpresaCnfLer(dir.path(), "00005555", &info, traces.sink()), 1);
    EXPECT_EQ(traces.last().rfind("Erro ao ler arquivo: RC = ", 0), 0u) << traces.last();
    EXPECT_FALSE(info.registro);
}

TEST_F(EmpresaCnfFile, WriteErrorsLeaveNoFile)
{
    BT_InfoEmpresa info;
    // Both a null info and an info whose code is still empty give 4.
    EXPECT_EQ(BT_EmpresaCnfGravar(dir.path(), nullptr, traces.sink()), 4);
    EXPECT_EQ(BT_EmpresaCnfGravar(dir.path(), &info, traces.sink()), 4);  // no code yet

    std::memcpy(info.codigo, "00001234", 9);
    // A valid code with no record gives 2, traced as an unfilled structure.
    EXPECT_EQ(BT_EmpresaCnfGravar(dir.path(), &info, traces.sink()), 2);
    EXPECT_EQ(traces.last(), "Estrutura BT_InfoEmpresa n\xC3\xA3o preenchida.");

    info.registro = std::make_unique<EmpresaCnfRecord>();
    // A directory that does not exist gives 2 and leaves the temporary directory empty, so no
    // partial or temporary file remains.
    EXPECT_EQ(BT_EmpresaCnfGravar(dir.file("missing"), &info, traces.sink()), 2);
    EXPECT_EQ(traces.last(), "Erro ao abrir arquivo: RC = 2");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(EmpresaCnfFile, WriteReplacesALongerFileAndKeepsItsMode)
{
    // The 700-byte file is longer than a record, so the write must shorten it to exactly 689
    // bytes.
    dir.write("00001234.cnf", sample_record(700));
    ASSERT_EQ(::chmod(dir.file("00001234.cnf").c_str(), 0640), 0);
    BT_InfoEmpresa info;
    std::memcpy(info.codigo, "00001234", 9);
    info.registro = std::make_unique<EmpresaCnfRecord>();
    info.registro->set_u16(cnf::kVersion, 280);
    ASSERT_EQ(BT_EmpresaCnfGravar(dir.path(), &info, traces.sink()), 0);

    const std::string written = dir.read("00001234.cnf");
    ASSERT_EQ(written.size(), 689u);
    // Version 280 is 0x0118, stored little-endian as 0x18 0x01.
    EXPECT_EQ(written.substr(0, 2), std::string("\x18\x01", 2));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("00001234.cnf").c_str(), &st), 0);
    // The file's 0640 permission bits survive the replacement.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only the record remains: no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // A fresh info reads the new file back, so the version is decoded from disk rather than from
    // the writer's buffer.
    BT_InfoEmpresa back;
    ASSERT_EQ(BT_EmpresaCnfLer(dir.path(), "00001234", &back), 0);
    EXPECT_EQ(back.registro->version(), 280);
}

// A company file whose first bytes are junk, and each
// checked field out of its range, are refused with the company and the
// field named; the edges of each range are accepted.
TEST_F(EmpresaCnfFile, FieldsOutOfTheirRangesAreRefusedNamingCompanyAndField)
{
    // Each helper builds the edit for one case: with copies the in-range sample and applies it,
    // u16 stores a little-endian value, and text overwrites bytes from an offset.
    auto with = [](std::function<void(std::string&)> change) {
        std::string r = sample_record();
        change(r);
        return r;
    };
    auto u16 = [](std::size_t at, std::uint16_t v) {
        return [at, v](std::string& r) {
            r[at] = static_cast<char>(v & 0xFF);
            r[at + 1] = static_cast<char>(v >> 8);
        };
    };
    auto text = [](std::size_t at, std::string t) { return [at, t](std::string& r) { r.replace(at, t.size(), t); }; };
    struct Case {
        const char* what;
        std::string bytes;
        const char* field;   // nullptr: accepted
        const char* value;
    } cases[] = {
        {"first 64 bytes junk", with([](std::string& r) {
             std::string junk = "\x82\xB7" "hj#k\x01\x02zz\xEE\xFF" "0x9Qa\x90\x91\x92\x93";
             junk.resize(64, 'q');
             // Junk over the first 64 bytes is refused on the version, because only the first
             // field out of range is reported.
             r.replace(0, 64, junk);
         }),
         "versao (offset 0)", "46978"},
        {"version 9999", with(u16(0, 9999)), nullptr, nullptr},
        {"version 10000", with(u16(0, 10000)), "versao (offset 0)", "10000"},
        {"host time-out of 36816 s", with(u16(cnf::kHostTimeout, 36816)), "tempo limite do autorizador (offset 16)",
         "36816 s"},
        {"host time-out of 999 s", with(u16(cnf::kHostTimeout, 999)), nullptr, nullptr},
        {"host time-out not set", with(u16(cnf::kHostTimeout, 0)), nullptr, nullptr},
        {"receipt width not hexadecimal", with(text(cnf::kHexWord, "00x05000")),
         "largura do comprovante (offset 18)", "'00x05000'"},
        {"receipt width of 81 columns", with(text(cnf::kHexWord, "0000A200")), "largura do comprovante (offset 18)",
         "81 colunas"},
        {"receipt width of 80 columns", with(text(cnf::kHexWord, "0000A000")), nullptr, nullptr},
        {"receipt width not set", with(text(cnf::kHexWord, std::string(8, '\0'))), nullptr, nullptr},
        {"6 receipt lines", with(u16(cnf::kReceiptLineCount, 6)), "linhas do cabecalho do comprovante (offset 260)",
         "6"},
        {"control character in a receipt line", with(text(cnf::kReceiptLines + 60, "\x07")),
         "linha 2 do cabecalho do comprovante (offset 312)", "caractere de controle"},
        {"document text without terminator", with(text(cnf::kDocumentText, std::string(36, 'D'))),
         "documento (offset 610)", "sem terminador"},
        {"document text of an unused kind", with([](std::string& r) {
             // 36 control bytes with no terminator are accepted, because kind 2 means the document
             // text is never checked.
             r.replace(cnf::kDocumentText, 36, std::string(36, '\x01'));
             r[cnf::kDocumentKind] = 2;
         }),
         nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("EMPRESA1.cnf", c.bytes);
        BT_InfoEmpresa info;
        Traces t;
        const int rc = BT_EmpresaCnfLer(dir.path(), "EMPRESA1", &info, t.sink());
        if (!c.field) {
            EXPECT_EQ(rc, kBtCnfOk) << t.last();
            EXPECT_TRUE(info.registro);
            continue;
        }
        EXPECT_EQ(rc, kBtCnfFileError);
        EXPECT_FALSE(info.registro);
        ASSERT_EQ(t.seen.size(), 1u);
        // rfind with position 0 tests for a prefix: company, field, offset and value must open the
        // message. The range given in parentheses after them is not compared.
        EXPECT_EQ(t.seen[0].second.rfind("Empresa EMPRESA1: arquivo de configuracao recusado, campo " +
                                             std::string(c.field) + " = " + c.value + " fora da faixa (",
                                         0),
                  0u)
            << t.seen[0].second;
        // The message must also name the full path of the refused file and tell the operator that
        // the company will not be served until the file is fixed.
        EXPECT_NE(t.seen[0].second.find("Corrija ou restaure o arquivo '" + dir.file("EMPRESA1.cnf") +
                                        "'; a empresa nao sera atendida ate la."),
                  std::string::npos)
            << t.seen[0].second;
    }
}

}  // namespace
}  // namespace taq
