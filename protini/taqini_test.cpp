// The operators' tool over the built library.
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef TAQINI_PATH

namespace {

using testsupport::TempDir;

class TaqiniTest : public ::testing::Test {
protected:
    // Runs taqini in dir/work with the key in the environment; the exit status.
    int run(const std::string& args, const std::string& key = "Chave-de-teste")
    {
        std::filesystem::create_directories(dir.file("work"));
        const std::string cmd = "cd " + dir.file("work") + " && TAQINI_KEY='" + key + "' " + TAQINI_PATH + " " +
                                args + " >" + dir.file("out.txt") + " 2>" + dir.file("err.txt");
        const int st = std::system(cmd.c_str());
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
    ASSERT_EQ(run("protect ../loja.ini"), 0) << err();
    EXPECT_EQ(out(), "loja.bin\n");
    EXPECT_NE(dir.read("work/loja.bin"), plain);

    ASSERT_EQ(run("set loja.bin Rede Porta 5000"), 0) << err();
    ASSERT_EQ(run("get loja.bin REDE porta"), 0) << err();
    EXPECT_EQ(out(), "5000\n");
    ASSERT_EQ(run("sections loja.bin"), 0) << err();
    EXPECT_EQ(out(), "Rede\nChaves\n");
    ASSERT_EQ(run("unprotect loja.bin"), 0) << err();
    EXPECT_EQ(dir.read("work/loja.ini"), "[Rede]\r\nHost=10.0.0.1\r\nPorta=5000\r\n[Chaves]\r\nMestra=0123\r\n");

    // --key-file instead of the environment.
    dir.write("chave.txt", "Chave-de-teste\n");
    ASSERT_EQ(run("--key-file ../chave.txt get loja.bin Chaves Mestra", ""), 0) << err();
    EXPECT_EQ(out(), "0123\n");
}

TEST_F(TaqiniTest, RefusalsSayWhyAndWriteNothing)
{
    dir.write("grande.ini", std::string(65536, 'x'));
    dir.write("vazio.ini", "");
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
        {"girar ../vazio.ini", "Chave-de-teste", 2, "Usage:"},
        {"get ../vazio.ini A", "Chave-de-teste", 2, "Usage:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args, c.key), c.status) << c.args;
        EXPECT_NE(err().find(c.message), std::string::npos) << c.args << ": " << err();
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("work")));
}

}  // namespace

#endif
