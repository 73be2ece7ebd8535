// taqcfg with the real plug-in on a temporary installation: the bulk
// commands, the plug-in's questions on the command line, and the screen
// drawn offscreen.
#include "qx_inifile.h"
#include "child_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

// The exit status reported by the test support for one run of a program, and the text it wrote
// into taqcfg.out.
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
    Outcome taqcfg(std::vector<std::string> args, const std::string& input = "")
    {
        // The offscreen platform and --base go first, so every call, including the screen test,
        // works on this fixture's base without a display.
        args.insert(args.begin(), {TAQCFG_BIN, "-platform", "offscreen", "--base", base.path()});
        return run(std::move(args), input);
    }
    // Runs a command line with input on its standard input.
    Outcome run(std::vector<std::string> args, const std::string& input = "")
    {
        // The input file is rewritten on each call; with the default empty input, any question the
        // program asks reads end of input.
        base.write("taqcfg.in", input);
        // With sh -c, the word after the script becomes $0 and the rest $@, so the script runs
        // TAQCFG_BIN (or whatever came first) with its own arguments and stdin redirected; exec
        // lets the program's own exit status come back.
        args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"" + base.file("taqcfg.in") + "\""});
        const std::string out = base.file("taqcfg.out");
        // The program runs in the base directory with its output sent to taqcfg.out, which is only
        // read after the wait returns.
        const int rc = testsupport::wait_program(testsupport::spawn_program(args, "", base.path(), out));
        return {rc, base.read("taqcfg.out")};
    }
    std::string code(const char* company)
    {
        // The fallback "-" lets the tests tell a company with no key ("-") from one whose code was
        // cleared ("").
        return qx::ini::get_string(base.file("config/valmoro.ini"), company, "CodigoEstabelecimento", "-", 64);
    }
};

TEST_F(Taqcfg, ImportExportAndClearFromTheCommandLine)
{
    // The input has CRLF and LF endings, a blank line, spaces around the fields and a line with no
    // trailing semicolon; the expected codes show that all of them are accepted and trimmed.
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
        // env -u removes every display variable, so these runs show that export and --help need no
        // display and no -platform option.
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
    // EMPRESA2 is given 111, which EMPRESA1 already uses. With no --yes, the question is answered
    // "Não", the run exits 1 and the later EMPRESA3 line is not imported either.
    EXPECT_EQ(1, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("já está sendo usado pela empresa [EMPRESA1], portanto será desconsiderado. Deseja continuar? -> Não")) << r.out;
    EXPECT_EQ("-", code("EMPRESA3")) << "stopped at the conflict";

    // With --yes, the conflicting line is skipped and the import goes on, so EMPRESA2 stays
    // without a key.
    r = taqcfg({"--yes", "import", base.file("in.txt")});
    EXPECT_EQ(0, r.exit_code) << r.out;
    EXPECT_EQ("-", code("EMPRESA2"));
    EXPECT_EQ("333", code("EMPRESA3"));
}

TEST_F(Taqcfg, WrongCommandLinesAndAMissingPlugin)
{
    // Exit code 2 marks a wrong command line, 1 a failure while running (plug-in or input file),
    // and 0 --help.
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

TEST_F(Taqcfg, WritesThatFailAreNotCountedAndTheFileIsNamed)
{
    base.write("in.txt", "EMPRESA2;222;\n");
    std::filesystem::remove(base.file("config/valmoro.ini"));
    // A directory takes the place of the ini file under a name with different case, and the
    // messages are expected to name that directory's path.
    std::filesystem::create_directory(base.file("config/Valmoro.ini"));
    const std::string why = base.file("config/Valmoro.ini") + " (o nome é de um diretório). Nenhuma alteração foi gravada.";
    Outcome r = taqcfg({"import", base.file("in.txt")});
    EXPECT_EQ(1, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(why)) << r.out;
    // A failed write is not counted: neither the import summary nor the plug-in's end message may
    // appear.
    EXPECT_NE(std::string::npos, r.out.find("nothing was imported")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("imported from")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("A importação foi finalizada.")) << r.out;
    r = taqcfg({"--yes", "clear"});
    EXPECT_EQ(1, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(why)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("companies cleared")) << r.out;

    // A read-only config/ (root writes anyway, so only for other users).
    if (geteuid() == 0) return;
    std::filesystem::remove(base.file("config/Valmoro.ini"));
    base.write("config/valmoro.ini", "[EMPRESA1]\r\nCodigoEstabelecimento=111\r\n");
    ASSERT_EQ(0, chmod(base.file("config").c_str(), 0555));
    r = taqcfg({"import", base.file("in.txt")});
    // The mode is restored right after the run, before any check, so the temporary directory can
    // still be removed.
    chmod(base.file("config").c_str(), 0755);
    EXPECT_EQ(1, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("(sem permissão de gravação)")) << r.out;
    EXPECT_EQ("-", code("EMPRESA2"));
}

TEST_F(Taqcfg, ImportLinesWithControlBytesAreRefusedByNumber)
{
    struct Case {
        std::string line;
        const char* says;
    } cases[] = {
        {std::string("EMPRESA3;12\0 34", 15), "line 2 holds the control byte 0x00"},
        {"EMPRESA3;12\x1b" "34", "line 2 holds the control byte 0x1B"},
        {"EMPRESA3;12\r34", "line 2 holds the control byte 0x0D"},
    };
    for (const Case& c : cases) {
        base.write("in.txt", "EMPRESA2;222;\r\n" + c.line + "\r\n");
        const Outcome r = taqcfg({"import", base.file("in.txt")});
        EXPECT_EQ(1, r.exit_code) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("nothing was imported")) << r.out;
        EXPECT_EQ("-", code("EMPRESA2")) << "the good lines are not imported either";
        EXPECT_EQ("-", code("EMPRESA3"));
    }
}

TEST_F(Taqcfg, NoDisplayAWrongBaseAndClearingEveryCompany)
{
    const std::vector<std::string> bare = {"/usr/bin/env", "-u", "QT_QPA_PLATFORM", "-u", "DISPLAY", "-u",
                                           "WAYLAND_DISPLAY", TAQCFG_BIN};
    // DISPLAY is set to :97, on which no display is expected to answer, so the screen cannot open
    // one even though the variable is set.
    const std::vector<std::string> unreachable = {"/usr/bin/env", "-u", "QT_QPA_PLATFORM", "-u", "WAYLAND_DISPLAY",
                                                  "DISPLAY=:97", TAQCFG_BIN};
    struct Case {
        std::vector<std::string> prefix;
        std::vector<std::string> args;
        int exit_code;
        const char* says;
    } cases[] = {
        {bare, {"--bogus"}, 2, "unknown argument --bogus"},
        {bare, {"--base", base.path()}, 2, "the screen needs a display (DISPLAY and WAYLAND_DISPLAY are not set)"},
        {unreachable, {"--base", base.path()}, 2, "the screen needs a display, and none could be opened"},
        {bare, {"--base", base.file("tpyo"), "export", base.file("x.txt")}, 1,
         "/tpyo has no config/ directory: it is not the switch's base directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.prefix;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        EXPECT_EQ(c.exit_code, r.exit_code) << c.args[0] << ": " << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.args[0] << ": " << r.out;
    }
    // A --base without config/ is refused before anything is written there.
    EXPECT_FALSE(std::filesystem::exists(base.file("tpyo"))) << "a wrong base is not created";

    // clear with no --company asks about every company on stdin; "n" refuses with exit 1, and "s"
    // clears all three companies.
    Outcome r = taqcfg({"clear"}, "n\n");
    EXPECT_EQ(1, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("every company in " + base.path() + ". Continue? [s/N]")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("nothing was cleared")) << r.out;
    EXPECT_EQ("111", code("EMPRESA1"));
    r = taqcfg({"clear"}, "s\n");
    EXPECT_EQ(0, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("3 companies cleared")) << r.out;
    EXPECT_EQ("", code("EMPRESA1"));
}

TEST(TaqcfgOnTheSample, ListsTheSampleCompanies)
{
    // The README's commands: taqsample lays out the sample, taqcfg shows its
    // companies with their codes.
    TempDir dir;
    const std::string base = dir.file("taqel");
    const std::string out = dir.file("out.txt");
    // TAQSAMPLE_BIN lays out the sample base, and both programs write their output to the same
    // out.txt, which is shown if either step fails.
    ASSERT_EQ(0, testsupport::wait_program(testsupport::spawn_program({TAQSAMPLE_BIN, base}, "", dir.path(), out)))
        << dir.read("out.txt");
    ASSERT_EQ(0, testsupport::wait_program(testsupport::spawn_program(
                     {TAQCFG_BIN, "--base", base, "export", "--all", dir.file("codes.txt")}, "", dir.path(), out)))
        << dir.read("out.txt");
    EXPECT_EQ("EMPRESA1;1234\nEMPRESA2;987654321012345\n", dir.read("codes.txt"));
}

TEST_F(Taqcfg, TheScreenIsDrawnOffscreen)
{
    const std::string png = base.file("screen.png");
    const Outcome r = taqcfg({"--company", "EMPRESA1", "--screenshot", png});
    ASSERT_EQ(0, r.exit_code) << r.out;
    // Only the PNG signature is checked: the first four bytes of the screenshot file.
    EXPECT_EQ("\x89PNG", base.read("screen.png").substr(0, 4));
}

}  // namespace
