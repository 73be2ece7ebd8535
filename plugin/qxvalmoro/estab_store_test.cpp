/*
 * Tests EstabStore, the bulk operations and the screen rules against temporary installations built
 * by Installation, with a config INI choosing multi-company mode, a file per company and a codes
 * INI. Request packs operation, company, capacity and buffer address into a native record, runs
 * run_dados_empresa, and splits the NUL-separated output. ScriptedBoxes supplies answers and
 * records boxes, and RenameCounter counts file replacements with inotify to show a bulk write is
 * one rewrite. HostLink tests use fake host callbacks that record into globals to check Latin-1
 * conversion in both directions.
 */
#include "estab_store.h"
#include "host_link.h"
#include "records.h"
#include "scripted_boxes.h"

#include "qx_inifile.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

// An installation with the given companies and codes (an empty code is
// left out of Valmoro.ini).
struct Installation {
    TempDir dir;
    // With multi false the config INI is empty, which the store reads as mono-company.
    explicit Installation(const std::vector<std::pair<std::string, std::string>>& companies, bool multi = true)
    {
        dir.write("config/TaqelCfg.ini", multi ? "[config]\r\nTipoConfTaqel=MULTIEMPRESA\r\n" : "");
        std::string ini;
        for (const auto& [c, code] : companies) {
            // Each company gets a two-byte file; a company with an empty code gets no section.
            dir.write("config/" + c + ".cnf", std::string("\x10\x01", 2));
            if (!code.empty()) ini += "[" + c + "]\r\nCodigoEstabelecimento=" + code + "\r\n";
        }
        if (!ini.empty()) dir.write("config/Valmoro.ini", ini);
    }
    std::string code(const std::string& company) const
    {
        // The default "-" tells a missing key apart from an empty value, which a clear leaves
        // behind.
        return qx::ini::get_string(dir.file("config/Valmoro.ini"), company, "codigoestabelecimento", "-", 64);
    }
};

// A TDadosCfg record over a caller's buffer.
struct Request {
    std::array<unsigned char, rec::kData.size> record{};
    std::vector<char> data;
    // Capacity is separate from the buffer size so tests can declare less than the buffer holds.
    Request(int operation, const std::string& company, std::vector<char> buffer, std::uint32_t capacity)
        : data(std::move(buffer))
    {
        rec::put16(record.data(), rec::kData.operation, static_cast<std::uint16_t>(operation));
        rec::put_text(record.data(), rec::kData.company, company);
        rec::put32(record.data(), rec::kData.capacity, capacity);
        rec::put_address(record.data(), rec::kData.buffer, data.data());
    }
    std::int16_t run(const std::string& root, MessageBoxes& boxes)
    {
        EstabStore store(root);
        run_dados_empresa(store, record.data(), boxes);
        return static_cast<std::int16_t>(rec::get16(record.data(), rec::kData.result));
    }
    // The records written, up to the empty record.
    std::vector<std::string> records() const
    {
        std::vector<std::string> out;
        // Stops at the first empty record; it relies on a NUL inside data.
        for (std::size_t p = 0; p < data.size() && data[p] != '\0';) {
            const std::string r(&data[p]);
            out.push_back(r);
            p += r.size() + 1;
        }
        return out;
    }
};

// Every record is NUL-terminated and the list ends with one more NUL; an empty list is a single
// NUL.
std::vector<char> import_buffer(const std::vector<std::string>& records)
{
    std::vector<char> b;
    for (const std::string& r : records) {
        b.insert(b.end(), r.begin(), r.end());
        b.push_back('\0');
    }
    b.push_back('\0');
    return b;
}

TEST(Layouts, NativeRecordsAreThe64BitOnes)
{
    EXPECT_EQ(115u, rec::kCallback.size);
    EXPECT_EQ(25u, rec::kData.size);
    // The buffer address sits at offset 17 of a 25-byte record, leaving 8 bytes for it.
    EXPECT_EQ(17u, rec::kData.buffer);
    unsigned char b[32] = {};
    int x = 0;
    rec::put_address(b, 17, &x);
    EXPECT_EQ(&x, rec::get_address(b, 17));
}

TEST(BulkExport, CapacityIsNeverExceededAndAFullBufferSaysSo)
{
    // "EMPRESAn", ';', 15 digits and ';' make 25-byte records, checked at the end of the loop.
    const std::string code(15, '1');
    struct Case {
        int companies;
        std::uint32_t capacity;
        std::int16_t result;
        std::size_t records;
    } cases[] = {{3, 80, 3, 3}, {4, 80, -1, 3}, {3, 79, 3, 3}, {3, 78, -1, 2}, {1, 1, -1, 0}, {1, 0, -1, 0}};
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> list;
        for (int i = 0; i < c.companies; ++i) list.push_back({"EMPRESA" + std::to_string(i), code});
        Installation inst(list);
        // Guard bytes past the capacity must stay as they are.
        Request r(bulk::kExport, "", std::vector<char>(c.capacity + 16, 'G'), c.capacity);
        ScriptedBoxes boxes;
        EXPECT_EQ(c.result, r.run(inst.dir.path(), boxes)) << c.companies << "/" << c.capacity;
        for (std::size_t i = c.capacity; i < r.data.size(); ++i) ASSERT_EQ('G', r.data[i]) << "byte " << i;
        // At capacity 0 not even the leading NUL is written, so the guard bytes would be read as a
        // record.
        if (c.capacity == 0) continue;
        EXPECT_EQ(c.records, r.records().size()) << c.companies << "/" << c.capacity;
        for (const std::string& rec : r.records()) EXPECT_EQ(25u, rec.size());
    }
}

TEST(BulkExport, EmptyCodesAreSkippedUnlessOneCompanyAndExportAllWritesEvery)
{
    Installation inst({{"EMPRESA1", "123"}, {"EMPRESA2", ""}, {"EMPRESA3", "abc"}});
    ScriptedBoxes boxes;
    Request several(bulk::kExport, "", std::vector<char>(200), 200);
    // EMPRESA2 has no code and is skipped.
    EXPECT_EQ(2, several.run(inst.dir.path(), boxes));
    EXPECT_EQ((std::vector<std::string>{"EMPRESA1;123;", "EMPRESA3;abc;"}), several.records());

    Request one(bulk::kExport, "EMPRESA2", std::vector<char>(200), 200);
    EXPECT_EQ(1, one.run(inst.dir.path(), boxes));
    // A single named company is exported even without a code.
    EXPECT_EQ((std::vector<std::string>{"EMPRESA2;;"}), one.records());

    // "*" is not 8 characters, so every company is exported, without a trailing ';'.
    Request all(bulk::kExportAll, "*", std::vector<char>(200), 200);
    EXPECT_EQ(3, all.run(inst.dir.path(), boxes));
    EXPECT_EQ((std::vector<std::string>{"EMPRESA1;123", "EMPRESA2;", "EMPRESA3;abc"}), all.records());

    Request unknown(7, "", std::vector<char>(10), 10);
    EXPECT_EQ(bulk::kUntouched, unknown.run(inst.dir.path(), boxes));
    EXPECT_TRUE(boxes.shown.empty());
}

TEST(BulkClear, EveryListedCompanyGetsAnEmptyCode)
{
    Installation inst({{"EMPRESA1", "123"}, {"EMPRESA2", "456"}});
    ScriptedBoxes boxes;
    // Clear reads no buffer, so capacity 0 is enough.
    Request one(bulk::kClear, "EMPRESA2", {}, 0);
    EXPECT_EQ(1, one.run(inst.dir.path(), boxes));
    EXPECT_EQ("123", inst.code("EMPRESA1"));
    EXPECT_EQ("", inst.code("EMPRESA2"));
    Request all(bulk::kClear, "", {}, 0);
    EXPECT_EQ(2, all.run(inst.dir.path(), boxes));
    EXPECT_EQ("", inst.code("EMPRESA1"));
}

TEST(BulkImport, WritesTrimmedCodesAndRefusesTooLongOrOddOnes)
{
    Installation inst({{"EMPRESA1", "1"}, {"EMPRESA2", "2"}, {"EMPRESA3", "3"}, {"EMPRESA4", "4"}});
    ScriptedBoxes boxes;
    // Mixed case and spaces around the company still land on EMPRESA1; 16 digits is too long; '='
    // is not a letter or digit; SHORT is not 8 characters. Only one code is written.
    Request r(bulk::kImport, "",
              import_buffer({" empresa1 ; 777 ;", "EMPRESA2;1234567890123456;", "EMPRESA3;12=4;", "EMPRESA4;;", "SHORT;9;"}),
              200);
    EXPECT_EQ(1, r.run(inst.dir.path(), boxes));
    EXPECT_EQ("777", inst.code("EMPRESA1"));
    EXPECT_EQ("2", inst.code("EMPRESA2"));
    EXPECT_EQ("3", inst.code("EMPRESA3"));
    EXPECT_EQ("4", inst.code("EMPRESA4")) << "an empty code is not written";
    EXPECT_TRUE(boxes.saw("ATENÇÃO|O Código do Estabelecimento da empresa [EMPRESA2] possui mais de 15 dígitos, portanto será desconsiderado."));
    EXPECT_TRUE(boxes.saw("[EMPRESA3] contém caracteres"));
    EXPECT_EQ("ATENÇÃO|A importação foi finalizada.", boxes.shown.back());
}

TEST(BulkImport, DuplicatesAskAndNoStopsTheImport)
{
    struct Case {
        const char* what;
        std::vector<std::string> records;
        std::deque<bool> answers;
        std::int16_t result;
        const char* question;
        const char* e1;
        const char* e2;
        const char* e3;
    } cases[] = {
        {"same code twice, yes", {"EMPRESA1;555;", "EMPRESA2;555;"}, {true}, 1,
         "Código do Estabelecimento da empresa [EMPRESA2] é igual ao da empresa [EMPRESA1], portanto será desconsiderado. Deseja continuar?",
         "555", "2", "3"},
        {"same code twice, no", {"EMPRESA1;555;", "EMPRESA2;555;", "EMPRESA3;666;"}, {false}, -1,
         "é igual ao da empresa [EMPRESA1]", "555", "2", "3"},
        {"code of another company, yes", {"EMPRESA1;3;", "EMPRESA2;22;"}, {true}, 1,
         "Código do Estabelecimento da empresa [EMPRESA1] já está sendo usado pela empresa [EMPRESA3], portanto será desconsiderado. Deseja continuar?",
         "1", "22", "3"},
        {"own code again, no question", {"EMPRESA1;1;"}, {}, 1, nullptr, "1", "2", "3"},
        {"codes compared without case", {"EMPRESA1;ab;", "EMPRESA2;AB;"}, {true}, 1, "é igual ao da empresa [EMPRESA1]",
         "ab", "2", "3"},
        {"fifteen zeros are no code", {"EMPRESA1;000000000000000;", "EMPRESA2;000000000000000;"}, {}, 2, nullptr,
         "000000000000000", "000000000000000", "3"},
        // The module pads codes to 15 digits: 4321 and 000000000004321 are one code.
        {"padded forms in the buffer", {"EMPRESA1;4321;", "EMPRESA2;000000000004321;"}, {true}, 1,
         "[EMPRESA2] é igual ao da empresa [EMPRESA1]", "4321", "2", "3"},
        {"padded form of another company's code", {"EMPRESA1;000000000000003;"}, {true}, 0,
         "[EMPRESA1] já está sendo usado pela empresa [EMPRESA3]", "1", "2", "3"},
        {"own code in its padded form, no question", {"EMPRESA2;00002;"}, {}, 1, nullptr, "1", "00002", "3"},
    };
    for (const Case& c : cases) {
        // Every case starts from codes 1, 2 and 3; e1 to e3 are the codes expected afterwards, and
        // the answers are used in order by each question.
        Installation inst({{"EMPRESA1", "1"}, {"EMPRESA2", "2"}, {"EMPRESA3", "3"}});
        ScriptedBoxes boxes;
        boxes.answers = c.answers;
        Request r(bulk::kImport, "", import_buffer(c.records), 200);
        EXPECT_EQ(c.result, r.run(inst.dir.path(), boxes)) << c.what;
        if (c.question) EXPECT_TRUE(boxes.saw(c.question)) << c.what;
        else EXPECT_EQ(1u, boxes.shown.size()) << c.what;
        EXPECT_EQ(c.e1, inst.code("EMPRESA1")) << c.what;
        EXPECT_EQ(c.e2, inst.code("EMPRESA2")) << c.what;
        EXPECT_EQ(c.e3, inst.code("EMPRESA3")) << c.what;
        EXPECT_EQ(c.result < 0 ? "ATENÇÃO|A importação não foi efetuada completamente." : "ATENÇÃO|A importação foi finalizada.",
                  boxes.shown.back()) << c.what;
    }
}

TEST(BulkImport, BoundedByTheCapacityAndLimitedToTheNamedCompany)
{
    Installation inst({{"EMPRESA1", "1"}, {"EMPRESA2", "2"}});
    ScriptedBoxes boxes;
    // No terminating NUL within the capacity: the cut record is not read.
    std::vector<char> b = import_buffer({"EMPRESA1;11;", "EMPRESA2;22;"});
    // "EMPRESA1;11;" and its NUL take 13 bytes, so a capacity of 20 cuts the second record, which
    // is not read.
    Request cut(bulk::kImport, "", b, 20);
    EXPECT_EQ(1, cut.run(inst.dir.path(), boxes));
    EXPECT_EQ("11", inst.code("EMPRESA1"));
    EXPECT_EQ("2", inst.code("EMPRESA2"));

    // Limited to EMPRESA2, the EMPRESA1 record is passed over.
    Request limited(bulk::kImport, "EMPRESA2", import_buffer({"EMPRESA1;33;", "EMPRESA2;44;"}), 100);
    EXPECT_EQ(1, limited.run(inst.dir.path(), boxes));
    EXPECT_EQ("11", inst.code("EMPRESA1"));
    EXPECT_EQ("44", inst.code("EMPRESA2"));
    // Limited to one company, the code is still checked against the others.
    Request taken(bulk::kImport, "EMPRESA2", import_buffer({"EMPRESA2;0011;"}), 100);
    boxes.answers = {true};
    EXPECT_EQ(0, taken.run(inst.dir.path(), boxes));
    EXPECT_TRUE(boxes.saw("[EMPRESA2] já está sendo usado pela empresa [EMPRESA1]"));
    EXPECT_EQ("44", inst.code("EMPRESA2"));

    // An empty list imports nothing and shows no box.
    Request none(bulk::kImport, "", import_buffer({}), 10);
    boxes.shown.clear();
    EXPECT_EQ(0, none.run(inst.dir.path(), boxes));
    EXPECT_TRUE(boxes.shown.empty()) << "nothing to import, nothing said";
}

// Counts the times a file of a directory is put in place by a rename, the
// way the INI layer replaces a file.
class RenameCounter {
public:
    // Only files moved into the directory are reported; non-blocking so count returns when no
    // event is pending.
    explicit RenameCounter(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK))
    {
        if (fd_ >= 0) (void)inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    }
    ~RenameCounter()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int count(const std::string& name)
    {
        alignas(inotify_event) char buf[64 * 1024];
        // Reads until no event is pending, which ends the loop.
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len > 0 && name == e->name) ++renames_;
                // Each event is its header followed by len bytes of name.
                p += sizeof(inotify_event) + e->len;
            }
        }
        // The count adds up over calls, so the second check expects 2.
        return renames_;
    }

private:
    int fd_;
    int renames_ = 0;
};

TEST(BulkImport, AnImportAndAClearAreOneWriteOfTheFileEach)
{
    constexpr int kCompanies = 400;
    std::vector<std::pair<std::string, std::string>> list;
    std::vector<std::string> records;
    for (int i = 0; i < kCompanies; ++i) {
        char c[16];
        std::snprintf(c, sizeof c, "EMP%05d", i);
        // Odd companies already have codes, even ones none; every imported code is new.
        list.emplace_back(c, i % 2 ? std::to_string(900000 + i) : "");   // half have a code already
        records.push_back(std::string(c) + ";" + std::to_string(100000 + i) + ";");
    }
    Installation inst(list);
    RenameCounter renames(inst.dir.file("config"));
    ASSERT_TRUE(renames.ok());
    ScriptedBoxes boxes;
    std::vector<char> buffer = import_buffer(records);
    const auto capacity = static_cast<std::uint32_t>(buffer.size());
    Request import(bulk::kImport, "", std::move(buffer), capacity);
    EXPECT_EQ(kCompanies, import.run(inst.dir.path(), boxes));
    // One rename for 400 companies: the whole import is one rewrite of the file.
    EXPECT_EQ(1, renames.count("Valmoro.ini"));
    EXPECT_EQ("100000", inst.code("EMP00000"));
    EXPECT_EQ("100399", inst.code("EMP00399"));

    Request clear(bulk::kClear, "", {}, 0);
    EXPECT_EQ(kCompanies, clear.run(inst.dir.path(), boxes));
    // The clear adds exactly one more rewrite.
    EXPECT_EQ(2, renames.count("Valmoro.ini"));
    EXPECT_EQ("", inst.code("EMP00399"));
}

TEST(EstabStore, MonoCompanyCodesAndTheDuplicateTest)
{
    Installation mono({{"EMPRESA1", ""}}, false);
    EstabStore store(mono.dir.path());
    EXPECT_EQ((std::vector<std::string>{"00000000"}), store.companies());
    EXPECT_EQ("000000000000000", store.shown_code("00000000"));
    ASSERT_TRUE(store.write("00000000", "000000000000000"));
    EXPECT_NE(std::string::npos, mono.dir.read("config/Valmoro.ini").find("[00000000]"));
    EXPECT_TRUE(store.company_exists("00000000"));
    EXPECT_FALSE(store.company_exists("EMPRESA1"));

    // EMPRESA2's fifteen zeros count as no code, so "0" and fifteen zeros are never duplicates.
    Installation multi({{"EMPRESA1", "Ab1"}, {"EMPRESA2", "000000000000000"}, {"EMPRESA3", ""}});
    EstabStore m(multi.dir.path());
    EXPECT_EQ("000000000000Ab1", m.shown_code("EMPRESA1"));
    const std::vector<std::string> all = m.companies();
    struct Case {
        const char* code;
        const char* current;
        bool duplicate;
    } cases[] = {{"ab1", "EMPRESA3", true}, {" AB1 ", "EMPRESA3", true}, {"ab1", "EMPRESA1", false},
                 {"000000000000AB1", "EMPRESA3", true}, {"0ab1", "EMPRESA3", true}, {"0", "EMPRESA3", false},
                 {"000000000000000", "EMPRESA3", false}, {"", "EMPRESA3", false}, {"xyz", "EMPRESA3", false}};
    // "0ab1" pads to "000000000000ab1", the key of EMPRESA1's "Ab1", so it is a duplicate; with
    // EMPRESA1 as current it is its own code.
    for (const Case& c : cases) EXPECT_EQ(c.duplicate, m.duplicate(c.code, c.current, all)) << c.code << " " << c.current;
    // A name with no code to remove still gives QX_OK.
    EXPECT_EQ(QX_OK, m.remove_codes({"EMPRESA1", "Todas"}));
    EXPECT_EQ("", m.code("EMPRESA1"));
    EXPECT_FALSE(m.write("../x", "1")) << "only company codes are sections";
}

TEST(ScreenRules, ControlsByModifiedFlagModeDigitAndAccess)
{
    struct Case {
        ScreenFlags flags;
        ControlStates states;   // selector, code, salvar, cancelar, excluir, retornar
    } cases[] = {
        {{false, 0, true, true}, {true, true, false, false, true, true}},
        {{true, 0, true, true}, {false, true, true, true, false, true}},
        {{false, 2, true, true}, {true, false, false, false, false, true}},
        {{false, 8, true, true}, {false, true, false, false, true, true}},
        {{false, 0, false, true}, {true, false, false, false, true, true}},
        {{false, 0, true, false}, {true, false, false, false, false, true}},
    };
    // Mode 8 locks only the selector; mode 2 leaves the selector and Retornar; no access locks
    // only the code; no selected company leaves the selector and Retornar.
    for (const Case& c : cases)
        EXPECT_EQ(c.states, control_states(c.flags)) << c.flags.modified << c.flags.mode_digit << c.flags.access;
}

TEST(ScreenRules, EventTexts)
{
    EXPECT_EQ("Valmoro/Estabelecimento/EMPRESA1\r\nEstab: 000000000000123", event_text("INCLUSAO", "EMPRESA1", "000000000000123"));
    EXPECT_EQ("Valmoro/Estabelecimento/EMPRESA1 - Opção Exclusão", event_text("EXCLUSAO", "EMPRESA1", ""));
}

// The host side of a notification, for the link test.
std::vector<std::pair<int, std::string>> g_seen;
// Answers by code: 301 writes a company name, 501 writes '8', 302 writes Latin-1 bytes with their
// NUL.
void host_routine(std::int32_t, std::int32_t code, char* text)
{
    g_seen.emplace_back(code, text);
    if (code == 301) std::memcpy(text, "EMPRESA2", 8);
    if (code == 501) text[0] = '8';
    if (code == 302) std::memcpy(text, "S\xE3o Paulo", 10);
}

// A host that records the bytes of each box and answers Sim.
std::vector<std::string> g_host_boxes;
// Returns 1 for kind 1 and 0 otherwise; the test reads it as the Sim answer.
std::int32_t host_box(std::int32_t kind, std::int32_t, const char* title, const char* text, const char* captions,
                      std::int32_t)
{
    g_host_boxes.push_back(std::string(title) + "|" + text + "|" + captions);
    return kind == 1 ? 1 : 0;
}

TEST(HostLink, TheHostsTextsAreLatin1BothWays)
{
    g_seen.clear();
    HostLink link;
    std::array<unsigned char, rec::kCallback.size> tab{};
    rec::put_address(tab.data(), rec::kCallback.notify, reinterpret_cast<const void*>(&host_routine));
    link.CallBackInformacoes(tab.data());
    // The host gets Latin-1 bytes while the caller gets back UTF-8.
    EXPECT_EQ("Digite o código", link.notify(100, "Digite o código"));
    ASSERT_EQ(1u, g_seen.size());
    EXPECT_EQ("Digite o c\xF3" "digo", g_seen[0].second);
    EXPECT_EQ("São Paulo", link.notify(302, "x", 16)) << "what the host writes is read as Latin-1";

    // An import buffer in Latin-1, its company named back to the host in Latin-1.
    g_host_boxes.clear();
    Installation inst({{"EMPRESA1", "1"}, {"EMPRESA2", "2"}});
    HostBoxes boxes(&host_box);
    // The first name is 8 Latin-1 bytes, so it passes the size test and draws the character
    // warning; the third record repeats EMPRESA1's 5, is asked about and, answered Sim, skipped.
    Request r(bulk::kImport, "", import_buffer({"EMPRESA\xC7;12;", "EMPRESA1;5;", "EMPRESA2;5;"}), 100);
    EXPECT_EQ(1, r.run(inst.dir.path(), boxes));
    // Three boxes: the warning, the question, and the final message.
    ASSERT_EQ(3u, g_host_boxes.size());
    EXPECT_EQ("ATEN\xC7\xC3O|O C\xF3" "digo do Estabelecimento da empresa [EMPRESA\xC7] cont\xE9m caracteres que n\xE3o s\xE3o "
              "letras ou d\xEDgitos, portanto ser\xE1 desconsiderado.|",
              g_host_boxes[0]);
    EXPECT_NE(std::string::npos, g_host_boxes[1].find("[EMPRESA2] \xE9 igual ao da empresa [EMPRESA1]"));
    EXPECT_NE(std::string::npos, g_host_boxes[1].find("|Sim\nN\xE3o")) << g_host_boxes[1];
    EXPECT_EQ("5", inst.code("EMPRESA1"));
}

TEST(HostLink, NotificationsWaitForTheCallbackRecord)
{
    g_seen.clear();
    HostLink link;
    // Before the callback record arrives, notify returns its text and the host is not called.
    EXPECT_EQ("00000000", link.notify(301, "00000000", 8));
    EXPECT_TRUE(g_seen.empty()) << "skipped before CallBackInformacoes";
    std::array<unsigned char, rec::kCallback.size> tab{};
    // The other bytes are filled so that only the fields the plug-in reads matter.
    tab.fill(0xEE);
    rec::put16(tab.data(), rec::kCallback.level, 4);
    rec::put_address(tab.data(), rec::kCallback.notify, reinterpret_cast<const void*>(&host_routine));
    link.CallBackInformacoes(tab.data());
    // Clearing the table afterwards shows the plug-in kept its own copy.
    tab.fill(0);   // the plug-in keeps its own copy
    EXPECT_EQ(4, link.level());
    EXPECT_EQ("EMPRESA2", link.notify(301, "00000000", 8));
    EXPECT_EQ("8", link.notify(501, "0", 1));
    EXPECT_EQ("abc", link.notify(100, "abc"));
    EXPECT_EQ(3u, g_seen.size());
}

}  // namespace
