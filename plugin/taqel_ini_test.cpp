/*
 * Exercises TTaqelIni against a fresh temporary root for each test, writing INI files with CRLF
 * lines and reading them back through the class and through qx::ini directly. SetUp clears the
 * qx::ini cache so that nothing kept by earlier calls is carried into a new test. The tests cover
 * choosing file and section by company, lower-casing on writes and creating directories, deleting
 * empty files, keeping a file whose lock a writer holds, failing to create directories, and the
 * case-insensitive meeting of the plug-in's "Valmoro" file with the module's "valmoro.ini".
 */
#include "taqel_ini.h"

#include "qx_file.h"
#include "qx_filelock.h"
#include "qx_inifile.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::TempDir;

class TaqelIniTest : public ::testing::Test {
protected:
    void SetUp() override { qx::ini::clear_cache(); }
    TempDir root;
};

TEST_F(TaqelIniTest, FileAndSectionFollowTheCompany)
{
    // The general and company files share section ABCD1234 with different values, so each expected
    // value shows which file was chosen.
    root.write("config/Valmoro.ini", "[ABCD1234]\r\nCodigoEstabelecimento=geral\r\n");
    root.write("config/empresas/ABCD1234/Valmoro.ini", "[ABCD1234]\r\nCodigoEstabelecimento=propria\r\n"
                                                       "[Outra]\r\nCodigoEstabelecimento=outra\r\n");
    const struct {
        const char* company;
        const char* section;
        const char* expected;
    } cases[] = {
        {"", "ABCD1234", "geral"},
        {"", "", ""},                       // no company and no section: nothing to read
        {"*", "ABCD1234", "geral"},         // '*' means no company
        {"*qualquer", "", ""},
        {"ABCD1234", "", "propria"},        // the company's own file, section = company
        {"ABCD1234XYZ", "", "propria"},     // only 8 characters count
        {"ABCD1234", "Outra", "outra"},
        {"ABCD1234", "Falta", "padrao"},
    };
    for (const auto& c : cases) {
        // A new object per case runs the constructor's clean-up each time, and the streamed text
        // names the failing case.
        TTaqelIni ini(root.path(), c.company, "Valmoro");
        EXPECT_EQ(ini.LeVar(c.section, "CodigoEstabelecimento", "padrao"), c.expected)
            << "company '" << c.company << "' section '" << c.section << "'";
    }
}

TEST_F(TaqelIniTest, WritesCreateDirectoriesAndLowerCaseNames)
{
    TTaqelIni general(root.path(), "", "Valmoro");
    EXPECT_TRUE(general.GravaVar("ABCD1234", "CodigoEstabelecimento", "000000000012345"));
    // The file keeps the name "Valmoro" as given because none existed, while the section and key
    // are lower-cased and the value is kept.
    EXPECT_EQ(root.read("config/Valmoro.ini"), "[abcd1234]\r\ncodigoestabelecimento=000000000012345\r\n");
    EXPECT_FALSE(general.GravaVar("", "CodigoEstabelecimento", "1"));   // no section, no company

    TTaqelIni company(root.path(), "EMPR0001", "Dados");
    // A null section under a company goes to "[EMPR0001]", with the names kept as given by
    // GravaVarC.
    EXPECT_TRUE(company.GravaVarC(nullptr, "Chave", "Valor"));
    EXPECT_TRUE(company.GravaInt("Numeros", "Limite", -42));
    EXPECT_TRUE(company.GravaBool("Numeros", "Ativo", true));
    // Sections appear in write order, and GravaInt and GravaBool both lower "Numeros" into one
    // "numeros" section.
    EXPECT_EQ(root.read("config/empresas/EMPR0001/Dados.ini"),
              "[EMPR0001]\r\nChave=Valor\r\n[numeros]\r\nlimite=-42\r\nativo=1\r\n");
    // Reading with "NUMEROS" still finds "numeros", so section lookup ignores case.
    EXPECT_EQ(company.LeInt("NUMEROS", "limite", 0), -42);
    EXPECT_TRUE(company.LeBool("Numeros", "Ativo", false));
    EXPECT_FALSE(company.LeBool("Numeros", "Falta", false));
    EXPECT_EQ(company.LeInt("Numeros", "Falta", 7), 7);
    EXPECT_EQ(company.LeSecs(), (std::vector<std::string>{"EMPR0001", "numeros"}));
    EXPECT_EQ(company.LeVars("Numeros"), (std::vector<std::string>{"limite", "ativo"}));
    // An empty section resolves to the company code EMPR0001.
    EXPECT_TRUE(company.ExisteSetor(""));
    EXPECT_FALSE(company.ExisteSetor("Falta"));

    EXPECT_TRUE(company.RemoveVar("numeros", "limite"));
    EXPECT_TRUE(company.RemoveSec(""));
    // Removing limite and the company section leaves only numeros with ativo.
    EXPECT_EQ(root.read("config/empresas/EMPR0001/Dados.ini"), "[numeros]\r\nativo=1\r\n");
    // With no company and no section, nothing resolves, so both removals fail.
    EXPECT_FALSE(general.RemoveVar("", "x"));
    EXPECT_FALSE(general.RemoveSec(""));
}

TEST_F(TaqelIniTest, EmptyFilesGoAwayWithTheObjects)
{
    root.write("config/Valmoro.ini", "");
    {
        TTaqelIni ini(root.path(), "", "Valmoro");
        EXPECT_FALSE(std::filesystem::exists(root.file("config/Valmoro.ini")));   // deleted on creation
        // The file is made again inside the scope, so only the destructor's clean-up can remove
        // it.
        root.write("config/Valmoro.ini", "");
    }
    EXPECT_FALSE(std::filesystem::exists(root.file("config/Valmoro.ini")));       // and on destruction

    root.write("config/Valmoro.ini", "[A]\r\n");
    TTaqelIni ini(root.path(), "", "Valmoro");
    // "[A]\r\n" is 5 bytes, so it is not treated as empty.
    EXPECT_TRUE(ini.Existe());                   // a section header is content
    root.write("config/empresas/EMPR0002/Valmoro.ini", "");
    EXPECT_FALSE(ini.Existe("EMPR0002"));        // checking deletes the empty file
    EXPECT_FALSE(std::filesystem::exists(root.file("config/empresas/EMPR0002/Valmoro.ini")));
    root.write("config/Outro.ini", "x");
    // The company "*" selects the general config directory.
    EXPECT_TRUE(ini.Existe("Outro", "*"));
    EXPECT_EQ(TTaqelIni::TamanhoArquivo(root.file("config/Outro.ini")), 1u);
    EXPECT_EQ(TTaqelIni::TamanhoArquivo(root.file("config/Nada.ini")), 0u);

    std::filesystem::permissions(root.file("config/Outro.ini"), std::filesystem::perms::owner_read);
    // unlink depends on write access to the directory, not to the file, so owner_read alone does
    // not stop removal.
    EXPECT_TRUE(ini.Remove("Outro", ""));        // read-only files are removed too
    EXPECT_TRUE(ini.Remove());
    EXPECT_FALSE(ini.Existe());
    // Removing a file that is already absent still counts as success.
    EXPECT_TRUE(ini.Remove());                   // already gone
}

// The empty file a writer makes to hold its lock is not taken from under it.
TEST_F(TaqelIniTest, EmptyFileHeldByAWriterStays)
{
    const std::string path = root.file("config/Valmoro.ini");
    std::filesystem::create_directories(root.file("config"));
    qx::FileUpdateLock writer;
    // While the writer holds its lock on the empty file, cleanup cannot take the lock, so Existe,
    // the constructor and the destructor all keep the file.
    ASSERT_EQ(writer.acquire(path, true), QX_OK);
    {
        TTaqelIni ini(root.path(), "", "Valmoro");
        EXPECT_TRUE(ini.Existe());
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    writer.release();
    TTaqelIni ini(root.path(), "", "Valmoro");
    // Once the lock is released, the next constructor deletes the empty file.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(TaqelIniTest, InicializaMakesTheCompanyDirectory)
{
    // The root does not exist yet, so Inicializa must create every level.
    TTaqelIni ini(root.path() + "/novo", "", "Valmoro");
    EXPECT_TRUE(ini.Inicializa(""));
    EXPECT_TRUE(std::filesystem::is_directory(root.file("novo/config")));
    // Only "EMPR0003" of the code names the directory.
    EXPECT_TRUE(ini.Inicializa("EMPR0003extra"));
    EXPECT_TRUE(std::filesystem::is_directory(root.file("novo/config/empresas/EMPR0003")));
    root.write("bloqueado", "x");
    // The root is an ordinary file, so no config directory can be made, and the write fails
    // because no file exists afterwards.
    TTaqelIni blocked(root.file("bloqueado"), "", "Valmoro");
    EXPECT_FALSE(blocked.Inicializa(""));
    EXPECT_FALSE(blocked.GravaVar("A", "b", "c"));
}

// The module reads "config/valmoro.ini" by the case rule of qx::find_file_nocase;
// the plug-in's "Valmoro" file must be that same file whichever was there first.
TEST_F(TaqelIniTest, WriterAndModuleReaderMeetOnOneFile)
{
    // The module's reader looks up the lower-case name and passes 16 as the limit.
    auto module_reads = [&](const std::string& company) {
        return qx::ini::get_string(qx::find_file_nocase(root.file("config/valmoro.ini")), company,
                                   "codigoestabelecimento", "", 16);
    };
    {
        TTaqelIni ini(root.path(), "", "Valmoro");
        ASSERT_TRUE(ini.GravaVar("EMPR0001", "CodigoEstabelecimento", "111"));
    }
    EXPECT_EQ(module_reads("EMPR0001"), "111");
    EXPECT_TRUE(std::filesystem::exists(root.file("config/Valmoro.ini")));

    // An installation whose file was made under the module's spelling.
    TempDir other;
    other.write("config/valmoro.ini", "[EMPR0002]\r\nCodigoEstabelecimento=222\r\n");
    TTaqelIni ini(other.path(), "", "Valmoro");
    // The lower-case section "empr0002" finds "EMPR0002".
    EXPECT_EQ(ini.LeVar("empr0002", "codigoestabelecimento", ""), "222");
    ASSERT_TRUE(ini.GravaVar("EMPR0003", "CodigoEstabelecimento", "333"));
    // The write went into the existing valmoro.ini instead of making a second file, Valmoro.ini.
    EXPECT_EQ(qx::list_wildcard(other.file("config"), "*"), std::vector<std::string>{"valmoro.ini"});
    EXPECT_EQ(qx::ini::get_string(other.file("config/valmoro.ini"), "EMPR0003", "CodigoEstabelecimento", "", 16),
              "333");
}

}  // namespace
