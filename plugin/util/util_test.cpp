/*
 * Tests the utilities against real files in temporary directories: the message table and its
 * translation, the Latin-1 crossing, the root and switch settings, company files, data-buffer
 * fields, access levels, key filters, the form translator and event-log entries. Message boxes and
 * the event sink are replaced by recording doubles, so each result can be compared exactly.
 */
#include "evtlog.h"
#include "latin1.h"
#include "msg_table.h"
#include "scripted_boxes.h"
#include "support.h"
#include "translator.h"

#include "qx_inifile.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

// The first two bytes are the company-file mark; 0x10, 0x01 gives 272.
std::string cnf(unsigned char b0, unsigned char b1) { return std::string{char(b0), char(b1), 'x', 'y'}; }

TEST(MessageTable, BuiltInEntriesAndBounds)
{
    MessageTable t;
    EXPECT_EQ("ATENÇÃO", t.LeMensagens(msg::kAtencao));
    EXPECT_EQ("Todas", t.LeMensagens(msg::kEmpTODAS));
    EXPECT_EQ("MsgHintCodigoEmpresa", t.key(542));
    EXPECT_EQ("Não foi possível gerar o arquivo temporário no diretório [%s]", t.LeMensagens(690));
    int used = 0;
    for (int i = 1; i <= MessageTable::kEntries; ++i) used += !t.key(i).empty();
    // 22 is the number of built-in entries, since only they carry a key.
    EXPECT_EQ(22, used);
    for (int n : {0, -1, 731}) EXPECT_EQ("", t.LeMensagens(n)) << n;
}

TEST(MessageTable, CarregaMsgTranslatesListedEntriesBoundedAndFromLatin1)
{
    TempDir root;
    root.write("config/TabTraducao.ini", "[CfTaqel]\r\nNomeArqTraducao=ESP_CfTaqel.ini\r\n");
    // Latin-1 bytes: "Atención" and a text far longer than an entry holds.
    root.write("config/ESP_CfTaqel.ini", "[TabTraducao]\r\nMsgAtencao=Atenci\xF3n\r\nMsgSim=Si\r\nMsgNao=" +
                                             std::string(600, 'n') + "\r\nNaoExiste=x\r\n");
    MessageTable t;
    // Three table keys are in the file; NaoExiste names no entry and is not counted.
    EXPECT_EQ(3, t.CarregaMsg(root.path()));
    // "\xF3" is not valid UTF-8, so the whole value is read as Latin-1.
    EXPECT_EQ("Atención", t.LeMensagens(msg::kAtencao));
    EXPECT_EQ("Si", t.LeMensagens(msg::kSim));
    // The 600-byte value is cut to 255 bytes.
    EXPECT_EQ(MessageTable::kMaxText, t.LeMensagens(msg::kNao).size());
    EXPECT_EQ("Todas", t.LeMensagens(msg::kEmpTODAS)) << "untranslated entries keep their text";

    MessageTable untouched;
    TempDir empty;
    // With no TabTraducao.ini, nothing is translated and the built-in text stays.
    EXPECT_EQ(0, untouched.CarregaMsg(empty.path()));
    EXPECT_EQ("ATENÇÃO", untouched.LeMensagens(msg::kAtencao));
}

TEST(FileText, CutsWithinCharactersAndReadsLatin1)
{
    EXPECT_EQ("ab", file_text("ab", 10));
    EXPECT_EQ("a", file_text("a\xC3\xA7", 2)) << "a cut never splits a character";
    // A lone 0xE7 is invalid UTF-8, so it is read as Latin-1 and comes back as C3 A7.
    EXPECT_EQ("\xC3\xA7", file_text("\xE7", 5)) << "Latin-1 c-cedilla";
}

TEST(Latin1, AccentedTextsRoundTripThroughTheMessagesAndTheTranslationFiles)
{
    const std::string accents = "ÀÁÂÃÇÉÊÍÓÔÕÚÜàáâãçéêíóôõúü";
    EXPECT_EQ(26u, to_latin1(accents).size()) << "one byte a character";
    EXPECT_EQ(accents, from_latin1(to_latin1(accents)));
    // The euro sign needs three UTF-8 bytes, and the trailing 0xC3 lacks its continuation byte;
    // each gives '?'.
    EXPECT_EQ("a?b?", to_latin1("a€b\xC3")) << "beyond Latin-1, and a broken sequence";

    // Latin-1 files in, Latin-1 out of LeMensagens, UTF-8 inside.
    TempDir root;
    root.write("config/TabTraducao.ini", "[CfTaqel]\r\nNomeArqTraducao=ESP_CfTaqel.ini\r\n");
    root.write("config/ESP_CfTaqel.ini", to_latin1("[Geral]\r\nAção=Acción\r\n[TabTraducao]\r\nMsgSim=Sí\r\n"));
    root.write("config/ESP_CfTaqel.esp",
               to_latin1("[TFormX]\r\nCódigo de Estabelecimento:=Código de Establecimiento:\r\n"));
    MessageTable t;
    // Only MsgSim is in section TabTraducao; the Geral entry does not count.
    EXPECT_EQ(1, t.CarregaMsg(root.path()));
    EXPECT_EQ("Sí", t.LeMensagens(msg::kSim));
    EXPECT_EQ("S\xED", t.latin1(msg::kSim));
    EXPECT_EQ("ATEN\xC7\xC3O", t.latin1(msg::kAtencao));

    TInternacional tr(root.file("config/ESP_CfTaqel.ini"), "Configurador Taqel");
    EXPECT_EQ("Código de Establecimiento:", tr.translate("TFormX", "Código de Estabelecimento:"))
        << "an accented key of a Latin-1 file is found";
    // "Ação" is missing from the ".esp" file, so it comes from Geral and is recorded.
    EXPECT_EQ("Acción", tr.translate("TFormX", "Ação"));
    EXPECT_EQ("Não", tr.TextoML("Botões", "Não", "Não"));
    const std::string esp = root.read("config/ESP_CfTaqel.esp");
    EXPECT_NE(std::string::npos, esp.find(to_latin1("Ação=\"Acción\""))) << esp;
    EXPECT_NE(std::string::npos, esp.find(to_latin1("[Configurador Taqel.Botões]\r\nNão=\"Não\""))) << esp;
    EXPECT_EQ(std::string::npos, esp.find('\xC3')) << "no UTF-8 written into the Latin-1 file";
    // A new instance reads the files again, so it sees the entries the first one recorded.
    TInternacional again(root.file("config/ESP_CfTaqel.ini"), "Configurador Taqel");
    EXPECT_EQ("Acción", again.translate("TFormX", "Ação"));
    // The recorded "Não" wins over the default "x".
    EXPECT_EQ("Não", again.TextoML("Botões", "Não", "x"));

    // A key an earlier version wrote in UTF-8 is still found.
    root.write("config/ESP_CfTaqel.esp", "[TFormX]\r\nSeleção=Selección\r\n");
    // The rewritten file holds a UTF-8 key; the Latin-1 lookup misses and the retry with the key
    // as given finds it.
    EXPECT_EQ("Selección", again.translate("TFormX", "Seleção"));
}

TEST(Support, RootFromCfTaqelBesideTheProgram)
{
    TempDir dir;
    const std::string exe = dir.file("prog");
    struct Case {
        const char* file;   // nullptr: no CfTaqel.ini
        const char* taqel_dir;
        const char* root;
    } cases[] = {
        {nullptr, "", "/Taqel"},
        {"[config]\r\nOutra=1\r\n", "", "/Taqel"},
        {nullptr, "/srv/taqel/", "/srv/taqel"},
        {"[config]\r\nraiz=C:/Taqel\r\n", "", "C:/Taqel"},
        {"[config]\r\nraiz=/opt/outra\r\n", "/srv/taqel", "/srv/taqel"},
        {"[Config]\r\nRaiz=\\opt\\Taqel\\\r\n", "", "/opt/Taqel"},
    };
    for (const Case& c : cases) {
        // Removing the file first keeps an earlier case's CfTaqel.ini from leaking into the next.
        std::filesystem::remove(dir.file("CfTaqel.ini"));
        if (c.file) dir.write("CfTaqel.ini", c.file);
        EXPECT_EQ(c.root, LerRaizPathTaqel(exe, c.taqel_dir)) << (c.file ? c.file : "none");
    }
}

TEST(Support, MultiCompanyAndDuplicatesFromTheSwitchFiles)
{
    struct Case {
        const char* taqelcfg;
        const char* conflog;
        bool multi, duplicates;
    } cases[] = {
        {"", "", false, false},
        {"[config]\r\nTipoConfTaqel=MultiEmpresa\r\n", "", true, false},
        {"[config]\r\nTipoConfTaqel=monoempresa\r\nPermiteDuplEstab=sim\r\n", "[log]\r\nTipoLog=1\r\n", false, true},
        {"[config]\r\nPermiteDuplEstab=sim\r\n", "[log]\r\nTipoLog=3\r\n", false, false},
        {"[config]\r\nPermiteDuplEstab=NAO\r\n", "", false, false},
    };
    for (const Case& c : cases) {
        // A fresh root for each case keeps the settings apart.
        TempDir root;
        root.write("config/taqelcfg.ini", c.taqelcfg);   // found whatever its case
        root.write("config/ConfLog.ini", c.conflog);
        EXPECT_EQ(c.multi, TaqelMultiEmpresa(root.path())) << c.taqelcfg;
        EXPECT_EQ(c.duplicates, PermiteDuplicidadeEstabelecimento(root.path())) << c.taqelcfg << c.conflog;
    }
}

TEST(Support, CompaniesAreTheCompanyFilesWithTheRightNameAndMark)
{
    TempDir root;
    root.write("config/ab12cd34.cnf", cnf(0x10, 0x01));
    root.write("config/EMPRESA1.cnf", cnf(0x10, 0x01));
    root.write("config/ab12cd3.cnf", cnf(0x10, 0x01));
    root.write("config/ab12-d34.cnf", cnf(0x10, 0x01));
    root.write("config/ZZ12CD34.cnf", cnf(0x11, 0x01));
    root.write("config/SHORT001.cnf", "\x10");
    root.write("config/EMPRESA2.ini", cnf(0x10, 0x01));
    std::vector<std::string> list{"stale"};
    // Two files pass. ab12cd3 is too short, ab12-d34 has a hyphen, ZZ12CD34 has the mark 273,
    // SHORT001 has one byte, and EMPRESA2.ini has the wrong extension.
    EXPECT_EQ(2, LerEmpresas(root.path(), list));
    EXPECT_EQ((std::vector<std::string>{"AB12CD34", "EMPRESA1"}), list);
    EXPECT_TRUE(ExisteEmpresa(root.path(), "AB12CD34"));
    EXPECT_TRUE(ExisteEmpresa(root.path(), "ZZ12CD34")) << "existence is the file alone";
    for (const char* bad : {"", "NOPE0001", "../config/ab12cd34", "AB12CD34X"})
        EXPECT_FALSE(ExisteEmpresa(root.path(), bad)) << bad;

    TempDir none;
    // A missing directory gives 0 and still clears the list.
    EXPECT_EQ(0, LerEmpresas(none.path() + "/missing", list));
    EXPECT_TRUE(list.empty());
}

TEST(Support, FieldsOfTheDataBuffer)
{
    // sizeof includes the literal's own NUL, so the buffer ends with three NUL bytes.
    const char buf[] = "A;1;\0 B ; 2 ;\0\0";
    const std::span<const char> b(buf, sizeof buf);
    EXPECT_EQ(2, count_records(b));
    struct Case {
        int record, field;
        const char* value;
    } cases[] = {{2, 1, "B"}, {2, 2, "2"}, {1, 1, "A"}, {1, 3, ""}, {3, 1, ""}, {0, 1, ""}, {1, 0, ""}};
    const std::vector<std::string_view> records = data_records(b);
    ASSERT_EQ(2u, records.size());
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, PegaCampoDadosConfig(b, 2, c.record, c.field)) << c.record << "/" << c.field;
        if (c.record >= 1 && c.record <= 2)
            EXPECT_EQ(c.value, record_field(records[std::size_t(c.record - 1)], c.field)) << c.record << "/" << c.field;
    }

    // A record without its NUL at the end of the buffer is not read past it.
    const char cut[] = {'A', ';', '1', '\0', 'B', ';', '2'};
    EXPECT_EQ(1, count_records({cut, sizeof cut}));
    // Record 2 is within the count of 2, but its NUL is absent, so it yields "".
    EXPECT_EQ("", PegaCampoDadosConfig({cut, sizeof cut}, 2, 2, 1));
    EXPECT_EQ(1u, data_records({cut, sizeof cut}).size());
    // Fields are bounded.
    const std::string big = "C;" + std::string(5000, '9') + std::string(1, '\0') + std::string(1, '\0');
    // The record is cut to 2048 bytes, leaving 2046 nines in field 2, which is then cut to
    // kMaxField.
    EXPECT_EQ(kMaxField, PegaCampoDadosConfig({big.data(), big.size()}, 1, 1, 2).size());
}

TEST(Support, SmallTextHelpers)
{
    EXPECT_EQ("abc", CopyStrChar("abc;def", ';', 10));
    EXPECT_EQ("ab", CopyStrChar("abc;def", ';', 2));
    EXPECT_EQ("abcdef", CopyStrChar("abcdef", ';', 10));
    EXPECT_EQ("ab", VerificaStr(std::string_view("ab\0cd", 5)));
    EXPECT_EQ("abcd", VerificaStr("abcd"));
    EXPECT_EQ(2, Min(2, 3));
    EXPECT_EQ(std::string("s"), IIF<std::string>(true, "s", "n"));
}

TEST(Support, AccessLevels)
{
    struct Case {
        int operation;
        std::int16_t level;
        bool allowed;
    } cases[] = {{4, 2, false}, {4, 1, true}, {1, 4, false}, {0, 2, true}, {4, 4, true}, {1, 1, true}};
    for (const Case& c : cases) EXPECT_EQ(c.allowed, VerPrivilegio(c.operation, c.level)) << c.operation << "," << c.level;

    MessageTable t;
    ScriptedBoxes boxes;
    EXPECT_TRUE(VerPrivilegioEx(boxes, t, 4, 1));
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_FALSE(VerPrivilegioEx(boxes, t, 4, 2));
    // A refusal shows exactly one box: message 16 as the title and message 30 as the text.
    EXPECT_EQ((std::vector<std::string>{"SEGURANÇA|Usuário não autorizado para essa opção."}), boxes.shown);
}

TEST(Support, KeyFilters)
{
    struct Case {
        char key;
        bool letters_digits, digits;
    } cases[] = {{'-', false, false}, {'\b', true, true}, {'\t', true, true}, {'\r', true, true}, {'\n', true, true},
                 {27, true, true},    {'7', true, true},  {'a', true, false}, {'Z', true, false}, {' ', false, false},
                 {';', false, false}, {'\x7f', false, false}};
    for (const Case& c : cases) {
        char a = c.key, b = c.key;
        SomenteLetrasNumeros(a);
        SomenteNumeros(b);
        EXPECT_EQ(c.letters_digits ? c.key : 0, a) << int(c.key);
        EXPECT_EQ(c.digits ? c.key : 0, b) << int(c.key);
    }
}

TEST(Translator, TextoMLRecordsMissingTextsAndFormTextsComeFromTheGeneralFile)
{
    TempDir dir;
    const std::string general = dir.write("ESP_CfTaqel.ini",
                                          "[Geral]\r\nEmpresa=Compañía\r\nSalvar=Guardar\r\nSobre -=Acerca de -\r\n");
    dir.write("ESP_CfTaqel.esp", "[Configurador Taqel.Form]\r\nTitulo=Título\r\n[FormX]\r\nCancelar=\"Anular\"\r\n");
    TInternacional tr(general, "Configurador Taqel");
    EXPECT_EQ(dir.file("ESP_CfTaqel.esp"), tr.esp_path());
    // Titulo is found in section "Configurador Taqel.Form", so the default "x" is ignored.
    EXPECT_EQ("Título", tr.TextoML("Form", "Titulo", "x"));
    EXPECT_EQ("Padrão", tr.TextoML("Form", "Novo", "Padrão"));
    EXPECT_NE(std::string::npos, dir.read("ESP_CfTaqel.esp").find(to_latin1("Novo=\"Padrão\""))) << "recorded in double quotes, in Latin-1";

    // The value is written in quotes in the file, but it is read back without them.
    EXPECT_EQ("Anular", tr.translate("FormX", "Cancelar"));
    EXPECT_EQ("Guardar", tr.translate("FormX", "Salvar"));
    EXPECT_EQ("Guardar", qx::ini::get_string(tr.esp_path(), "FormX", "Salvar", "", 64)) << "recorded in the .esp file";
    EXPECT_EQ("Compañía: X", tr.translate("FormX", "Empresa: X"));
    // A text found in neither file comes back unchanged.
    EXPECT_EQ("Sem tradução", tr.translate("FormX", "Sem tradução"));
}

// Keeps each entry's type, identifier and text, so the test can check them without the system log.
struct RecordingSink : EventSink {
    std::vector<std::tuple<int, std::uint32_t, std::string>> entries;
    void write(int type, std::uint32_t id, std::string_view text) override { entries.emplace_back(type, id, std::string(text)); }
};

TEST(EventLog, EntryNamesUserSourceAndProgram)
{
    MessageTable t;
    RecordingSink sink;
    TEvtLog log("Configurador Taqel", "taqcfg", t, sink);
    log.LogMsg("Valmoro/Estabelecimento/EMPRESA1\r\nEstab: 123", 4, 1);
    ASSERT_EQ(1u, sink.entries.size());
    const auto& [type, id, text] = sink.entries[0];
    EXPECT_EQ(4, type);
    // Kind 1 selects 0x80000002. The type 4 is passed through unchanged.
    EXPECT_EQ(0x80000002u, id);
    // The three header lines are joined by "\n" and followed by an empty line; the text keeps its
    // own "\r\n".
    EXPECT_EQ("Usuário.....:" + TEvtLog::RetornaUsuarioLogado() +
                  "\nFonte.......:Configurador Taqel\nExecutável..:taqcfg\n\nValmoro/Estabelecimento/EMPRESA1\r\nEstab: 123",
              text);
    EXPECT_EQ(0xC0000003u, TEvtLog::event_id(2));
    // Any kind other than 1 or 2 gives 0x40000000.
    EXPECT_EQ(0x40000000u, TEvtLog::event_id(0));
}

}  // namespace
