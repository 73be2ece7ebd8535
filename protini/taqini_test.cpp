// The operators' tool over the built library.
#include "qx_inifile.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef TAQINI_PATH

namespace {

using testsupport::TempDir;

// Runs the tool as a separate process through the shell, so tests see its exit status, standard
// output and standard error as an operator would.
class TaqiniTest : public ::testing::Test {
protected:
    // Runs taqini in dir/work with the key in the environment; the exit status.
    int run(const std::string& args, const std::string& key = "Chave-de-teste")
    {
        // work is the tool's working directory; inputs stay one level up in dir and are named
        // ../x, so outputs and inputs never share a directory unless a test puts them there.
        std::filesystem::create_directories(dir.file("work"));
        // The key is quoted for the shell; an empty key sets TAQINI_KEY to the empty string, which
        // the key-file case depends on.
        const std::string cmd = "cd " + dir.file("work") + " && TAQINI_KEY='" + key + "' " + TAQINI_PATH + " " +
                                args + " >" + dir.file("out.txt") + " 2>" + dir.file("err.txt");
        const int st = std::system(cmd.c_str());
        // -1 when the shell could not run or was ended by a signal.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string out() const { return dir.read("out.txt"); }
    std::string err() const { return dir.read("err.txt"); }
    TempDir dir;
};

TEST_F(TaqiniTest, RoundTripsAFileThroughItsCommands)
{
    const std::string plain = "[Rede]\r\nHost=10.0.0.1\r\n[Chaves]\r\nMestra=0123\r\n";
    dir.write("loja.ini", plain);
    // protect prints the output's name and writes that file into the working directory.
    ASSERT_EQ(run("protect ../loja.ini"), 0) << err();
    EXPECT_EQ(out(), "loja.bin\n");
    EXPECT_NE(dir.read("work/loja.bin"), plain);

    ASSERT_EQ(run("set loja.bin Rede Porta 5000"), 0) << err();
    // Section and key are matched regardless of case, as in the library.
    ASSERT_EQ(run("get loja.bin REDE porta"), 0) << err();
    EXPECT_EQ(out(), "5000\n");
    ASSERT_EQ(run("sections loja.bin"), 0) << err();
    // sections prints one name per line, in file order.
    EXPECT_EQ(out(), "Rede\nChaves\n");
    ASSERT_EQ(run("unprotect loja.bin"), 0) << err();
    EXPECT_EQ(dir.read("work/loja.ini"), "[Rede]\r\nHost=10.0.0.1\r\nPorta=5000\r\n[Chaves]\r\nMestra=0123\r\n");

    // --key-file instead of the environment.
    dir.write("chave.txt", "Chave-de-teste\n");
    // TAQINI_KEY is empty, so the key must come from the file, and its trailing newline is not
    // part of the key.
    ASSERT_EQ(run("--key-file ../chave.txt get loja.bin Chaves Mestra", ""), 0) << err();
    EXPECT_EQ(out(), "0123\n");
}

TEST_F(TaqiniTest, RefusalsSayWhyAndWriteNothing)
{
    const std::string plain = "[Rede]\r\nHost=10.0.0.1\r\n[Chaves]\r\nMestra=0123\r\n[Fim]\r\nx=1\r\n";
    dir.write("loja.ini", plain);
    ASSERT_EQ(run("protect ../loja.ini"), 0) << err();
    // Moved out of work, so that only self.bin and self.ini remain there for the final count.
    std::filesystem::rename(dir.file("work/loja.bin"), dir.file("loja.bin"));
    dir.write("work/self.bin", plain);   // outputs that would be their own input
    std::filesystem::copy_file(dir.file("loja.bin"), dir.file("work/self.ini"));
    dir.write("grande.ini", std::string(65536, 'x'));
    dir.write("vazio.ini", "");
    const std::string protected_bytes = dir.read("loja.bin");

    const struct {
        std::string args, key;
        int status;
        std::string message;
    } cases[] = {
        {"protect ../grande.ini", "Chave-de-teste", 1, "has 65536 bytes; protected files are limited to 65535"},
        {"protect ../vazio.ini", "Chave-de-teste", 1, "is empty"},
        {"protect ../falta.ini", "Chave-de-teste", 1, "No such file"},
        {"get ../falta.bin A b", "Chave-de-teste", 1, "No such file"},
        {"protect ../vazio.ini", "1234567", 2, "no key of at least 8 characters"},
        // A wrong key (here a slip of the shift key) would have lost every
        // section after the value written.
        {"set ../loja.bin Rede Porta 5000", "chave-de-teste", 1, "wrong key or damaged file"},
        {"set ../loja.bin Rede Porta 5000", "Chave-De-teste", 1, "wrong key or damaged file"},
        {"unprotect ../loja.bin", "Chave-dX-teste", 1, "wrong key or damaged file"},
        {"get ../loja.bin Rede Host", "CHave-de-teste", 1, "wrong key or damaged file"},
        {"protect ../loja.bin", "Chave-de-teste", 1, "is not INI text (is it protected already?)"},
        {"protect self.bin", "Chave-de-teste", 1, "would be written over by its own output self.bin"},
        {"unprotect self.ini", "Chave-de-teste", 1, "would be written over by its own output self.ini"},
        {"get ../loja.bin Rede Porta", "Chave-de-teste", 1, "no value for Porta in section [Rede] of ../loja.bin"},
        {"girar ../vazio.ini", "Chave-de-teste", 2, "unknown command 'girar'"},
        {"get ../vazio.ini A", "Chave-de-teste", 2, "get takes 3 arguments, not 2"},
        {"", "Chave-de-teste", 2, "no command given"},
    };
    // Exit status 1 marks a refused operation and 2 a usage error; each case also checks a
    // substring of standard error.
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args, c.key), c.status) << c.args;
        EXPECT_NE(err().find(c.message), std::string::npos) << c.args << ": " << err();
    }
    // After every refusal the protected file and both self files keep their bytes.
    EXPECT_EQ(dir.read("loja.bin"), protected_bytes);
    EXPECT_EQ(dir.read("work/self.bin"), plain);
    EXPECT_EQ(dir.read("work/self.ini"), protected_bytes);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.file("work"))) ++entries;
    // Only self.bin and self.ini; no refused command left any output in work.
    EXPECT_EQ(entries, 2u);
}

// Several operators (or scripts) setting values in one protected file at once.
TEST_F(TaqiniTest, SetsFromSeveralProcessesAreAllKept)
{
    dir.write("conf.ini", "[Geral]\r\nNome=Loja\r\n");
    ASSERT_EQ(run("protect ../conf.ini"), 0) << err();
    constexpr int kLoops = 3, kSets = 20;
    // Three background loops of 20 sets each run at once; a failed set prints "falhou", so empty
    // output means every set reported success.
    std::string script = "cd " + dir.file("work") + " || exit 1; export TAQINI_KEY=Chave-de-teste; ";
    for (int n = 0; n < kLoops; ++n)
        script += "(for i in $(seq 1 " + std::to_string(kSets) + "); do " + TAQINI_PATH + " set conf.bin P" +
                  std::to_string(n) + " v$i $i || echo falhou; done) & ";
    script += "wait";
    const std::string cmd = script + " >" + dir.file("out.txt") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(out(), "");

    ASSERT_EQ(run("unprotect conf.bin"), 0) << err();
    const std::string text = dir.read("work/conf.ini");
    // Parsed instead of compared as text, because the order in which the sections P0 to P2 appear
    // depends on which process wrote first.
    const auto doc = qx::ini::IniDocument::parse(text);
    int present = 0;
    for (int n = 0; n < kLoops; ++n)
        for (int i = 1; i <= kSets; ++i)
            if (doc.find("P" + std::to_string(n), "v" + std::to_string(i)) == std::to_string(i)) ++present;
    // All 60 values must be present; a set that replaced the file from an older read would drop
    // another process's value.
    EXPECT_EQ(present, kLoops * kSets) << text;
}

// The plain output must not disclose the text: not through a planted link,
// not through an earlier copy that others could read.
TEST_F(TaqiniTest, PlainOutputIsANewOwnerOnlyFile)
{
    dir.write("conf.ini", "[Chaves]\r\nMestra=0123\r\n");
    ASSERT_EQ(run("protect ../conf.ini"), 0) << err();
    dir.write("publico.txt", "");
    ASSERT_EQ(::chmod(dir.file("publico.txt").c_str(), 0644), 0);
    std::filesystem::remove(dir.file("work/conf.ini"));
    // A symlink to a file others can read, standing at the name unprotect will write.
    std::filesystem::create_symlink(dir.file("publico.txt"), dir.file("work/conf.ini"));

    ASSERT_EQ(run("unprotect conf.bin"), 0) << err();
    EXPECT_EQ(dir.read("publico.txt"), "");
    // The link was replaced by a regular file, and publico.txt stayed empty.
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("work/conf.ini")));
    EXPECT_EQ(std::filesystem::status(dir.file("work/conf.ini")).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    ASSERT_EQ(::chmod(dir.file("work/conf.ini").c_str(), 0644), 0);
    // An existing copy at 0644 must come out 0600 after the next unprotect.
    ASSERT_EQ(run("unprotect conf.bin"), 0) << err();
    EXPECT_EQ(std::filesystem::status(dir.file("work/conf.ini")).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// root setting a value in the service account's file leaves it the service's.
TEST_F(TaqiniTest, SetKeepsTheFilesOwnerGroupAndMode)
{
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    dir.write("svc.ini", "[Geral]\r\nNome=Loja\r\n");
    ASSERT_EQ(run("protect ../svc.ini"), 0) << err();
    const std::string path = dir.file("work/svc.bin");
    // Hands the file to another user and group, so a set that did not keep ownership would show.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(run("set svc.bin Geral Codigo 42"), 0) << err();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The value written as root reads back, so the replaced file still holds valid protected text.
    ASSERT_EQ(run("get svc.bin Geral Codigo"), 0) << err();
    EXPECT_EQ(out(), "42\n");
}

}  // namespace

#endif
