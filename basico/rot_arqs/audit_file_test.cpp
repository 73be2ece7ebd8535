/*
 * Exercises AuditFile end to end against real files in a temporary working directory: record
 * layout and encipherment, file naming and the day change, the per-module switch and the
 * 300-second retry, payload masking, source suffixes, and the key file. Each fixture test builds
 * an AuditFile on a ManualClock, writes through it, then checks the raw bytes or decodes them with
 * read_back and payload_text. A later group repeats the file checks with the writer thread
 * started. It covers batching, kept records after failed appends, queue-limit losses and the
 * operator messages. The last group covers files that cannot be walked and FIFOs.
 */
#include "rot_arqs/audit_file.h"

#include "qx_inifile.h"
#include "rot_arqs/audit_reader.h"
#include "rot_arqs/audit_test_util.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace taq {
namespace {

using namespace std::chrono_literals;
using testing_audit::files_in;
using testing_audit::fixed_key;
using testing_audit::payload_text;
using testing_audit::read_back;

// Every test runs inside its own temporary directory with a fixed manual clock, so expected paths
// are relative and file names are predictable.
class AuditFileTest : public ::testing::Test {
protected:
    // The working directory changes before any AuditFile exists, so framework paths such as
    // "/taqel/./config/audit.ini" land inside the temporary directory, as the expected paths in
    // the tests show.
    AuditFileTest() : chdir_(dir_.path())
    {
        clock_.set_local(2024, 6, 4, 14, 35, 7);
        // The ini cache is cleared on entry and exit so a test reads only the configuration it
        // writes itself.
        qx::ini::clear_cache();
    }
    ~AuditFileTest() override { qx::ini::clear_cache(); }

    // Writes one key of the audit configuration, creating the config directory first; ASSERT
    // inside a void helper only ends the helper, not the test.
    void set_ini(const char* section, const char* key, const char* value)
    {
        ASSERT_EQ(qx::make_dirs("config"), QX_OK);
        ASSERT_EQ(qx::ini::write_string("config/audit.ini", section, key, value), QX_OK);
    }
    // Sends a string as a record with optional masking ranges and no source suffix.
    QxStatus write_text(AuditFile& a, int kind, const std::string& s, const MaskRange* r = nullptr,
                        std::size_t n = 0)
    {
        return a.write(kind, s.data(), s.size(), r, n);
    }

    testsupport::TempDir dir_;
    testsupport::ScopedChdir chdir_;
    qx::ManualClock clock_;
    testing_audit::RegistryReset registry_;
};

// The first record is 11 head bytes plus the payload, the second 11 plus the one byte "R", and the
// third is a bare 11-byte head with an empty payload, which gives the size checked below.
TEST_F(AuditFileTest, RecordsHaveAClearHeadAndAnEncipheredPayload)
{
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    EXPECT_EQ(audit.path(), "audit/06041435.052");

    const std::string req = "REQ 4761739001010119 PDV";
    ASSERT_EQ(write_text(audit, kAuditPdvRequest, req), QX_OK);
    clock_.advance(2s);
    ASSERT_EQ(write_text(audit, kAuditPdvReply, "R"), QX_OK);
    ASSERT_EQ(audit.write(kAuditPdvReply, nullptr, 0, nullptr, 0), QX_OK);

    const std::string raw = dir_.read("audit/06041435.052");
    ASSERT_EQ(raw.size(), 11 + req.size() + 12 + 11);
    // The little-endian length field counts time, kind and payload: 9 + req.size().
    EXPECT_EQ(static_cast<std::size_t>(static_cast<unsigned char>(raw[0]) | static_cast<unsigned char>(raw[1]) << 8),
              9 + req.size());
    EXPECT_EQ(raw.substr(2, 8), "14:35:07");
    // The kind byte is stored in clear, right after the time text.
    EXPECT_EQ(raw[10], '2');
    EXPECT_EQ(raw.find("4761739001010119"), std::string::npos) << "payload stored in clear";
    // The second record starts right after the first: length 10 (9 + one payload byte), a time two
    // seconds later, then its kind byte.
    EXPECT_EQ(raw.substr(11 + req.size(), 11), std::string("\x0a\x00" "14:35:09" "1", 11));

    auto back = read_back("audit/06041435.052");
    EXPECT_EQ(back.end, AuditReadResult::End);
    ASSERT_EQ(back.records.size(), 3u);
    EXPECT_EQ(back.records[0].offset, 0u);
    EXPECT_EQ(back.records[0].kind, kAuditPdvRequest);
    EXPECT_EQ(back.records[0].time, "14:35:07");
    EXPECT_EQ(payload_text(back.records[0]), req);
    EXPECT_EQ(back.records[1].offset, 11 + req.size());
    EXPECT_EQ(payload_text(back.records[1]), "R");
    EXPECT_TRUE(back.records[2].payload.empty());

    // A renamed copy reads back only under its original name.
    std::filesystem::copy_file("audit/06041435.052", "copia.bin");
    // The payload keystream depends on the file name, so a copy decodes only when the reader is
    // told the name it was written under.
    EXPECT_EQ(payload_text(read_back("copia.bin", "06041435.052").records[0]), req);
    EXPECT_NE(payload_text(read_back("copia.bin").records[0]), req);
}

// A configured DiretorioAudit wins over the directory given to start, and the module number is
// zero-padded to three digits in the extension.
TEST_F(AuditFileTest, ConfigurationChoosesDirectoryAndModuleNumberNamesTheFile)
{
    set_ini("Geral", "DiretorioAudit", "/taqel/./registros/audit");
    AuditFile audit(clock_, 7, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    EXPECT_EQ(audit.path(), "registros/audit/06041435.007");

    // Without the key the given start directory is the default.
    EXPECT_EQ(QX_OK, qx::ini::delete_key("config/audit.ini", "Geral", "DiretorioAudit"));
    AuditFile other(clock_, 8, fixed_key());
    ASSERT_EQ(other.start("/taqel/./outro"), QX_OK);
    EXPECT_EQ(other.path(), "outro/06041435.008");
}

// The file is named after the minute it was opened, not the minute of its records. A record still
// in the same day goes to it; the first record of the next day opens a new file named for that
// record's time.
TEST_F(AuditFileTest, ANewDayStartsANewFileAtItsFirstRecord)
{
    clock_.set_local(2024, 6, 4, 23, 59, 58);
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    clock_.advance(1s);
    ASSERT_EQ(write_text(audit, kAuditText, "antes"), QX_OK);
    clock_.advance(4s);  // 00:00:03
    EXPECT_EQ(audit.path(), "audit/06042359.052");
    ASSERT_EQ(write_text(audit, kAuditText, "depois"), QX_OK);
    EXPECT_EQ(audit.path(), "audit/06050000.052");

    EXPECT_EQ(files_in("audit"), (std::vector<std::string>{"06042359.052", "06050000.052"}));
    auto first = read_back("audit/06042359.052");
    ASSERT_EQ(first.records.size(), 1u);
    EXPECT_EQ(payload_text(first.records[0]), "antes");
    auto second = read_back("audit/06050000.052");
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_EQ(second.records[0].time, "00:00:03");
    EXPECT_EQ(payload_text(second.records[0]), "depois");
}

// The attempt made by start sets the retry clock. Writes less than 300 s later return QX_ETIMEDOUT
// without reading the switch. At exactly 300 s the configuration is read again.
TEST_F(AuditFileTest, AModuleTurnedOffGetsNoFileAndIsTriedAgainEvery300Seconds)
{
    set_ini("ControleAudit", "52", "0");
    AuditFile audit(clock_, 52, fixed_key());
    EXPECT_EQ(audit.start(), QX_EACCES);
    EXPECT_EQ(write_text(audit, kAuditText, "a"), QX_ETIMEDOUT);
    clock_.advance(299s);
    EXPECT_EQ(write_text(audit, kAuditText, "b"), QX_ETIMEDOUT);
    clock_.advance(1s);
    EXPECT_EQ(write_text(audit, kAuditText, "c"), QX_EACCES);  // read again, still off
    // A module turned off never gets its audit directory created.
    EXPECT_FALSE(qx::path_exists("audit"));

    set_ini("ControleAudit", "52", "1");
    // Turned back on, the module still waits out the full 300 s from its last attempt before a
    // file is opened.
    clock_.advance(299s);
    EXPECT_EQ(write_text(audit, kAuditText, "d"), QX_ETIMEDOUT);
    clock_.advance(1s);
    EXPECT_EQ(write_text(audit, kAuditText, "e"), QX_OK);
    auto back = read_back(audit.path());
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(payload_text(back.records[0]), "e");
}

// A null field leaves the key out of audit.ini, so the defaults apply. A per-module value
// overrides EstadoPadraoAudit either way. Module 0 opens even with the default off, and numbers
// outside 0-999 are refused before anything is opened.
TEST_F(AuditFileTest, TheSwitchFollowsItsDefaultAndSparesModuleZero)
{
    struct Case {
        const char* estado_padrao;  // null: key absent
        const char* controle;       // null: key absent
        int module;
        QxStatus expected;
    } cases[] = {
        {nullptr, nullptr, 52, QX_OK},   {"0", nullptr, 52, QX_EACCES}, {"0", "1", 52, QX_OK},
        {"1", "0", 52, QX_EACCES},       {"0", nullptr, 0, QX_OK},      {nullptr, nullptr, 1000, QX_EINVAL},
        {nullptr, nullptr, -1, QX_EINVAL},
    };
    for (const Case& c : cases) {
        // Config and audit directories are removed before each case so one case's ini or file
        // cannot leak into the next.
        std::filesystem::remove_all("config");
        std::filesystem::remove_all("audit");
        if (c.estado_padrao) set_ini("Geral", "EstadoPadraoAudit", c.estado_padrao);
        if (c.controle) set_ini("ControleAudit", std::to_string(c.module).c_str(), c.controle);
        AuditFile audit(clock_, c.module, fixed_key());
        SCOPED_TRACE(c.module);
        EXPECT_EQ(audit.start(), c.expected);
        // The audit directory exists exactly when start succeeded, so a refused start creates
        // nothing.
        EXPECT_EQ(qx::path_exists("audit"), c.expected == QX_OK);
    }
}

// The switch is read again at the 1000th record. The first 999 writes succeed even though the
// switch is set off after them; the 1000th finds it off, closes the file and returns QX_EACCES.
// The next write falls inside the 300-second retry window.
TEST_F(AuditFileTest, SwitchTurnedOffIsNoticedAtThe1000thRecord)
{
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    const std::string path = audit.path();
    for (int i = 1; i < 1000; ++i) ASSERT_EQ(write_text(audit, kAuditPdvReply, "x"), QX_OK) << i;
    set_ini("ControleAudit", "52", "0");
    EXPECT_EQ(write_text(audit, kAuditPdvReply, "x"), QX_EACCES);
    EXPECT_EQ(audit.path(), "");
    EXPECT_EQ(write_text(audit, kAuditPdvReply, "x"), QX_ETIMEDOUT);
    EXPECT_EQ(read_back(path).records.size(), 999u);
}

// Making "bloqueio" a plain file makes the directory "bloqueio/audit" impossible to create, so
// start fails. Once the file is removed, the open succeeds only 300 s after the failed attempt, at
// 14:40:07, which names the file.
TEST_F(AuditFileTest, AFailedOpenIsRetriedAfter300Seconds)
{
    set_ini("Geral", "DiretorioAudit", "bloqueio/audit");
    dir_.write("bloqueio", "a file where a directory should be");
    AuditFile audit(clock_, 52, fixed_key());
    EXPECT_NE(audit.start(), QX_OK);
    EXPECT_EQ(write_text(audit, kAuditText, "perdido"), QX_ETIMEDOUT);
    std::filesystem::remove("bloqueio");
    clock_.advance(299s);
    EXPECT_EQ(write_text(audit, kAuditText, "perdido"), QX_ETIMEDOUT);
    clock_.advance(1s);
    EXPECT_EQ(write_text(audit, kAuditText, "gravado"), QX_OK);
    EXPECT_EQ(audit.path(), "bloqueio/audit/06041440.052");

    // A clock that went back does not hold the retry off.
    audit.close();
    set_ini("Geral", "DiretorioAudit", "bloqueio/x/audit");
    dir_.write("bloqueio/x", "file");
    // Advancing 300 s from the last attempt allows a new attempt, which fails on the blocked
    // directory. The write right after it falls inside the retry window.
    clock_.advance(300s);
    EXPECT_NE(write_text(audit, kAuditText, "perdido"), QX_OK);
    EXPECT_EQ(write_text(audit, kAuditText, "perdido"), QX_ETIMEDOUT);
    std::filesystem::remove("bloqueio/x");
    // With the clock moved back an hour the elapsed time is negative. The retry still happens at
    // once, and the new file is named for 13:45.
    clock_.advance(-1h);
    EXPECT_EQ(write_text(audit, kAuditText, "gravado"), QX_OK);
    EXPECT_EQ(audit.path(), "bloqueio/x/audit/06041345.052");
}

// The largest payload is kMaxPayload because 9 + payload must fit the 16-bit length field: one
// byte more is QX_EMSGSIZE. Kinds outside 0-255 are QX_EINVAL, and only the valid record reaches
// the file.
TEST_F(AuditFileTest, RecordsOutsideTheLayoutOrWithoutAKeyAreRefused)
{
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    std::string big(auditrec::kMaxPayload + 1, 'b');
    EXPECT_EQ(write_text(audit, kAuditHostFrame, big), QX_EMSGSIZE);
    big.pop_back();
    EXPECT_EQ(write_text(audit, kAuditHostFrame, big), QX_OK);
    EXPECT_EQ(write_text(audit, 256, "x"), QX_EINVAL);
    EXPECT_EQ(write_text(audit, -1, "x"), QX_EINVAL);
    auto back = read_back(audit.path());
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].payload.size(), auditrec::kMaxPayload);

    // A default-constructed AuditKey is not valid: start and write both return QX_EPERM and no
    // file for module 53 appears.
    AuditFile keyless(clock_, 53, AuditKey{});
    EXPECT_EQ(keyless.start(), QX_EPERM);
    EXPECT_EQ(write_text(keyless, kAuditText, "x"), QX_EPERM);
    EXPECT_EQ(files_in("audit", "*.053").size(), 0u);
}

TEST_F(AuditFileTest, MaskingRangesInsideTheDataBecomeStars)
{
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    const std::string msg = "0123456789ABCDEF";
    // Ranges are checked against the 16-byte message. {1,2} and {12,4} lie wholly inside, giving
    // "0**3456789AB****". {10,7} would end at 17 and is skipped entirely, not clipped. {16,0} is
    // empty.
    const MaskRange ranges[] = {
        {1, 2},   // inside
        {12, 4},  // ends exactly at the end
        {10, 7},  // ends beyond the data: ignored
        {16, 0},  // empty, at the end
    };
    ASSERT_EQ(write_text(audit, kAuditPdvReply, msg, ranges, 4), QX_OK);
    // Masking works on AuditFile's own copy, so the caller's const data is not modified.
    EXPECT_EQ(msg, "0123456789ABCDEF");  // the caller's message is untouched
    auto back = read_back(audit.path());
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(payload_text(back.records[0]), "0**3456789AB****");
}

// Kind-51 card-data masking, on the payload alone.
TEST(AuditCardMaskTest, TrackDataInHostMessages)
{
    // Twelve bytes whose last seven are digits, so in the glued cases the digit run before '=' is
    // longer than the card number.
    const std::string head = "0200B2203801";  // 12 bytes before the track
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        // The head's digits run into the card number: where it starts is
        // unknown, so the nine digits before its last four are hidden.
        {"track 2, 16-digit number glued to other digits", head + "4761739001010119=25122011758928889" + "TAIL",
         head + "476*********0119=2512201******8889" + "TAIL"},
        {"track 2, 16-digit number", "0200B2203801;4761739001010119=25122011758928889",
         "0200B2203801;476173******0119=2512201******8889"},
        {"track 2, 19-digit number", "0200B2203801;4761739001010119123=25122011758928889",
         "0200B2203801;476173*********9123=2512201******8889"},
        {"track 2, 19-digit number glued to other digits", head + "4761739001010119123=25122011758928889",
         head + "476173*********9123=2512201******8889"},
        {"track 2, only the first qualifying '='", "AB=CDEFGHIJ" + head + "4761739001010119=2512201175892888" + "4761739001010119=2512201175892888",
         "AB=CDEFGHIJ" + head + "476*********0119=2512201******888" + "4761739001010119=2512201175892888"},
        {"track 2, '=' too close to the end", head + "4761739001010119=25122011758",
         head + "4761739001010119=25122011758"},
        {"track 2, no digits before '='", head + "ABCDEFGHIJKLMNOP=25122011758928889",
         head + "ABCDEFGHIJKLMNOP=25122011758928889"},
        {"track 1, number and name", head + "B4761739001010119^SOUZA/MARIA APARECID^25122011000000000",
         head + "B476173******0119^SOUZAnnnnnnnnnnRECID^25122011000000000"},
        {"track 1, 19-digit number", head + "B4761739001010119123^SOUZA/MARIA APARECID^25122011000000000",
         head + "B476173*********9123^SOUZAnnnnnnnnnnRECID^25122011000000000"},
        // Ten digits have no middle to show around: all are hidden.
        {"track 1, number padded with blanks", head + "B4761739001    ^JOSE SILVA^2512201100000000",
         head + "B**********    ^JOSEnnnnnA^2512201100000000"},
        {"track 1, no second '^' before the end", head + "B4761739001010119^SOUZA/MARIA^2512201",
         head + "B476173******0119^SOUZA/MARIA^2512201"},
        {"short message", "4761739001010119=2512", "4761739001010119=2512"},
        {"empty", "", ""},
    };
    // audit_mask_card_data rewrites the payload in place; the string's own buffer is passed with
    // its length.
    for (const Case& c : cases) {
        std::string s = c.in;
        audit_mask_card_data(reinterpret_cast<std::uint8_t*>(s.data()), s.size());
        EXPECT_EQ(s, c.out) << c.name;
    }
}

// The same bytes are written under two host kinds. Only kAuditHostSent gets card masking; the
// kAuditHostFrame record keeps the track as given.
TEST_F(AuditFileTest, OnlyMessagesToTheHostGetCardMasking)
{
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    const std::string msg = "0200B22038014761739001010119=25122011758928889";
    ASSERT_EQ(write_text(audit, kAuditHostSent, msg), QX_OK);
    ASSERT_EQ(write_text(audit, kAuditHostFrame, msg), QX_OK);
    auto back = read_back(audit.path());
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(payload_text(back.records[0]), "0200B2203801476*********0119=2512201******8889");
    EXPECT_EQ(payload_text(back.records[1]), msg);
}

// Each Src component adds only the items that are set and differ from the previous Src component;
// non-source components such as the Libc one are skipped and do not reset the comparison.
TEST(AuditSuffixTest, ItemsArePresentAndDifferentFromThePreviousSource)
{
    auto src = [](std::string ctx, std::string file, std::string func, int line) {
        TraceComponent c;
        c.tag = TraceTag::Src;
        c.context = std::move(ctx);
        c.file = std::move(file);
        c.function = std::move(func);
        c.line = line;
        return c;
    };
    TraceComponent other;
    other.tag = TraceTag::Libc;
    other.text = "fopen";
    struct Case {
        std::vector<TraceComponent> chain;
        std::string suffix;
    } cases[] = {
        {{src("NBIBLLOG", "basico\\nbibllog", "MensagemEsgotamento", 4284)},
         "@c:NBIBLLOG,s:basico\\nbibllog,f:MensagemEsgotamento,l:4284"},
        {{src("A", "a.cpp", "f", 1), other, src("A", "a.cpp", "g", 9)}, "@c:A,s:a.cpp,f:f,l:1,f:g,l:9"},
        {{src("", "", "f", 0)}, "@f:f"},
        {{src("A", "", "", 0), src("B", "", "", 0), src("B", "", "", 0)}, "@c:A,c:B"},
        {{other}, ""},
        {{src(std::string(300, 'c'), "x", "y", 1)}, "@c:" + std::string(252, 'c')},
    };
    // The expected suffixes start with "@" before the first item and "," before each later one.
    for (const Case& c : cases) EXPECT_EQ(audit_source_suffix(c.chain), c.suffix);
}

// Two identical 48-byte payloads written in the same second have identical 11-byte heads. The
// second record starts at offset 59 (11 + 48), and its ciphertext must differ because the IV
// includes the record offset.
TEST_F(AuditFileTest, RecordsWithTheSameTimeTextNeverShareAKeystream)
{
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    const std::string same(48, 'Z');
    ASSERT_EQ(write_text(audit, kAuditHostFrame, same), QX_OK);
    ASSERT_EQ(write_text(audit, kAuditHostFrame, same), QX_OK);
    const std::string raw = dir_.read("audit/06041435.052");
    ASSERT_EQ(raw.size(), 2 * (11 + same.size()));
    EXPECT_EQ(raw.substr(0, 11), raw.substr(59, 11));  // same head, same time text
    const std::string c1 = raw.substr(11, 48), c2 = raw.substr(70, 48);
    std::size_t equal = 0;
    for (std::size_t i = 0; i < c1.size(); ++i) equal += c1[i] == c2[i];
    // Fewer than 8 matching bytes out of 48 allows chance matches but rules out a repeated
    // keystream.
    EXPECT_LT(equal, 8u) << "the two payloads were enciphered with the same keystream";

    // The same offset and time in a file of another name is another keystream too.
    std::uint8_t a[kAuditIvSize], b[kAuditIvSize], c[kAuditIvSize];
    audit_record_iv("06041435.052", 0, "14:35:07", a);
    audit_record_iv("06041435.053", 0, "14:35:07", b);
    audit_record_iv("06041435.052", 59, "14:35:07", c);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_NE(std::memcmp(a, c, sizeof a), 0);
}

// The first record takes 21 bytes (11 + 10). A file-size limit of 36 leaves room for only 15 of
// the second record's 41 bytes. write must report QX_EFAULT and cut the file back to 21.
TEST_F(AuditFileTest, AShortWriteLeavesNoPartialRecord)
{
    // Run in a child process: the file-size limit cannot be raised again.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            AuditFile audit(clock_, 52, fixed_key());
            if (audit.start() != QX_OK) std::_Exit(3);
            if (write_text(audit, kAuditHostFrame, std::string(10, 'a')) != QX_OK) std::_Exit(4);
            rlimit lim{};
            lim.rlim_cur = lim.rlim_max = 21 + 15;
            setrlimit(RLIMIT_FSIZE, &lim);
            QxStatus rc = write_text(audit, kAuditHostFrame, std::string(30, 'b'));
            struct stat st {};
            ::stat(audit.path().c_str(), &st);
            std::_Exit(rc == QX_EFAULT && st.st_size == 21 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each thread writes a distinct letter at a distinct length (20 + t), so any interleaving would
// show up as a mixed payload or a length not matching its letter.
TEST_F(AuditFileTest, ConcurrentWritersNeverInterleaveRecords)
{
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&audit, t] {
            const std::string text(20 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i) EXPECT_EQ(QX_OK, audit.write(kAuditPdvReply, text.data(), text.size(), nullptr, 0));
        });
    }
    for (auto& th : threads) th.join();
    auto back = read_back(audit.path());
    EXPECT_EQ(back.end, AuditReadResult::End);
    ASSERT_EQ(back.records.size(), 200u);
    for (const auto& r : back.records) {
        std::string p = payload_text(r);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p, std::string(p.size(), p[0]));
        EXPECT_EQ(p.size(), 20u + static_cast<std::size_t>(p[0] - 'a'));
    }
}

// load_or_create loads an existing key rather than making a new one: the second call returns the
// same bytes. The file is 32 bytes with mode 0600 and no *.tmp file is left in config.
TEST_F(AuditFileTest, TheKeyFileIsCreatedOnceAndNeverReplaced)
{
    const std::string path = qx::framework_path(kAuditKeyPath);
    AuditKey k1, k2, k3;
    ASSERT_EQ(AuditKey::load_or_create(path, k1), QX_OK);
    ASSERT_EQ(AuditKey::load_or_create(path, k2), QX_OK);
    EXPECT_EQ(std::memcmp(k1.data(), k2.data(), kAuditKeySize), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(files_in("config", "*.tmp").size(), 0u);

    // Racing creators all end up with one key.
    std::filesystem::remove(path);
    std::vector<AuditKey> keys(4);
    std::vector<QxStatus> rcs(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { rcs[i] = AuditKey::load_or_create(path, keys[i]); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rcs[i], QX_OK);
        EXPECT_EQ(std::memcmp(keys[0].data(), keys[i].data(), kAuditKeySize), 0);
    }

    // A damaged key is reported, not replaced.
    dir_.write("config/audit.key", "short");
    EXPECT_EQ(AuditKey::load_or_create(path, k3), QX_EINTEGRITY);
    EXPECT_FALSE(k3.valid());
    EXPECT_EQ(dir_.read("config/audit.key"), "short");
}

}  // namespace
}  // namespace taq

namespace taq {
namespace {

// The writer thread must leave exactly the file that direct writes leave:
// same records, same offsets, so the same ciphertext.
TEST_F(AuditFileTest, TheWriterThreadLeavesTheFileDirectWritesLeave)
{
    // The feed covers every path that changes a payload: a masking range, card masking of a
    // host-sent message, a kind-0 record with a source suffix, and enough replies to span several
    // batches.
    const std::string track = "0200 4761739001010119=2812101123456789 FIM";
    const MaskRange hide[] = {{4, 4}};
    auto feed = [&](AuditFile& a) {
        ASSERT_EQ(write_text(a, kAuditPdvRequest, "REQ 0001 senha 1234", hide, 1), QX_OK);
        ASSERT_EQ(write_text(a, kAuditHostSent, track), QX_OK);
        ASSERT_EQ(a.write(kAuditText, "texto", 5, nullptr, 0, "@c:NBIBLLOG,f:MensagemEsgotamento"), QX_OK);
        for (int i = 0; i < 300; ++i) ASSERT_EQ(write_text(a, kAuditPdvReply, "R" + std::to_string(i)), QX_OK);
    };
    std::string direct;
    {
        AuditFile audit(clock_, 52, fixed_key());
        ASSERT_EQ(audit.start(), QX_OK);
        feed(audit);
        // close flushes the direct file before it is read and removed, so the second instance
        // starts the same file name empty.
        audit.close();
        direct = dir_.read("audit/06041435.052");
        std::filesystem::remove("audit/06041435.052");
    }
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    audit.start_writer(5ms);
    feed(audit);
    // drain waits until every queued record is in the file, so the comparison sees the complete
    // output.
    audit.drain();
    EXPECT_EQ(dir_.read("audit/06041435.052"), direct);
    ASSERT_EQ(write_text(audit, kAuditPdvReply, "depois"), QX_OK);
    audit.close();   // stops the writer after the queue is written
    auto back = read_back("audit/06041435.052");
    EXPECT_EQ(back.end, AuditReadResult::End);
    // 304 records: three from the feed's first writes, 300 replies, and "depois" written after the
    // drain and flushed by close.
    ASSERT_EQ(back.records.size(), 304u);
    EXPECT_EQ(payload_text(back.records[0]), "REQ **** senha 1234");
    EXPECT_EQ(payload_text(back.records[1]).find("47617390"), std::string::npos);
    EXPECT_EQ(payload_text(back.records[303]), "depois");
}

// Records that gather across midnight still go to their own day's file,
// and a module switched off loses its records in the writer as it would
// in a direct write.
TEST_F(AuditFileTest, TheWriterFollowsTheDayAndTheSwitchPerRecord)
{
    // With a 50 ms gather both records can land in one batch. Each record carries its own time, so
    // the one stamped after midnight still opens the next day's file.
    clock_.set_local(2024, 6, 4, 23, 59, 59);
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    audit.start_writer(50ms);
    ASSERT_EQ(write_text(audit, kAuditText, "antes"), QX_OK);
    clock_.advance(2s);
    ASSERT_EQ(write_text(audit, kAuditText, "depois"), QX_OK);
    audit.drain();
    EXPECT_EQ(files_in("audit"), (std::vector<std::string>{"06042359.052", "06050000.052"}));
    ASSERT_EQ(read_back("audit/06042359.052").records.size(), 1u);
    ASSERT_EQ(read_back("audit/06050000.052").records.size(), 1u);
    EXPECT_EQ(payload_text(read_back("audit/06050000.052").records[0]), "depois");

    // Turned off: noticed at the 1000th record, the rest is lost.
    set_ini("ControleAudit", "52", "0");
    // The cache is cleared so the writer's check at the 1000th record sees the new value.
    qx::ini::clear_cache();
    // Asynchronous writes return QX_OK here because switch checks happen later in the writer
    // thread. The record count runs across files: "antes" and "depois" were records 1 and 2, so
    // 997 of these reach the file before the 1000th record finds the switch off and the rest are
    // lost.
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(write_text(audit, kAuditPdvReply, "x"), QX_OK);
    audit.drain();
    EXPECT_EQ(audit.path(), "");
    EXPECT_EQ(read_back("audit/06050000.052").records.size(), 1u + 997u);
}

// Two writers (two instances of one module in the same minute) append to
// one file through their threads without mixing records.
TEST_F(AuditFileTest, TwoWriterThreadsShareAFileRecordByRecord)
{
    // Two instances of module 52 started in the same minute resolve to the same file name, so
    // their writer threads append to one file. Only the file's own lock keeps their batches apart.
    AuditFile a(clock_, 52, fixed_key()), b(clock_, 52, fixed_key());
    ASSERT_EQ(a.start(), QX_OK);
    ASSERT_EQ(b.start(), QX_OK);
    a.start_writer();
    b.start_writer();
    std::thread ta([&] {
        for (int i = 0; i < 500; ++i) EXPECT_EQ(QX_OK, a.write(kAuditPdvReply, "aaaaaaaaaa", 10, nullptr, 0));
    });
    std::thread tb([&] {
        for (int i = 0; i < 500; ++i) EXPECT_EQ(QX_OK, b.write(kAuditPdvReply, "bbbbbbbbbbbbbbbbbbbb", 20, nullptr, 0));
    });
    ta.join();
    tb.join();
    a.close();
    b.close();
    auto back = read_back("audit/06041435.052");
    EXPECT_EQ(back.end, AuditReadResult::End);
    ASSERT_EQ(back.records.size(), 1000u);
    for (const auto& r : back.records) {
        const std::string p = payload_text(r);
        // Every record must be wholly one instance's payload; a split batch would show as a mixed
        // or misread record.
        EXPECT_TRUE(p == std::string(10, 'a') || p == std::string(20, 'b')) << p;
    }
}

}  // namespace
}  // namespace taq

namespace taq {
namespace {

// Operator messages (trace calls) seen while the writer works.
struct OperatorMessages {
    // Collects only trace messages whose first component is EscreveMensagem, the operator
    // messages. The callback runs on the writer thread too, hence the mutex.
    OperatorMessages()
    {
        TraceHandler h;
        h.callback = [this](const TraceMessage& m) {
            if (m.chain.empty() || m.chain.front().tag != TraceTag::EscreveMensagem) return 0;
            std::lock_guard<std::mutex> g(mu);
            texts.push_back(m.chain.front().text);
            return 0;
        };
        // The handler captures this, so the object must not move once constructed.
        TraceRegistry::instance().add(std::move(h));
    }
    // Returns, under the lock, every collected operator text containing the given fragment.
    std::vector<std::string> containing(const std::string& part)
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        for (const auto& t : texts)
            if (t.find(part) != std::string::npos) out.push_back(t);
        return out;
    }
    std::mutex mu;
    std::vector<std::string> texts;
};

// An append that fails is said once, its records wait in order for the next
// attempt and reach the file when the disk takes them again; past the queue
// limit records are refused and their count is said.
TEST_F(AuditFileTest, AFailedAppendIsReportedAndItsRecordsAreKeptForTheNextAttempt)
{
    OperatorMessages ops;
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    std::atomic<bool> disk_full{true};
    // The injected write fails with ENOSPC while disk_full is set and otherwise passes through to
    // write(2), so the disk can be "repaired" mid-test.
    audit.set_write_function([&](int fd, const void* p, std::size_t n) -> long {
        if (!disk_full) return ::write(fd, p, n);
        errno = ENOSPC;
        return -1;
    });
    // A 20 ms retry pause lets several failed attempts happen within the 100 ms sleep below.
    audit.set_retry_pause(20ms);
    audit.start_writer();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(write_text(audit, kAuditPdvReply, "R" + std::to_string(i)), QX_OK);
    // drain returns once the three records have been kept after a failed attempt, even though none
    // is in the file yet.
    audit.drain();
    std::this_thread::sleep_for(100ms);   // a few more attempts fail
    EXPECT_EQ(dir_.read("audit/06041435.052"), "");
    const auto failed = ops.containing("Erro na gravacao do audit");
    ASSERT_EQ(failed.size(), 1u) << "said once, not at every attempt";
    EXPECT_NE(failed[0].find("3 registros retidos"), std::string::npos) << failed[0];

    // Past the limit records are refused, not reported as written.
    audit.set_queue_limit(3 * (11 + 2) + 2 * (11 + 2));
    ASSERT_EQ(write_text(audit, kAuditPdvReply, "R3"), QX_OK);
    ASSERT_EQ(write_text(audit, kAuditPdvReply, "R4"), QX_OK);
    EXPECT_EQ(write_text(audit, kAuditPdvReply, "R5"), QX_ENOBUFS);
    EXPECT_EQ(write_text(audit, kAuditPdvReply, "R6"), QX_ENOBUFS);

    disk_full = false;
    // With the disk taking writes again and the limit restored, R7 queues behind the kept records.
    // The file must show kept order R0-R4 then R7, with one recovery message and one message
    // counting the two lost.
    audit.set_queue_limit(AuditFile::kQueueLimit);
    ASSERT_EQ(write_text(audit, kAuditPdvReply, "R7"), QX_OK);
    audit.drain();
    audit.close();
    auto back = read_back("audit/06041435.052");
    EXPECT_EQ(back.end, AuditReadResult::End);
    std::vector<std::string> got;
    for (const auto& r : back.records) got.push_back(payload_text(r));
    EXPECT_EQ(got, (std::vector<std::string>{"R0", "R1", "R2", "R3", "R4", "R7"}));
    EXPECT_EQ(ops.containing("Gravacao do audit restabelecida").size(), 1u);
    const auto lost = ops.containing("Fila de audit cheia: 2 registros de audit perdidos");
    EXPECT_EQ(lost.size(), 1u);
}

// What the file still refuses when the writer stops is said, not dropped.
TEST_F(AuditFileTest, RecordsStillRefusedAtTheStopAreReportedLost)
{
    OperatorMessages ops;
    AuditFile audit(clock_, 52, fixed_key());
    ASSERT_EQ(audit.start(), QX_OK);
    // Every append fails with EIO, so nothing ever reaches the file.
    audit.set_write_function([](int, const void*, std::size_t) -> long {
        errno = EIO;
        return -1;
    });
    audit.start_writer();
    ASSERT_EQ(write_text(audit, kAuditPdvReply, "A"), QX_OK);
    ASSERT_EQ(write_text(audit, kAuditPdvReply, "B"), QX_OK);
    // close stops the writer, which makes one last attempt; both records still fail and are
    // reported lost at shutdown in a single message.
    audit.close();
    EXPECT_EQ(dir_.read("audit/06041435.052"), "");
    EXPECT_EQ(ops.containing("2 registros de audit perdidos no encerramento").size(), 1u);
}

}  // namespace
}  // namespace taq

namespace taq {
namespace {

// A start in the minute of an existing file appends to it only when its
// records walk to its end; a file that ends inside a record or whose heads
// are junk is kept, byte for byte, under another name, and the new records
// go to a fresh file under the name, where they can be read back.
TEST_F(AuditFileTest, AFileOfTheMinuteThatCannotBeWalkedIsSetAsideNotAppendedTo)
{
    // Three records of payloads 2, 4 and 4 bytes give 3 * 11 + 10 bytes, the file the cases below
    // start from.
    const std::string name = "audit/06041435.052";
    std::string earlier;
    {
        AuditFile audit(clock_, 52, fixed_key());
        ASSERT_EQ(audit.start(), QX_OK);
        for (const char* t : {"um", "dois", "tres"}) ASSERT_EQ(write_text(audit, kAuditPdvReply, t), QX_OK);
        audit.close();
        earlier = dir_.read(name);
    }
    ASSERT_EQ(earlier.size(), 3 * 11 + 10u);
    struct Case {
        const char* what;
        std::string bytes;
        bool set_aside;
        std::vector<std::string> first_records;  // of the old records, read where they are afterwards
    };
    // An empty file or one of whole records is appended to. A file cut inside a record or inside a
    // length field, a head of filler bytes, and a length below the 9-byte minimum are each set
    // aside. first_records lists what can still be decoded from the old bytes.
    const std::vector<Case> cases = {
        {"whole records", earlier, false, {"um", "dois", "tres", "novo"}},
        {"empty", "", false, {"novo"}},
        {"cut inside the last record", earlier.substr(0, earlier.size() - 2), true, {"um", "dois"}},
        {"cut inside a length field", earlier + "\x05", true, {"um", "dois", "tres"}},
        {"junk head", std::string(11, '\xAB') + earlier.substr(11), true, {}},
        {"length below the minimum", std::string("\x03\x00", 2) + earlier.substr(2), true, {}},
    };
    OperatorMessages ops;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("audit");
        dir_.write(name, c.bytes);
        // Operator messages accumulate across cases, so only those said after this count belong to
        // the current case.
        const std::size_t said_before = ops.containing("danificado").size();
        AuditFile audit(clock_, 52, fixed_key());
        ASSERT_EQ(audit.start(), QX_OK);
        ASSERT_EQ(write_text(audit, kAuditPdvReply, "novo"), QX_OK);
        audit.close();

        // In every case the file under the name must walk cleanly to its end after the new record
        // is added.
        const auto back = read_back(name);
        EXPECT_EQ(back.end, AuditReadResult::End) << back.problem;
        std::vector<std::string> got;
        for (const auto& r : back.records) got.push_back(payload_text(r));
        auto told = ops.containing("danificado");
        told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(said_before));
        if (!c.set_aside) {
            EXPECT_EQ(got, c.first_records);
            EXPECT_TRUE(told.empty());
            EXPECT_EQ(files_in("audit").size(), 1u);
            continue;
        }
        EXPECT_EQ(got, std::vector<std::string>{"novo"});
        EXPECT_EQ(dir_.read(name + ".danificado"), c.bytes) << "kept as it was";
        // The set-aside copy is read with the original name, since the keystream depends on it.
        const auto old = read_back(name + ".danificado", "06041435.052");
        std::vector<std::string> old_texts;
        for (const auto& r : old.records) old_texts.push_back(payload_text(r));
        EXPECT_EQ(old_texts, c.first_records);
        // Exactly one operator message names the set-aside file and tells how to read it under the
        // original name.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find("06041435.052.danificado"), std::string::npos) << told[0];
        EXPECT_NE(told[0].find("taqaudit --as 06041435.052"), std::string::npos) << told[0];
    }

    // A name already taken by an earlier set-aside file is not reused.
    const std::string junk(20, '\x01');
    dir_.write(name, junk);
    {
        AuditFile audit(clock_, 52, fixed_key());
        ASSERT_EQ(audit.start(), QX_OK);
        ASSERT_EQ(write_text(audit, kAuditPdvReply, "outro"), QX_OK);
    }
    EXPECT_EQ(dir_.read(name + ".danificado.1"), junk);
    EXPECT_EQ(files_in("audit", "*.danificado*").size(), 2u);
}

// A FIFO where the module expects its audit file, its key or an audit file
// to read back is refused at once, never waited on (it would hold the
// module's start-up or its writer forever); the operator is told which file.
TEST_F(AuditFileTest, AFifoInPlaceOfAnAuditFileOrTheKeyIsRefusedNotWaitedOn)
{
    // FIFOs stand where the minute's audit file and the key file are expected; opening either for
    // reading or writing would normally block.
    ASSERT_EQ(qx::make_dirs("audit"), QX_OK);
    ASSERT_EQ(qx::make_dirs("config"), QX_OK);
    ASSERT_EQ(::mkfifo("audit/06041435.052", 0644), 0);
    ASSERT_EQ(::mkfifo("config/audit.key", 0600), 0);
    OperatorMessages ops;
    {
        AuditFile audit(clock_, 52, fixed_key());
        // start must fail at once instead of waiting on the FIFO, and the later write fails as
        // well.
        EXPECT_NE(audit.start(), QX_OK);
        EXPECT_NE(write_text(audit, kAuditText, "perdido"), QX_OK);
    }
    // One operator message says the path is not a regular file and names the audit file.
    const auto told = ops.containing("nao e um arquivo comum");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("06041435.052"), std::string::npos) << told[0];

    AuditKey key;
    // Both key loaders refuse the FIFO with QX_EINVAL and leave the key invalid; load_or_create
    // must not replace it with a new key.
    EXPECT_EQ(AuditKey::load("config/audit.key", key), QX_EINVAL);
    EXPECT_EQ(AuditKey::load_or_create("config/audit.key", key), QX_EINVAL) << "never replaced by a new key";
    EXPECT_FALSE(key.valid());
    const AuditKey right = fixed_key();
    // The reader refuses the FIFO the same way, with QX_EINVAL instead of blocking on it.
    AuditReader reader(right);
    EXPECT_EQ(reader.open("audit/06041435.052"), QX_EINVAL);
}

}  // namespace
}  // namespace taq
