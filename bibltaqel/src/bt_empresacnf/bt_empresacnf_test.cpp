#include "bt_empresacnf/bt_empresacnf.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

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

struct Traces {
    std::vector<std::pair<std::string, std::string>> seen;  // function, text
    BtTraceSink sink()
    {
        return [this](int level, std::string_view fn, std::string_view text) {
            EXPECT_EQ(level, 20);
            seen.emplace_back(std::string(fn), std::string(text));
        };
    }
    std::string last() const { return seen.empty() ? std::string() : seen.back().second; }
};

// A record with every byte distinct enough to show a moved or lost byte.
std::string sample_record(std::size_t size = cnf::kRecordSize, std::uint16_t version = 300)
{
    std::string r(size, '\0');
    for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    r[0] = static_cast<char>(version & 0xFF);
    r[1] = static_cast<char>(version >> 8);
    return r;
}

TEST(ValidaNomeEmpresa, AcceptsAndRefusesCodes)
{
    const char* kSize = "Codigo da empresa com tamanho diferente de 8 bytes.";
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

TEST(EmpresaCnfPath, JoinsDirectoryAndCode)
{
    EXPECT_EQ(empresa_cnf_path("/x/config", "00001234"), "/x/config/00001234.cnf");
    EXPECT_EQ(empresa_cnf_path("/x/config/", "00001234.cnf"), "/x/config/00001234.cnf");
    EXPECT_EQ(empresa_cnf_path("c:\\cfg\\", "00001234"), "c:\\cfg\\00001234.cnf");
    EXPECT_EQ(empresa_cnf_path("/taqel/./config", "00001234"), "config/00001234.cnf");
    EXPECT_EQ(empresa_cnf_path("", "00001234"), "00001234.cnf");
}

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
    ASSERT_EQ(BT_EmpresaCnfLer(dir.path(), "00001234.cnf", &info, traces.sink()), 0);
    EXPECT_STREQ(info.codigo, "00001234");
    ASSERT_TRUE(info.registro);
    EXPECT_EQ(info.registro->version(), 300);

    // Change nothing: the file is rewritten byte for byte.
    ASSERT_EQ(BT_EmpresaCnfGravar(dir.path(), &info, traces.sink()), 0);
    EXPECT_EQ(dir.read("00001234.cnf"), original);
    EXPECT_TRUE(traces.seen.empty());

    // A changed 16-bit field lands little-endian at its offset, nothing else moves.
    info.registro->set_u16(cnf::kHostTimeout, 0x1234);
    ASSERT_EQ(BT_EmpresaCnfGravar(dir.path(), &info), 0);
    std::string expected = original;
    expected[16] = 0x34;
    expected[17] = 0x12;
    EXPECT_EQ(dir.read("00001234.cnf"), expected);
}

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
    EXPECT_EQ(*r.hex_word(), 0x00A1B2FFu);
    EXPECT_EQ(r.receipt_line_count(), 5u);
    EXPECT_EQ(r.receipt_line(4).substr(0, 1), "E");
    EXPECT_EQ(r.receipt_line(4).size(), 50u);
    EXPECT_TRUE(r.receipt_line(5).empty());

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
    std::fill(b.begin() + cnf::kDocumentText, b.begin() + cnf::kDocumentText + 36, 'x');
    EXPECT_EQ(r.document_text(), std::string(36, 'x'));

    BT_InfoEmpresa info;
    EXPECT_EQ(BT_EmpresaCnfTipoDocumento(info), 0xFF);
    EXPECT_EQ(BT_EmpresaCnfDocumento(info), "");
    info.registro = std::make_unique<EmpresaCnfRecord>(r);
    EXPECT_EQ(BT_EmpresaCnfTipoDocumento(info), 0);
    EXPECT_EQ(BT_EmpresaCnfDocumento(info), std::string(36, 'x'));
}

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
    EXPECT_EQ(BT_EmpresaCnfLer(dir.path(), "00001234", nullptr, traces.sink()), 6);

    BT_InfoEmpresa info;
    EXPECT_EQ(BT_EmpresaCnfLer(dir.path(), "0000123", &info, traces.sink()), 4);

    info.registro = std::make_unique<EmpresaCnfRecord>();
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
    EXPECT_EQ(BT_EmpresaCnfGravar(dir.path(), nullptr, traces.sink()), 4);
    EXPECT_EQ(BT_EmpresaCnfGravar(dir.path(), &info, traces.sink()), 4);  // no code yet

    std::memcpy(info.codigo, "00001234", 9);
    EXPECT_EQ(BT_EmpresaCnfGravar(dir.path(), &info, traces.sink()), 2);
    EXPECT_EQ(traces.last(), "Estrutura BT_InfoEmpresa n\xC3\xA3o preenchida.");

    info.registro = std::make_unique<EmpresaCnfRecord>();
    EXPECT_EQ(BT_EmpresaCnfGravar(dir.file("missing"), &info, traces.sink()), 2);
    EXPECT_EQ(traces.last(), "Erro ao abrir arquivo: RC = 2");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(EmpresaCnfFile, WriteReplacesALongerFileAndKeepsItsMode)
{
    dir.write("00001234.cnf", sample_record(700));
    ASSERT_EQ(::chmod(dir.file("00001234.cnf").c_str(), 0640), 0);
    BT_InfoEmpresa info;
    std::memcpy(info.codigo, "00001234", 9);
    info.registro = std::make_unique<EmpresaCnfRecord>();
    info.registro->set_u16(cnf::kVersion, 280);
    ASSERT_EQ(BT_EmpresaCnfGravar(dir.path(), &info, traces.sink()), 0);

    const std::string written = dir.read("00001234.cnf");
    ASSERT_EQ(written.size(), 689u);
    EXPECT_EQ(written.substr(0, 2), std::string("\x18\x01", 2));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("00001234.cnf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only the record remains: no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    BT_InfoEmpresa back;
    ASSERT_EQ(BT_EmpresaCnfLer(dir.path(), "00001234", &back), 0);
    EXPECT_EQ(back.registro->version(), 280);
}

}  // namespace
}  // namespace taq
