// taqcfg with the real plug-in on a temporary installation: the bulk
// commands, the plug-in's questions on the command line, and the screen
// drawn offscreen.
#include "qx_inifile.h"
#include "child_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

struct Outcome {
    int exit_code;
    std::string out;
};

class Taqcfg : public ::testing::Test {
protected:
    TempDir base;
    void SetUp() override
    {
        base.write("config/TaqelCfg.ini", "[config]\r\nTipoConfTaqel=MULTIEMPRESA\r\n");
        for (const char* c : {"EMPRESA1", "EMPRESA2", "EMPRESA3"})
            base.write(std::string("config/") + c + ".cnf", std::string("\x10\x01", 2));
        base.write("config/valmoro.ini", "[EMPRESA1]\r\nCodigoEstabelecimento=111\r\n");
    }
    Outcome taqcfg(std::vector<std::string> args)
    {
        args.insert(args.begin(), {TAQCFG_BIN, "-platform", "offscreen", "--base", base.path()});
        const std::string out = base.file("taqcfg.out");
        const int rc = testsupport::wait_program(testsupport::spawn_program(args, "", base.path(), out));
        return {rc, base.read("taqcfg.out")};
    }
    std::string code(const char* company)
    {
        return qx::ini::get_string(base.file("config/valmoro.ini"), company, "CodigoEstabelecimento", "-", 64);
    }
};

TEST_F(Taqcfg, ImportExportAndClearFromTheCommandLine)
{
    base.write("in.txt", "EMPRESA2;222;\r\n\r\n EMPRESA3 ; 333\n");
    Outcome r = taqcfg({"import", base.file("in.txt")});
    ASSERT_EQ(0, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("ATENÇÃO: A importação foi finalizada.")) << r.out;
    EXPECT_EQ("222", code("EMPRESA2"));
    EXPECT_EQ("333", code("EMPRESA3"));
    EXPECT_EQ("111", code("EMPRESA1"));

    r = taqcfg({"export", base.file("out.txt")});
    ASSERT_EQ(0, r.exit_code) << r.out;
    EXPECT_EQ("EMPRESA1;111;\nEMPRESA2;222;\nEMPRESA3;333;\n", base.read("out.txt"));

    r = taqcfg({"--company", "EMPRESA2", "clear"});
    ASSERT_EQ(0, r.exit_code) << r.out;
    EXPECT_EQ("", code("EMPRESA2"));
    r = taqcfg({"export", "--all", base.file("all.txt")});
    ASSERT_EQ(0, r.exit_code) << r.out;
    EXPECT_EQ("EMPRESA1;111\nEMPRESA2;\nEMPRESA3;333\n", base.read("all.txt"));

    // Without a display and without a platform option the commands still
    // run, and so does --help.
    const std::string out = base.file("bare.out");
    for (const std::vector<std::string>& tail :
         {std::vector<std::string>{"--base", base.path(), "export", base.file("bare.txt")},
          std::vector<std::string>{"--help"}}) {
        std::vector<std::string> args = {"/usr/bin/env", "-u", "QT_QPA_PLATFORM", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                         TAQCFG_BIN};
        args.insert(args.end(), tail.begin(), tail.end());
        EXPECT_EQ(0, testsupport::wait_program(testsupport::spawn_program(args, "", base.path(), out)))
            << base.read("bare.out");
    }
    EXPECT_EQ("EMPRESA1;111;\nEMPRESA3;333;\n", base.read("bare.txt"));
}

TEST_F(Taqcfg, AnImportConflictIsAskedAndAnsweredFromTheCommandLine)
{
    base.write("in.txt", "EMPRESA2;111;\nEMPRESA3;333;\n");
    Outcome r = taqcfg({"import", base.file("in.txt")});
    EXPECT_EQ(1, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("já está sendo usado pela empresa [EMPRESA1], portanto será desconsiderado. Deseja continuar? -> Não")) << r.out;
    EXPECT_EQ("-", code("EMPRESA3")) << "stopped at the conflict";

    r = taqcfg({"--yes", "import", base.file("in.txt")});
    EXPECT_EQ(0, r.exit_code) << r.out;
    EXPECT_EQ("-", code("EMPRESA2"));
    EXPECT_EQ("333", code("EMPRESA3"));
}

TEST_F(Taqcfg, WrongCommandLinesAndAMissingPlugin)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* says;
    } cases[] = {
        {{"--mode", "x"}, 2, "--mode takes one digit"},
        {{"--company", "ABC"}, 2, "8 characters"},
        {{"--bogus"}, 2, "unknown argument --bogus"},
        {{"import"}, 2, "import needs a file"},
        {{"--plugin-file", "/nonexistent/libqxValmoro.so", "clear"}, 1, "cannot load the plug-in"},
        {{"import", "/nonexistent/in.txt"}, 1, "cannot read /nonexistent/in.txt"},
        {{"--help"}, 0, "export FILE"},
    };
    for (const Case& c : cases) {
        const Outcome r = taqcfg(c.args);
        EXPECT_EQ(c.exit_code, r.exit_code) << c.args[0] << ": " << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.args[0] << ": " << r.out;
    }
}

TEST_F(Taqcfg, TheScreenIsDrawnOffscreen)
{
    const std::string png = base.file("screen.png");
    const Outcome r = taqcfg({"--company", "EMPRESA1", "--screenshot", png});
    ASSERT_EQ(0, r.exit_code) << r.out;
    EXPECT_EQ("\x89PNG", base.read("screen.png").substr(0, 4));
}

}  // namespace
