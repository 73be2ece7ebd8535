// The transaction log on real files: inserts, reads, rewrites, headers,
// replacement, exhaustion, concurrency and searches.
#include "nbibllog/log_test_fixture.h"
#include "nbibllog/nbibllog.h"
#include "qx_filelock.h"
#include "rot_arqs/trace.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace taq::nbibllog {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedChdir;
using testsupport::TempDir;

using namespace testing_records;

// Each test on its own base directory with the module's log shape.
class LogFiles : public LogDirTest {
protected:
    // The log defined and two records of company 00001234 inserted (tags 1
    // and 2); their main records as inserted and their NSUs.
    void two_records(std::vector<std::uint8_t>& m1, std::vector<std::uint8_t>& m2, std::string& n1, std::string& n2)
    {
        define();
        m1 = main_record("00001234", 1);
        m2 = main_record("00001234", 2);
        ASSERT_EQ(insert("00001234", m1, cmp_record(1), n1), QX_OK);
        ASSERT_EQ(insert("00001234", m2, cmp_record(2), n2), QX_OK);
    }
};

TEST_F(LogFiles, DefinitionIsValidated)
{
    dir.write("config/conflog.ini", "");
    struct Case {
        const char* ext;
        int size;
        const char* cext;
        int csize;
        int pos;
        bool pred;
        int net;
        int soff, slen;
    } bad[] = {
        {"da", 214, "052", 42, 209, true, 52, 57, 20},     // main extension not 3 characters
        {"dat", 0, "052", 42, 209, true, 52, 57, 20},      // main size
        {"dat", 214, "052", 42, 209, true, 1000, 57, 20},  // network
        {"dat", 214, "05", 42, 209, true, 52, 57, 20},     // complementary extension
        {"dat", 214, "052", 42, 211, true, 52, 57, 20},    // index beyond main size - 4
        {"dat", 214, "052", 42, -1, true, 52, 57, 20},     // negative index position
        {"dat", 214, "052", 42, 209, false, 52, 57, 20},   // predicate missing
        {"dat", 214, "052", 42, 209, true, 52, 200, 20},   // scrambled region outside the record
    };
    for (const auto& c : bad) {
        std::unique_ptr<LogDefinition> d;
        ASSERT_EQ(QX_LogInicializa(clock, d), QX_OK);
        EXPECT_EQ(QX_LogDefineTipo(d.get(), c.ext, c.size, c.cext, c.csize, c.pos,
                                   c.pred ? HasComplement(module_predicate) : HasComplement{}, c.net, c.soff, c.slen, 0, 0),
                  QX_EINVAL);
    }
    std::unique_ptr<LogDefinition> d;
    ASSERT_EQ(QX_LogInicializa(clock, d), QX_OK);
    // Without a complementary file the predicate and index do not matter.
    EXPECT_EQ(QX_LogDefineTipo(d.get(), "dat", 214, "", 0, 999, {}, 52, 57, 20, 0, 0), QX_OK);
    EXPECT_EQ(QX_LogFinaliza(d), QX_OK);
    EXPECT_FALSE(d);
}

TEST_F(LogFiles, ConflogSettingsAndLogType)
{
    define("[Log]\r\nTipoLog=2\r\nPathLogsTaqel=/taqel/./tlog\r\nHabilitaOffsetNsu=1\r\n"
           "[LogRede_052]\r\nTipoLog=4\r\n"
           "[LogFlex_052]\r\nOffsetNsu=200\r\n"
           "[LogFlex]\r\nHabilitaModo500K=2\r\nHabilitaModoTronco=0\r\nIntervaloHorasSkipCronico=40\r\n"
           "HabilitaDumpIndicesUsados=1\r\n[Geral]\r\nComparaRegistroGravado=1\r\n");
    const LogSettings& s = def->settings;
    EXPECT_EQ(s.tipo_log, 4);   // the network's section wins
    EXPECT_EQ(def->type_bits, 0x3u);
    EXPECT_EQ(s.root, "tlog");
    EXPECT_TRUE(s.offset_enabled);
    EXPECT_EQ(s.offset_nsu, 200);
    EXPECT_EQ(s.mode_bits, kFlag500K | kFlagParitySwap);
    EXPECT_EQ(s.skip_interval_hours, 12);
    EXPECT_TRUE(s.dump_indexes);
    EXPECT_TRUE(s.compare_after_write);

    for (auto [tipo, bits] : {std::pair{2, 0x2u}, {3, 0x1u}, {4, 0x3u}, {5, 0x5u}, {1, 0u}, {9, 0u}})
        EXPECT_EQ(IdentificaLogPreferida(tipo), bits) << tipo;

    std::uint32_t bits = 0;
    for (auto [flags, expect] : {std::pair{0x10u, 0x5u}, {0x3u, 0x3u}, {0x1u, 0x1u}, {0x8u, 0x2u}, {0u, 0x3u}}) {
        ASSERT_EQ(type_bits_for_flags(*def, flags, bits), QX_OK);
        EXPECT_EQ(bits, expect) << flags;
    }
    EXPECT_EQ(type_bits_for_flags(*def, 0x20, bits), QX_EINVAL);
    EXPECT_EQ(count_traces("Flags invalidas para tipo de Log. Encontrou 0x00000020"), 1);
}

TEST_F(LogFiles, RecordReadsBackByteForByteWithTheCardScrambledOnDisk)
{
    define();
    auto main = main_record("00001234", 1);
    const auto cmp = cmp_record(1);
    char nsu6[6], nsu7[7], mmdd4[4], mmdd5[5], hms6[6], hms7[7], both[11], ymd[9], bcd[3], b36[5];
    char yymmdd[7], yyyy[4], utc[10], bcd_date_time[5];
    LogOutput list[] = {{1, nsu6},  {2, nsu7},      {3, mmdd4}, {4, mmdd5},  {9, hms6},
                        {10, hms7}, {11, both},     {8, ymd},   {16, bcd},   {21, b36},
                        {6, yymmdd}, {12, yyyy},    {15, utc},  {19, bcd_date_time}, {0, nullptr}};
    ASSERT_EQ(QX_LogInsereCacheV(def.get(), "00001234", "", main, cmp, "", 0, list), QX_OK);
    EXPECT_EQ(std::string(nsu6, 6), "070001");
    EXPECT_STREQ(nsu7, "070001");
    EXPECT_EQ(std::string(mmdd4, 4), "0307");
    EXPECT_STREQ(mmdd5, "0307");
    EXPECT_EQ(std::string(hms6, 6), "100000");
    EXPECT_STREQ(hms7, "100000");
    EXPECT_STREQ(both, "0307100000");
    EXPECT_STREQ(ymd, "20260307");
    EXPECT_EQ(bcd[0], 0x07);
    EXPECT_EQ(static_cast<std::uint8_t>(bcd[2]), 0x01);
    EXPECT_STREQ(b36, "1I0H");   // 70001 = 1*36^3 + 18*36^2 + 0*36 + 17
    EXPECT_STREQ(yymmdd, "260307");
    EXPECT_EQ(std::string(yyyy, 4), "2026");
    EXPECT_EQ(std::string(utc, 10), "0307130000");   // 10:00 in Sao Paulo is 13:00 UTC
    EXPECT_EQ(std::vector<std::uint8_t>(bcd_date_time, bcd_date_time + 5),
              (std::vector<std::uint8_t>{0x03, 0x07, 0x10, 0x00, 0x00}));
    // An unknown output code is refused before anything happens.
    LogOutput unknown[] = {{22, nsu6}, {0, nullptr}};
    EXPECT_EQ(QX_LogInsereCacheV(def.get(), "00001234", "", main, cmp, "", 0, unknown), QX_EINVAL);
    // The complementary index went into the caller's record.
    EXPECT_EQ(main[209], 1);

    // Trunk mode without a group: the general files in the log root.
    const std::string raw = dir.read("log/LOG_0307.dat");
    ASSERT_EQ(raw.size(), 2 * kMain);
    EXPECT_EQ(raw.substr(kMain, 8), "T0000001");
    EXPECT_EQ(raw.substr(kMain + 57, 20).find("4111"), std::string::npos);
    EXPECT_EQ(dir.read("log/EXT_0307.052").size(), 2 * kCmp);

    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, "070001", ""), QX_OK);
    EXPECT_EQ(rm, main);
    EXPECT_EQ(rc, cmp);

    // A fresh process (new definition) finds the file through the probe.
    define();
    std::fill(rm.begin(), rm.end(), 0);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, "070001", "0307"), QX_OK);
    EXPECT_EQ(rm, main);

    // Refusals; both buffers are zeroed.
    EXPECT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, "070002", ""), QX_EACCES);   // not written yet
    EXPECT_TRUE(std::all_of(rm.begin(), rm.end(), [](auto c) { return c == 0; }));
    EXPECT_TRUE(std::all_of(rc.begin(), rc.end(), [](auto c) { return c == 0; }));
    EXPECT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, "070001", "0308"), QX_ENOENT);   // no file that day
    EXPECT_EQ(QX_LogLeCache(def.get(), "", "", rm, rc, "070001", ""), QX_EINVAL);
    EXPECT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, "", ""), QX_EINVAL);
    EXPECT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, "070001", "1399"), QX_EINVAL);
}

TEST_F(LogFiles, RewriteChangesOnlyItsPair)
{
    std::string n1, n2;
    std::vector<std::uint8_t> m1, m2;
    ASSERT_NO_FATAL_FAILURE(two_records(m1, m2, n1, n2));
    EXPECT_EQ(n2, "070002");

    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, n1, ""), QX_OK);
    rm[29] = 'C';
    rc[5] = 'Z';
    ASSERT_EQ(QX_LogGravaCache(def.get(), "00001234", "", rm, rc, n1, "", 0), QX_OK);

    std::vector<std::uint8_t> back(kMain), backc(kCmp);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", back, backc, n1, ""), QX_OK);
    EXPECT_EQ(back, rm);
    EXPECT_EQ(backc, rc);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", back, backc, n2, ""), QX_OK);
    EXPECT_EQ(back, m2);
    EXPECT_EQ(backc, cmp_record(2));

    // A complementary index pointing past the complementary file is refused
    // before anything is written.
    const std::string before = dir.read("log/LOG_0307.dat");
    rm[209] = 99;
    EXPECT_EQ(QX_LogGravaCache(def.get(), "00001234", "", rm, rc, n1, "", 0), QX_EACCES);
    EXPECT_EQ(dir.read("log/LOG_0307.dat"), before);
    // An NSU beyond the last record.
    EXPECT_EQ(QX_LogGravaCache(def.get(), "00001234", "", m1, {}, "070003", "", 0), QX_EACCES);
}

TEST_F(LogFiles, UpdateReadsChangesAndRewritesUnderOneLock)
{
    std::string n1, n2;
    std::vector<std::uint8_t> m1, m2;
    ASSERT_NO_FATAL_FAILURE(two_records(m1, m2, n1, n2));
    const std::string main_path = dir.file("log/LOG_0307.dat"), cmp_path = dir.file("log/EXT_0307.052");

    // The update sees the stored pair, while both files stay locked against
    // every other descriptor, and its changes are what the files then hold.
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    int calls = 0;
    auto change = [&](std::span<std::uint8_t> main, std::span<std::uint8_t> cmp) {
        ++calls;
        EXPECT_TRUE(std::equal(main.begin(), main.end(), m1.begin()));
        const auto c1 = cmp_record(1);
        EXPECT_TRUE(std::equal(cmp.begin(), cmp.end(), c1.begin()));
        for (const std::string& path : {main_path, cmp_path}) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(qx::lock_first_byte(fd), QX_EACCES) << path;
            ::close(fd);
        }
        main[29] = 'C';
        cmp[5] = 'Z';
        return true;
    };
    ASSERT_EQ(QX_LogAtualizaCache(def.get(), "00001234", "", rm, rc, n1, "", 0, change), QX_OK);
    EXPECT_EQ(calls, 1);
    std::vector<std::uint8_t> back(kMain), backc(kCmp);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", back, backc, n1, ""), QX_OK);
    EXPECT_EQ(back, rm);
    EXPECT_EQ(backc, rc);
    EXPECT_EQ(back[29], 'C');
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", back, backc, n2, ""), QX_OK);
    EXPECT_EQ(back, m2);

    // An update that declines writes nothing; one whose record points past
    // the complementary file is refused before anything is written.
    const std::string before = dir.read("log/LOG_0307.dat") + dir.read("log/EXT_0307.052");
    EXPECT_EQ(QX_LogAtualizaCache(def.get(), "00001234", "", rm, rc, n2, "", 0,
                                  [](std::span<std::uint8_t> main, std::span<std::uint8_t>) {
                                      main[29] = 'X';
                                      return false;
                                  }),
              QX_OK);
    EXPECT_EQ(QX_LogAtualizaCache(def.get(), "00001234", "", rm, rc, n2, "", 0,
                                  [](std::span<std::uint8_t> main, std::span<std::uint8_t>) {
                                      main[209] = 99;
                                      return true;
                                  }),
              QX_EACCES);
    EXPECT_EQ(dir.read("log/LOG_0307.dat") + dir.read("log/EXT_0307.052"), before);

    // A record that cannot be read is never handed to the update, and the
    // buffers come back zeroed.
    calls = 0;
    struct Case {
        const char* company;
        const char* nsu;
        QxStatus status;
    } cases[] = {
        {"00009999", "070001", QX_ENOENT},   // another company's record
        {"00001234", "070003", QX_EACCES},   // past the last record
        {"00001234", "07A001", QX_EINVAL},   // not an NSU
        {"", "070001", QX_EINVAL},
    };
    for (const auto& c : cases) {
        std::fill(rm.begin(), rm.end(), 0x55);
        EXPECT_EQ(QX_LogAtualizaCache(def.get(), c.company, "", rm, rc, c.nsu, "", 0, change), c.status) << c.nsu;
        EXPECT_TRUE(std::all_of(rm.begin(), rm.end(), [](std::uint8_t b) { return b == 0; })) << c.nsu;
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(QX_LogAtualizaCache(def.get(), "00001234", "", rm, rc, n1, "", 0, nullptr), QX_EINVAL);
}

TEST_F(LogFiles, NextNsuBlockIsReservedAheadAndFlushedOutsideTheInserts)
{
    define();
    def->boot_id = "boot-a";
    auto hard_on_disk = [&] {
        const std::string b = dir.read("log/LOG_0307.dat.nsu");
        std::uint64_t v = 0;
        for (int k = 7; k >= 0 && b.size() >= 32; --k) v = (v << 8) | static_cast<std::uint8_t>(b[24 + k]);
        return v;
    };
    std::string nsu;
    auto insert_next = [&](int tag) {
        auto m = main_record("00001234", tag);
        ASSERT_EQ(insert("00001234", m, cmp_record(tag), nsu), QX_OK);
    };
    // The first insert of a file waits for its first block to reach the disk.
    insert_next(1);
    EXPECT_EQ(def->nsu_mark_waits.load(), 1u);
    EXPECT_EQ(hard_on_disk(), 64u);
    clock.advance(std::chrono::seconds(1));
    // Past the half of the block the next one is written, and flushed by
    // the flusher thread.
    for (int i = 2; i <= 33; ++i) insert_next(i);
    def->mark_flusher.wait_idle();
    EXPECT_GT(hard_on_disk(), 100u);
    // The inserts that go past the first block do not wait for the disk.
    for (int i = 34; i <= 100; ++i) insert_next(i);
    EXPECT_EQ(nsu, "070100");
    EXPECT_EQ(def->nsu_mark_waits.load(), 1u);

    // After a crash of the system (another boot) the log starts above the
    // block reserved ahead: nothing it may have covered is handed out again.
    const std::uint64_t bound = hard_on_disk();
    define();
    def->boot_id = "boot-b";
    insert_next(101);
    char want[8];
    std::snprintf(want, sizeof want, "07%04u", static_cast<unsigned>(bound + 1));
    EXPECT_EQ(nsu, want);
}

TEST_F(LogFiles, OffsetNsuGivesTheFirstIndexOfANewFile)
{
    define("[Log]\nHabilitaOffsetNsu=1\n");
    auto m = main_record("00001234", 1);
    std::string nsu;
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_OK);
    EXPECT_EQ(nsu, "385001");   // index 15001 on day 7
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    EXPECT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, "385001", ""), QX_OK);
    EXPECT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, "385000", ""), QX_EACCES);   // the index base itself

    // A validity date of another day leaves the index base at 0.
    define("[Log]\nHabilitaOffsetNsu=1\nDataVigenciaOffsetNsu=20260101\n");
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu, "0306"), QX_OK);
    EXPECT_EQ(nsu, "060001");
}

TEST_F(LogFiles, ExhaustionFailsWithoutWritingAndAlertsAtMostEveryFifteenMinutes)
{
    define("[Log]\nHabilitaOffsetNsu=1\nOffsetNsu=89998\n");
    auto m = main_record("00001234", 1);
    std::string nsu;
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_OK);
    EXPECT_EQ(nsu, "999999");
    EXPECT_EQ(count_traces("ALERTA: Restam 1/90000 (0.0%) NSUs no arquivo 'log/LOG_0307.dat'"), 1);

    // Inserts only append: unchanged sizes mean nothing was written.
    const auto main_before = fs::file_size(dir.file("log/LOG_0307.dat"));
    const auto cmp_before = fs::file_size(dir.file("log/EXT_0307.052"));
    EXPECT_EQ(main_before, 90000u * kMain);
    for (int i = 0; i < 5; ++i) {
        clock.advance(std::chrono::minutes(2));
        EXPECT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_ENOBUFS);
    }
    EXPECT_EQ(fs::file_size(dir.file("log/LOG_0307.dat")), main_before);
    EXPECT_EQ(fs::file_size(dir.file("log/EXT_0307.052")), cmp_before);
    EXPECT_EQ(count_traces("ALERTA: Restam"), 1);   // 10 minutes later: still one
    clock.advance(std::chrono::minutes(5));
    EXPECT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_ENOBUFS);
    EXPECT_EQ(count_traces("ALERTA: Restam 0/90000 (0.0%)"), 1);
}

TEST_F(LogFiles, DamagedHeaderIsTracedAndRewrittenWithRecordsUntouched)
{
    define();
    auto m = main_record("00001234", 1);
    std::string nsu;
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_OK);
    std::string raw = dir.read("log/LOG_0307.dat");
    raw[45] = 'X';   // inside the digested bytes
    {
        std::ofstream(dir.file("log/LOG_0307.dat"), std::ios::binary | std::ios::in) << raw;
    }
    define();   // new process: resolves again
    auto m2 = main_record("00001234", 2);
    ASSERT_EQ(insert("00001234", m2, cmp_record(2), nsu), QX_OK);
    // A new process starts above the step of NSUs the first one put on record.
    EXPECT_EQ(nsu, "070017");
    EXPECT_EQ(count_traces("Arquivo 'log/LOG_0307.dat' com cabecalho corrompido"), 1);
    const std::string fixed = dir.read("log/LOG_0307.dat");
    EXPECT_EQ(parse_header(std::span(reinterpret_cast<const std::uint8_t*>(fixed.data()), 120)).state,
              HeaderState::valid);
    EXPECT_EQ(fixed.substr(kMain, kMain), raw.substr(kMain, kMain));
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, "070001", ""), QX_OK);
    EXPECT_EQ(rm, m);
    // The complementary file (42-byte records, no room for a check value) is
    // rewritten without any trace.
    EXPECT_EQ(count_traces("EXT_0307"), 0);
}

TEST_F(LogFiles, FileReplacedBehindTheLogsBackIsNoticed)
{
    define();
    auto m = main_record("00001234", 1);
    std::string nsu;
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_OK);
    // Another program copies the file over itself: same bytes, new file.
    const std::string path = dir.file("log/LOG_0307.dat");
    fs::copy_file(path, path + ".tmp");
    fs::rename(path + ".tmp", path);

    ASSERT_EQ(insert("00001234", m, cmp_record(2), nsu), QX_OK);
    EXPECT_EQ(nsu, "070002");
    EXPECT_EQ(count_traces("ALERTA: Arquivo 'log/LOG_0307.dat' foi sobrescrito por um processo externo ao Taqel"), 1);
    // The record went into the file now at the path, not the replaced one.
    EXPECT_EQ(dir.read("log/LOG_0307.dat").size(), 3 * kMain);

    fs::copy_file(path, path + ".tmp");
    fs::rename(path + ".tmp", path);
    ASSERT_EQ(insert("00001234", m, cmp_record(3), nsu), QX_OK);
    EXPECT_EQ(count_traces("foi sobrescrito"), 1);   // within 60 seconds: once
    clock.advance(std::chrono::seconds(61));
    fs::copy_file(path, path + ".tmp");
    fs::rename(path + ".tmp", path);
    ASSERT_EQ(insert("00001234", m, cmp_record(4), nsu), QX_OK);
    EXPECT_EQ(count_traces("foi sobrescrito"), 2);
    EXPECT_EQ(nsu, "070004");
}

TEST_F(LogFiles, ConcurrentInsertsGetDistinctNsusThreadsAndProcesses)
{
    define();
    constexpr int kEach = 60;
    auto worker = [&](LogDefinition* d, int who, std::vector<std::string>& got) {
        for (int i = 0; i < kEach; ++i) {
            auto m = main_record("00001234", who * 1000 + i);
            char out[8] = {};
            LogOutput list[] = {{2, out}, {0, nullptr}};
            ASSERT_EQ(QX_LogInsereCacheV(d, "00001234", "", m, cmp_record(who * 1000 + i), "", 0, list), QX_OK);
            got.push_back(std::string(out) + ":" + std::to_string(who * 1000 + i));
        }
    };

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: its own definition over the same files.
        std::unique_ptr<LogDefinition> d;
        EXPECT_EQ(QX_OK, QX_LogInicializa(clock, d));
        EXPECT_EQ(QX_OK, QX_LogDefineTipo(d.get(), "dat", 214, "052", 42, 209, module_predicate, 52, 57, 20, 0, 0));
        std::vector<std::string> got;
        worker(d.get(), 3, got);
        {
            std::ofstream out(dir.file("child.txt"));
            for (auto& g : got) out << g << "\n";
        }
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    std::vector<std::string> a, b;
    std::thread t1([&] { worker(def.get(), 1, a); });
    std::thread t2([&] { worker(def.get(), 2, b); });
    t1.join();
    t2.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> all = a;
    all.insert(all.end(), b.begin(), b.end());
    std::ifstream in(dir.file("child.txt"));
    for (std::string line; std::getline(in, line);) all.push_back(line);
    ASSERT_EQ(all.size(), 3u * kEach);

    std::set<std::string> nsus;
    for (const auto& e : all) {
        const std::string nsu = e.substr(0, 6);
        const int tag = std::stoi(e.substr(7));
        EXPECT_TRUE(nsus.insert(nsu).second) << "NSU given twice: " << nsu;
        std::vector<std::uint8_t> rm(kMain), rc(kCmp);
        ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, ""), QX_OK) << nsu;
        auto expect = main_record("00001234", tag);
        std::memcpy(expect.data() + 209, rm.data() + 209, 4);   // complementary index given by the log
        EXPECT_EQ(rm, expect) << nsu;
        EXPECT_EQ(rc, cmp_record(tag)) << nsu;
    }
    // The second process starts above the NSUs the first put on record.
    EXPECT_EQ(records_in("log/LOG_0307.dat"), 3u * kEach);
    EXPECT_LE(dir.read("log/LOG_0307.dat").size(), (3u * kEach + 1 + (kNsuSoftStep - 1)) * kMain);
}

TEST_F(LogFiles, ModesOf500KAnd1M)
{
    // 500K: halves alternate with the day; mode 2 swaps them.
    define("[LogFlex]\nHabilitaModo500K=1\n");
    auto m = main_record("00001234", 1);
    std::string d7, d8;
    ASSERT_EQ(insert("00001234", m, cmp_record(1), d7, "0307"), QX_OK);
    ASSERT_EQ(insert("00001234", m, cmp_record(1), d8, "0308"), QX_OK);
    EXPECT_TRUE(fs::exists(dir.file("log/empresas/00001234/LOG_0307.052")));
    EXPECT_NE(d7.substr(0, 1), d8.substr(0, 1));
    EXPECT_TRUE((d7 == "000001" && d8 == "500001") || (d7 == "500001" && d8 == "000001")) << d7 << " " << d8;
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, d7, "0307"), QX_OK);
    EXPECT_EQ(rm, m);

    fresh_log();
    define("[LogFlex]\nHabilitaModo500K=2\n");
    std::string s7;
    ASSERT_EQ(insert("00001234", m, cmp_record(1), s7, "0307"), QX_OK);
    EXPECT_EQ(s7, d8);

    // 1M: a new file continues where the previous day's file stopped.
    fresh_log();
    define("[LogFlex]\nHabilitaModo1M=1\n");
    std::string n;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(insert("00001234", m, cmp_record(i), n, "0306"), QX_OK);
    EXPECT_EQ(n, "000003");
    ASSERT_EQ(insert("00001234", m, cmp_record(9), n, "0307"), QX_OK);
    EXPECT_EQ(n, "000005");
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, "000005", "0307"), QX_OK);
    EXPECT_EQ(rc, cmp_record(9));
}

TEST_F(LogFiles, CompanyCodesCannotLeaveTheLogRoot)
{
    define("[Log]\nTipoLog=3\n");
    auto m = main_record("../../x", 1);
    std::string nsu;
    EXPECT_EQ(insert("../../x", m, cmp_record(1), nsu), QX_EINVAL);
    EXPECT_EQ(insert("a/b", m, cmp_record(1), nsu), QX_EINVAL);
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_OK);
    EXPECT_TRUE(fs::exists(dir.file("log/empresas/00001234/LOG_0307.dat")));
}

TEST_F(LogFiles, CompareAfterWriteReportsARecordThatDoesNotReadBack)
{
    define("[Geral]\nComparaRegistroGravado=1\n");
    auto m = main_record("00001234", 1);
    std::string nsu;
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_OK);
    EXPECT_EQ(count_traces("Comparacao"), 0);
    // A region starting with a letter 'a'-'j' is stored as it is but
    // unscrambled when read: the comparison sees the difference.
    auto odd = main_record("00001234", 2, "b1234567890123456789");
    EXPECT_EQ(insert("00001234", odd, cmp_record(2), nsu), QX_EFAULT);
    EXPECT_EQ(count_traces("Comparacao de registros inseridos da Log principal falhou por estarem diferentes"), 1);
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    EXPECT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, ""), QX_OK);   // it stays written
}

TEST_F(LogFiles, DumpOfUsedIndexes)
{
    define("[LogFlex]\nHabilitaDumpIndicesUsados=1\n");
    auto m = main_record("00001234", 1);
    std::string nsu;
    for (int i = 0; i < 52; ++i) ASSERT_EQ(insert("00001234", m, {}, nsu), QX_OK);
    const std::string text = dir.read("log/indexes.log");
    EXPECT_NE(text.find("[LogFlex_052]"), std::string::npos);
    EXPECT_NE(text.find("DataVigenciaOffsetNsu=20260307"), std::string::npos);
    EXPECT_NE(text.find("OffsetNsu=51"), std::string::npos);
}

TEST_F(LogFiles, OldFormatHeaderIsFoundByTheProbeAndRewritten)
{
    // A general file of another generation: version 0 header of a 500K file
    // and one record of the company.
    std::string old(2 * kMain, '\0');
    std::memcpy(old.data(), "07/03/26", 8);
    std::memcpy(old.data() + 9, "0100", 4);
    std::memcpy(old.data() + 14, "###000000", 9);
    std::memcpy(old.data() + 24, "###", 3);
    auto first = main_record("00001234", 1);
    std::memcpy(old.data() + kMain, first.data(), kMain);
    dir.write("log/LOG_0307.dat", old);
    define("[Log]\nTipoLog=3\n");   // would create a company file, but the general one has the company

    auto m = main_record("00001234", 2);
    std::string nsu;
    ASSERT_EQ(insert("00001234", m, {}, nsu), QX_OK);
    EXPECT_EQ(nsu, "000002");
    const std::string raw = dir.read("log/LOG_0307.dat");
    const HeaderInfo h = parse_header(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), 120));
    EXPECT_EQ(h.state, HeaderState::valid);
    EXPECT_EQ(h.flags, kFlag500K);
    EXPECT_EQ(raw.substr(kMain, kMain), old.substr(kMain, kMain));
    EXPECT_FALSE(fs::exists(dir.file("log/empresas")));
}

TEST_F(LogFiles, SkipChronologicalFilesResumeAtTheTimeOfDayAndKeepEarlierRecordsReadable)
{
    define("[LogFlex]\nHabilitaModo500K=1\nHabilitaSkipCronico=1\n");
    clock.set_local(2026, 3, 7, 6, 0, 0);
    auto m1 = main_record("00001234", 1), m2 = main_record("00001234", 2);
    std::string n1, n2;
    ASSERT_EQ(insert("00001234", m1, cmp_record(1), n1), QX_OK);
    const int h = std::stoi(n1) >= 500000 ? 500000 : 0;
    EXPECT_EQ(std::stoi(n1), h + 125001);   // 06:00 is position 125000 of 500000

    // Four hours without inserts: the next NSU follows the clock.
    const std::string path = dir.file("log/empresas/00001234/LOG_0307.052");
    const timeval at_six[2] = {{clock.seconds(), 0}, {clock.seconds(), 0}};
    ASSERT_EQ(utimes(path.c_str(), at_six), 0);
    clock.set_local(2026, 3, 7, 10, 0, 0);
    ASSERT_EQ(insert("00001234", m2, cmp_record(2), n2), QX_OK);
    EXPECT_EQ(std::stoi(n2), h + 208334);   // 10:00 is position 208333

    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, n1, ""), QX_OK);
    EXPECT_EQ(rm, m1);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, n2, ""), QX_OK);
    EXPECT_EQ(rm, m2);
    char hole[8];
    std::snprintf(hole, sizeof hole, "%06d", h + 150000);   // skipped over: never issued
    EXPECT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, hole, ""), QX_EACCES);
}

TEST_F(LogFiles, FilesStayOpenAnHourForTodayAndThirtySecondsForOlderDays)
{
    define();
    auto m = main_record("00001234", 1);
    std::string nsu;
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_OK);
    const std::size_t open_today = def->files.idle_count();
    EXPECT_GE(open_today, 2u);   // main and complementary
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu, "0305"), QX_OK);
    EXPECT_GT(def->files.idle_count(), open_today);

    clock.advance(std::chrono::seconds(31));
    int fd = -1;
    ASSERT_EQ(def->files.acquire(dir.file("config/conflog.ini"), false, fd), QX_OK);   // sweeps expired ones
    def->files.release(dir.file("config/conflog.ini"), fd, 0);
    EXPECT_EQ(def->files.idle_count(), open_today + 1);
    clock.advance(std::chrono::minutes(60));
    ASSERT_EQ(def->files.acquire(dir.file("config/conflog.ini"), false, fd), QX_OK);
    EXPECT_EQ(def->files.idle_count(), 0u);
    ::close(fd);
}

TEST_F(LogFiles, ShortRecordReadsAsEilseq)
{
    define();
    auto m = main_record("00001234", 1);
    std::string nsu;
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_OK);
    fs::resize_file(dir.file("log/LOG_0307.dat"), 2 * kMain - 10);   // a torn last record
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    EXPECT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, ""), QX_EILSEQ);
    EXPECT_TRUE(std::all_of(rm.begin(), rm.end(), [](auto c) { return c == 0; }));
}

class LogSearchFiles : public LogFiles {
protected:
    void fill()
    {
        define();
        dir.write("config/00000001.cnf", "x");
        dir.write("config/00000002.cnf", "x");
        dir.write("config/00000003.cnf", "x");   // no records: skipped
        std::string nsu;
        for (int i = 1; i <= 3; ++i) {
            auto m = main_record("00000001", i);
            ASSERT_EQ(insert("00000001", m, cmp_record(i), nsu), QX_OK);
            auto n = main_record("00000002", 10 + i);
            if (i == 2) n[30] = 'N';   // no complementary record for this one
            ASSERT_EQ(insert("00000002", n, cmp_record(10 + i), nsu), QX_OK);
        }
    }
    static int tag(const std::vector<std::uint8_t>& m) { return std::stoi(std::string(m.begin() + 1, m.begin() + 8)); }
};

TEST_F(LogSearchFiles, ScanVisitsEveryRecordOnceNewestFirstAndRewrites)
{
    fill();
    std::vector<int> seen;
    std::vector<std::string> days;
    ASSERT_EQ(QX_LogVarreTudo(def.get(), 1,
                              [&](std::span<std::uint8_t> m, std::span<std::uint8_t> c, std::string_view mmdd) {
                                  const int t = tag({m.begin(), m.end()});
                                  seen.push_back(t);
                                  days.emplace_back(mmdd);
                                  if (t == 12) EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](auto b) { return b == 0; }));
                                  else EXPECT_EQ(std::vector<std::uint8_t>(c.begin(), c.end()), cmp_record(t));
                                  if (t == 2) {
                                      m[29] = 'R';
                                      return kScanRewrite;
                                  }
                                  return 0;
                              }),
              QX_OK);
    EXPECT_EQ(seen, (std::vector<int>{13, 3, 12, 2, 11, 1}));   // one general file, backward
    EXPECT_TRUE(std::all_of(days.begin(), days.end(), [](auto& d) { return d == "0307"; }));
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00000001", "", rm, rc, "070003", ""), QX_OK);
    EXPECT_EQ(tag(rm), 2);
    EXPECT_EQ(rm[29], 'R');
    EXPECT_EQ(rc, cmp_record(2));

    // Bit 0 stops the day after the first record.
    int calls = 0;
    ASSERT_EQ(QX_LogVarreTudo(def.get(), 0, [&](auto, auto, auto) { return ++calls, kScanStopDay; }), QX_OK);
    EXPECT_EQ(calls, 1);
}

// A scan reads and rewrites each file under one hold of its locks: while
// the callback has any record, no other writer can take the main or the
// complementary file, so nothing changes a record between its read and its
// rewrite. The rewrites keep their check values, and the files are free
// again once the scan is over.
TEST_F(LogSearchFiles, ScanHoldsEachFileLockedFromItsFirstReadToItsLastRewrite)
{
    fill();
    auto free_to_lock = [&](const char* rel) {
        const int fd = ::open(dir.file(rel).c_str(), O_RDWR);
        const bool free = fd >= 0 && qx::lock_first_byte(fd) == QX_OK;
        if (fd >= 0) ::close(fd);
        return free;
    };
    int calls = 0, held = 0;
    ASSERT_EQ(QX_LogVarreTudo(def.get(), 0,
                              [&](std::span<std::uint8_t> m, std::span<std::uint8_t>, std::string_view) {
                                  ++calls;
                                  if (!free_to_lock("log/LOG_0307.dat") && !free_to_lock("log/EXT_0307.052")) ++held;
                                  m[100] = 'S';
                                  return kScanRewrite;
                              }),
              QX_OK);
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(held, calls);
    EXPECT_TRUE(free_to_lock("log/LOG_0307.dat"));
    EXPECT_TRUE(free_to_lock("log/EXT_0307.052"));

    // Read again by a new process: every record rewritten, none failing its
    // check value, the complementary records as they were.
    define();
    std::vector<int> rewritten;
    std::uint64_t damaged = 99;
    ASSERT_EQ(QX_LogVarreTudo(
                  def.get(), 0,
                  [&](std::span<std::uint8_t> m, std::span<std::uint8_t> c, std::string_view) {
                      const int t = tag({m.begin(), m.end()});
                      if (m[100] == 'S') rewritten.push_back(t);
                      if (t != 12) EXPECT_EQ(std::vector<std::uint8_t>(c.begin(), c.end()), cmp_record(t));
                      return 0;
                  },
                  nullptr, &damaged),
              QX_OK);
    EXPECT_EQ(rewritten, (std::vector<int>{13, 3, 12, 2, 11, 1}));
    EXPECT_EQ(damaged, 0u);
}

TEST_F(LogSearchFiles, SearchFromAnNsuRunsForward)
{
    fill();
    LogSearchPtr s;
    std::vector<std::uint8_t> m(kMain), c(kCmp);
    ASSERT_EQ(QX_LogIniciaBusca(def.get(), s, "00000001", "", "", "070003", true, false), QX_OK);
    std::vector<int> seen;
    QxStatus st;
    while ((st = QX_LogLeBusca(s.get(), m, c)) == QX_OK) seen.push_back(tag(m));
    EXPECT_EQ(st, QX_FINISHED);
    EXPECT_EQ(seen, (std::vector<int>{2, 12, 3, 13}));
    ASSERT_EQ(QX_LogFinalizaBusca(s), QX_OK);

    ASSERT_EQ(QX_LogIniciaBusca(def.get(), s, "00000001", "", "", "070003", true, true), QX_OK);
    ASSERT_EQ(QX_LogLeBusca(s.get(), m, c), QX_OK);
    EXPECT_EQ(tag(m), 12);
    EXPECT_EQ(search_current_nsu(*s), "070004");
    EXPECT_EQ(QX_OK, QX_LogFinalizaBusca(s));

    EXPECT_EQ(QX_LogIniciaBusca(def.get(), s, "00000009", "", "", "", true, false), QX_ENOENT);
    EXPECT_EQ(QX_LogIniciaBusca(def.get(), s, "", "", "0301", "", true, false), QX_FINISHED);
}

TEST_F(LogFiles, EstablishmentMapAndReadByEstablishment)
{
    define();
    // Start-up registers the code left-aligned in 15 blanks; lookups use 15 digits.
    EXPECT_EQ(QX_SondaInsereEmpresaEstab(def.get(), "00001234", "1234           "), QX_OK);
    std::string company;
    ASSERT_EQ(QX_SondaObtemEmpresaViaEstab(def.get(), company, "000000000001234"), QX_OK);
    EXPECT_EQ(company, "00001234");
    EXPECT_EQ(QX_SondaInsereEmpresaEstab(def.get(), "00001234", "000000000001234"), QX_OK);   // same pair
    EXPECT_EQ(QX_SondaInsereEmpresaEstab(def.get(), "5678", "1234"), QX_EEXIST);
    ASSERT_EQ(QX_SondaObtemEmpresaViaEstab(def.get(), company, "1234"), QX_OK);
    EXPECT_EQ(company, "00005678");   // the new company replaced the old one
    EXPECT_EQ(QX_SondaInsereEmpresaEstab(def.get(), "", "1234"), QX_EINVAL);
    EXPECT_EQ(QX_SondaInsereEmpresaEstab(def.get(), "00001234", "   "), QX_EINVAL);
    EXPECT_EQ(QX_SondaObtemEmpresaViaEstab(def.get(), company, "999"), QX_ENOENT);
    EXPECT_EQ(company, "");

    auto m = main_record("00005678", 1);
    std::string nsu;
    ASSERT_EQ(insert("00005678", m, cmp_record(1), nsu), QX_OK);
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    ASSERT_EQ(QX_LogLeCacheViaEstab(def.get(), "000000000001234", rm, rc, nsu, ""), QX_OK);
    EXPECT_EQ(rm, m);
    EXPECT_EQ(QX_LogLeCacheViaEstab(def.get(), "77", rm, rc, nsu, ""), QX_ENOENT);
}

struct RecordingMirror : LogMirror {
    std::string group;
    std::vector<std::pair<bool, std::string>> seen;
    QxStatus group_of(int, std::string_view, std::string& g) override
    {
        g = group;
        return group.empty() ? QX_ENODATA : QX_OK;
    }
    QxStatus export_pair(const ExportOperation& op) override
    {
        seen.emplace_back(op.insert, op.nsu + "/" + op.company + "/" + op.date + "/" +
                                         std::to_string(op.complement.size()) + "/" + std::to_string(op.ranges.size()));
        return QX_EIO;   // ignored by the log
    }
};

TEST_F(LogFiles, MirrorGetsEveryInsertAndRewriteAndGivesTheGroup)
{
    define();
    auto mirror = std::make_shared<RecordingMirror>();
    mirror->group = "000042";
    def->mirror = mirror;
    auto m = main_record("00001234", 1);
    std::string nsu;
    ASSERT_EQ(insert("00001234", m, cmp_record(1), nsu), QX_OK);
    EXPECT_TRUE(fs::exists(dir.file("log/grupos/000042/LOG_0307.052")));
    EXPECT_TRUE(fs::exists(dir.file("log/grupos/000042/EXT_0307.052")));
    ASSERT_EQ(QX_LogGravaCache(def.get(), "00001234", "", m, cmp_record(1), nsu, "", 0), QX_OK);
    ASSERT_EQ(mirror->seen.size(), 2u);
    EXPECT_EQ(mirror->seen[0], std::make_pair(true, std::string("070001/00001234/20260307/42/1")));
    EXPECT_FALSE(mirror->seen[1].first);
}

}  // namespace
}  // namespace taq::nbibllog
