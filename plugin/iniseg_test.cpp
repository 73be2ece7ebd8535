/*
 * Tests TIniSeg over a protected INI file. Each test writes plain text that ruxal::apply has
 * transformed under the shared key, opens it through TIniSeg with a RecordingUi that captures
 * beeps and messages, and checks reads, writes and the section list. The fixture owns two
 * temporary directories: one holds the protected files, and the other is handed to the object as
 * its temporary directory, which every test expects to be empty again afterwards. The failure
 * cases are table-driven, each giving its directory, image, file, expected handle, beep count and
 * exact message texts.
 */
#include "iniseg.h"
#include "ruxal_core.h"
#include "ruxal_image.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

constexpr char kKey[] = "Chave#2024";

// Records instead of displaying, so tests can compare the beep count and the exact texts shown.
struct RecordingUi : IniSegUi {
    int beeps = 0;
    std::vector<std::string> shown;   // "title|text"
    void beep() override { ++beeps; }
    void show_message(std::string_view title, std::string_view text) override
    {
        // Title and text are joined with '|' so one string comparison checks both.
        shown.push_back(std::string(title) + "|" + std::string(text));
    }
};

class IniSegTest : public ::testing::Test {
protected:
    // The text is transformed in place before it is written, so the file on disk is what TIniSeg
    // must reverse; the test uses what files.write returns as the file's path.
    std::string protect(const std::string& name, std::string plain)
    {
        ruxal::apply(ruxal::Transform::protect, {reinterpret_cast<unsigned char*>(plain.data()), plain.size()},
                     kKey);
        return files.write(name, plain);
    }
    // Only the temporary directory is set; an empty image means the real one.
    IniSegSetup setup() const
    {
        IniSegSetup s;
        s.temp_dir = temp.path();
        return s;
    }
    TempDir files;
    TempDir temp;   // the temporary directory the library copy goes to
    RecordingUi ui;
};

TEST_F(IniSegTest, LoadsTheCarriedLibraryReadsWritesAndLeavesNoCopy)
{
    ASSERT_GT(RuxalBytes().size(), 1000u);
    // The value of Longa is 400 characters long so the read below can show the cut to 255.
    const std::string path = protect("seg.bin", "[Acesso]\r\nUsuario=operador\r\nLonga=" + std::string(400, 'L') +
                                                    "\r\n[Rede]\r\nPorta=5000\r\n");
    {
        TIniSeg seg(path, kKey, ui, setup());
        ASSERT_TRUE(seg.loaded());
        EXPECT_TRUE(std::filesystem::is_empty(temp.path()));   // the copy is gone once loaded
        ASSERT_GE(seg.handle(), 0);
        // Section and key match without regard to case: "acesso" and "USUARIO" find Usuario in
        // [Acesso].
        EXPECT_EQ(seg.LerString("acesso", "USUARIO", "x"), "operador");
        EXPECT_EQ(seg.LerString("Acesso", "Longa"), std::string(255, 'L'));   // at most 255 characters
        // A missing key with no default reads as "".
        EXPECT_EQ(seg.LerString("Acesso", "Falta"), "");

        // A write is seen by the next read: the file is opened again.
        ASSERT_TRUE(seg.EscreverString("Rede", "Porta", "6000"));
        ASSERT_TRUE(seg.EscreverString("Nova", "Chave", "valor"));
        EXPECT_GE(seg.handle(), 0);
        EXPECT_EQ(seg.LerString("Rede", "Porta"), "6000");
        std::vector<std::string> sections{"old"};
        // LerSections drops the vector's prior content ("old") and returns the count, with the new
        // section last, in file order.
        EXPECT_EQ(seg.LerSections(sections), 3);
        EXPECT_EQ(sections, (std::vector<std::string>{"Acesso", "Rede", "Nova"}));
        EXPECT_FALSE(seg.EscreverString("Rede", "Porta=", "x"));   // not a key name
    }
    // An object opened with another key writes nothing into the file.
    {
        // The key differs from kKey only in the case of its first letter; the final comparison
        // proves the file keeps what the first object wrote.
        TIniSeg wrong(path, "chave#2024", ui, setup());
        EXPECT_FALSE(wrong.EscreverString("Rede", "Porta", "7000"));
    }
    // Neither the successful operations nor the refused write reached the UI.
    EXPECT_TRUE(ui.shown.empty());
    EXPECT_EQ(ui.beeps, 0);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
    std::string plain = files.read("seg.bin");
    // Reversing with the right key shows Porta changed in place, [Nova] appended with CRLF
    // endings, and Longa still 400 characters.
    ruxal::apply(ruxal::Transform::unprotect, {reinterpret_cast<unsigned char*>(plain.data()), plain.size()}, kKey);
    EXPECT_EQ(plain, "[Acesso]\r\nUsuario=operador\r\nLonga=" + std::string(400, 'L') +
                         "\r\n[Rede]\r\nPorta=6000\r\n[Nova]\r\nChave=valor\r\n");
}

TEST_F(IniSegTest, FailuresAreShownAndLeaveAQuietObject)
{
    const std::string path = protect("seg.bin", "[A]\r\nk=v\r\n");
    struct Case {
        const char* what;
        std::string temp_dir;
        std::vector<unsigned char> image;   // empty: the real one
        std::string file;
        short handle;
        int beeps;
        std::vector<std::string> shown;
    };
    // A path that does not exist under temp, so the library copy cannot be written there.
    const std::string missing_dir = temp.file("nao-existe");
    const Case cases[] = {
        {"temporary directory not writable", missing_dir, {}, path, TIniSeg::kNotLoaded, 1,
         {"ATENÇÃO|Não foi possível gerar o arquivo temporário no diretório [" + missing_dir + "]",
          "Configurador Valmoro.|ERRO: Está faltando um arquivo de segurança. [CÓDIGO ERRO:-1000]"}},
        {"image that is not a library", temp.path(), {'M', 'Z', 0, 1, 2}, path, TIniSeg::kNotLoaded, 0,
         {"Configurador Valmoro.|Ruxal não foi montado."}},
        {"protected file missing", temp.path(), {}, files.file("falta.bin"), -2, 1,
         {"Configurador Valmoro.|ERRO: Falha ao tentar abrir o arquivo. [" + files.file("falta.bin") +
          "] [CÓDIGO ERRO:-2]"}},
    };
    // Each case gets its own RecordingUi so that beeps and messages are counted per case.
    for (const Case& c : cases) {
        RecordingUi seen;
        IniSegSetup s;
        s.temp_dir = c.temp_dir;
        s.image = c.image;
        {
            // Scoped so the object is destroyed before the directory is checked for leftovers.
            TIniSeg seg(c.file, kKey, seen, s);
            EXPECT_EQ(seg.handle(), c.handle) << c.what;
            // A failed object reads "" and reports -1 sections.
            EXPECT_EQ(seg.LerString("A", "k"), "") << c.what;
            std::vector<std::string> sections;
            EXPECT_EQ(seg.LerSections(sections), -1) << c.what;
        }
        EXPECT_EQ(seen.beeps, c.beeps) << c.what;
        EXPECT_EQ(seen.shown, c.shown) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << c.what;
    }
    // The missing file cannot be written into either.
    TIniSeg seg(files.file("falta.bin"), kKey, ui, setup());
    EXPECT_FALSE(seg.EscreverString("A", "k", "v"));
    EXPECT_FALSE(std::filesystem::exists(files.file("falta.bin")));
}

}  // namespace
