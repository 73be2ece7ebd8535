// Check values beside the log: a record whose bytes changed on disk is
// reported and never used as if intact, while a rewrite cut short, records
// without a check value and a lost or foreign check file are read as before.
#include "nbibllog/log_internal.h"
#include "nbibllog/log_test_fixture.h"
#include "qx_bytes.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace taq::nbibllog {
namespace {

namespace fs = std::filesystem;
using namespace testing_records;

constexpr const char* kCompany = "00001234";
constexpr std::size_t kEntry = 32;

bool all_zero_bytes(const std::vector<std::uint8_t>& b)
{
    return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

class LogChecks : public LogDirTest {
public:
    using LogDirTest::dir;
    using LogDirTest::insert;
    using LogDirTest::fresh_log;
    std::string main_path() const { return dir.file("log/LOG_0307.dat"); }
    std::string cmp_path() const { return dir.file("log/EXT_0307.052"); }
    std::string chk_path() const { return dir.file("log/LOG_0307.dat.chk"); }

    // Records 070001 .. 07000n of the company, each with its complementary
    // record (slot k of both files holds the record of tag k).
    void records(int n)
    {
        define();
        for (int tag = 1; tag <= n; ++tag) {
            auto m = main_record(kCompany, tag);
            std::string nsu;
            ASSERT_EQ(insert(kCompany, m, cmp_record(tag), nsu), QX_OK);
        }
    }

    // The pair of an NSU as the log gives it.
    QxStatus read(std::string_view nsu, std::vector<std::uint8_t>& rm, std::vector<std::uint8_t>& rc)
    {
        rm.assign(kMain, 0xAA);
        rc.assign(kCmp, 0xAA);
        return QX_LogLeCache(def.get(), kCompany, "", rm, rc, nsu, "");
    }
    // Whether the NSU reads back as the record of tag (main and complementary).
    ::testing::AssertionResult reads_as(std::string_view nsu, int tag)
    {
        std::vector<std::uint8_t> rm, rc;
        const QxStatus s = read(nsu, rm, rc);
        if (s != QX_OK) return ::testing::AssertionFailure() << nsu << ": " << qx_status_name(s);
        if (tag_of(rm) != tag) return ::testing::AssertionFailure() << nsu << ": main record of tag " << tag_of(rm);
        if (rc != cmp_record(tag)) return ::testing::AssertionFailure() << nsu << ": other complementary record";
        return ::testing::AssertionSuccess();
    }

    // Rewrites the pair of an NSU with the records of tag.
    void rewrite(std::string_view nsu, int tag)
    {
        std::vector<std::uint8_t> rm, rc;
        ASSERT_EQ(read(nsu, rm, rc), QX_OK);
        auto m = main_record(kCompany, tag);
        std::memcpy(m.data() + 209, rm.data() + 209, 4);   // its complementary slot
        ASSERT_EQ(QX_LogGravaCache(def.get(), kCompany, "", m, cmp_record(tag), nsu, "", 0), QX_OK);
    }

    std::string bytes(const std::string& path, std::size_t at, std::size_t n) const
    {
        return dir.read(fs::relative(path, dir.path()).string()).substr(at, n);
    }
    static void put(const std::string& path, std::size_t at, const std::string& b)
    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
    // The first 8 bytes of SHA-256 of the slot index (le64) and the stored
    // bytes: the check values of check files "TQCHK001" and "TQCHK002".
    static std::uint64_t sha8(std::uint64_t index, const std::string& stored)
    {
        std::uint8_t in[8], digest[32];
        qx::put_le64(in, index);
        mbedtls_sha256_context c;
        mbedtls_sha256_init(&c);
        (void)mbedtls_sha256_starts_ret(&c, 0);
        (void)mbedtls_sha256_update_ret(&c, in, sizeof in);
        (void)mbedtls_sha256_update_ret(&c, reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
        (void)mbedtls_sha256_finish_ret(&c, digest);
        mbedtls_sha256_free(&c);
        const std::uint64_t v = qx::get_le64(digest);
        return v == 0 ? 1 : v;
    }
    static std::string le64(std::uint64_t v)
    {
        std::string b(8, '\0');
        qx::put_le64(reinterpret_cast<std::uint8_t*>(b.data()), v);
        return b;
    }
    // The check file of records 070001-070003 as a version that kept SHA-256
    // values wrote it: header magic, entries of SHA-256 values.
    void as_sha256_check_file(const char* magic)
    {
        std::string chk = dir.read("log/LOG_0307.dat.chk");
        chk.replace(0, 8, magic);
        for (std::uint64_t k = 1; k <= 3 && (k + 1) * kEntry <= chk.size(); ++k)
            chk.replace(k * kEntry, kEntry,
                        le64(sha8(k, bytes(main_path(), k * kMain, kMain))) + le64(0) +
                            le64(sha8(k, bytes(cmp_path(), k * kCmp, kCmp))) + le64(0));
        dir.write("log/LOG_0307.dat.chk", chk);
    }
    static void flip(const std::string& path, std::size_t at, std::size_t n = 8)
    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        for (std::size_t k = 0; k < n; ++k) {
            f.seekg(static_cast<std::streamoff>(at + k));
            const int c = f.get();
            f.seekp(static_cast<std::streamoff>(at + k));
            f.put(static_cast<char>(~c));
        }
    }
};

// Each row changes the files of records 070001-070003 (written, and for
// some rows rewritten, by this process) and reads them back in a new
// process: the damaged NSU fails with QX_EINTEGRITY, its buffers zeroed,
// traced on every read but told to the operator once; the others read as
// written.
TEST_F(LogChecks, ChangedBytesAreReportedAndAcceptedVersionsRead)
{
    struct Case {
        const char* what;
        std::function<void(LogChecks&)> change;
        const char* damaged_nsu;    // nullptr: every record reads back
        const char* damaged_file;   // the file named in the message
        int tag_of_070001;          // what 070001 reads as when sound
    };
    const Case cases[] = {
        {"8 bytes flipped in a main record", [](LogChecks& t) { flip(t.main_path(), kMain + 100); }, "070001",
         "LOG_0307.dat", 1},
        {"a byte of the scrambled card field flipped", [](LogChecks& t) { flip(t.main_path(), kMain + 60, 1); },
         "070001", "LOG_0307.dat", 1},
        {"a byte flipped in a complementary record", [](LogChecks& t) { flip(t.cmp_path(), 2 * kCmp + 5, 1); },
         "070002", "EXT_0307.052", 1},
        {"a main record copied over the next slot",
         [](LogChecks& t) { put(t.main_path(), 3 * kMain, t.bytes(t.main_path(), 2 * kMain, kMain)); }, "070003",
         "LOG_0307.dat", 1},
        {"a complementary record copied over another",
         [](LogChecks& t) { put(t.cmp_path(), 1 * kCmp, t.bytes(t.cmp_path(), 2 * kCmp, kCmp)); }, "070001",
         "EXT_0307.052", 1},
        {"rewrite cut short: the old records with the new check values",
         [](LogChecks& t) {
             const std::string old_main = t.bytes(t.main_path(), kMain, kMain);
             const std::string old_cmp = t.bytes(t.cmp_path(), kCmp, kCmp);
             t.rewrite("070001", 7);
             t.put(t.main_path(), kMain, old_main);
             t.put(t.cmp_path(), kCmp, old_cmp);
         },
         nullptr, nullptr, 1},
        {"rewrite done: the new records", [](LogChecks& t) { t.rewrite("070001", 7); }, nullptr, nullptr, 7},
        {"a version older than the previous one",
         [](LogChecks& t) {
             const std::string first = t.bytes(t.main_path(), kMain, kMain);
             t.rewrite("070001", 7);
             t.rewrite("070001", 8);
             t.put(t.main_path(), kMain, first);
         },
         "070001", "LOG_0307.dat", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_log();
        records(3);
        c.change(*this);
        traces.clear();
        define();   // a new process reads what is on disk
        for (int tag = 1; tag <= 3; ++tag) {
            const std::string nsu = "07000" + std::to_string(tag);
            if (c.damaged_nsu && nsu == c.damaged_nsu) {
                std::vector<std::uint8_t> rm, rc;
                for (int again = 0; again < 2; ++again) EXPECT_EQ(read(nsu, rm, rc), QX_EINTEGRITY);
                EXPECT_TRUE(all_zero_bytes(rm));
                EXPECT_TRUE(all_zero_bytes(rc));
                EXPECT_EQ(count_traces("Registro " + nsu + " do arquivo '" + dir.file("log/") + c.damaged_file +
                                       "' nao confere com seu valor de verificacao"),
                          2);
                EXPECT_EQ(count_traces("seus bytes mudaram no disco"), 1) << "told once";
            } else {
                EXPECT_TRUE(reads_as(nsu, tag == 1 ? c.tag_of_070001 : tag));
            }
        }
        if (!c.damaged_nsu) EXPECT_EQ(count_traces("verificacao"), 0);
    }
}

// A damaged record is never handed to an update, a rewrite through a
// search or a scan's callback; searches and scans pass over it and count it,
// and a search asked for it returns it as QX_EINTEGRITY with its NSU.
TEST_F(LogChecks, UpdatesSearchesAndScansNeverUseADamagedRecord)
{
    records(3);
    flip(main_path(), 2 * kMain + 100);   // 070002
    define();
    std::vector<std::uint8_t> rm(kMain, 0xAA), rc(kCmp, 0xAA);
    bool called = false;
    EXPECT_EQ(QX_LogAtualizaCache(def.get(), kCompany, "", rm, rc, "070002", "", 0,
                                  [&](std::span<std::uint8_t>, std::span<std::uint8_t>) { return called = true; }),
              QX_EINTEGRITY);
    EXPECT_FALSE(called);
    EXPECT_TRUE(all_zero_bytes(rm));
    EXPECT_TRUE(all_zero_bytes(rc));

    // Passed over: the search goes on to the records after it.
    LogSearchPtr s;
    ASSERT_EQ(QX_LogIniciaBusca(def.get(), s, kCompany, "", "", "", false, false), QX_OK);
    std::vector<int> seen;
    while (QX_LogLeBusca(s.get(), rm, rc) == QX_OK) seen.push_back(tag_of(rm));
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
    EXPECT_EQ(search_damaged_count(*s), 1u);

    // Returned when asked for, with its NSU; it cannot be rewritten.
    ASSERT_EQ(QX_LogIniciaBusca(def.get(), s, kCompany, "", "", "", false, false), QX_OK);
    search_return_damaged(*s, true);
    ASSERT_EQ(QX_LogLeBusca(s.get(), rm, rc), QX_OK);
    rm.assign(kMain, 0xAA);
    EXPECT_EQ(QX_LogLeBusca(s.get(), rm, rc), QX_EINTEGRITY);
    EXPECT_EQ(search_current_nsu(*s), "070002");
    EXPECT_TRUE(all_zero_bytes(rm));
    EXPECT_EQ(QX_LogGravaBusca(s.get(), main_record(kCompany, 9), cmp_record(9), 0), QX_EINVAL);
    ASSERT_EQ(QX_LogLeBusca(s.get(), rm, rc), QX_OK);
    EXPECT_EQ(tag_of(rm), 3);
    EXPECT_EQ(QX_LogLeBusca(s.get(), rm, rc), QX_FINISHED);

    // The scan: the callback never sees it, the caller gets the count.
    dir.write("config/00001234.cnf", "x");
    std::vector<int> scanned;
    std::uint64_t damaged = 99;
    ASSERT_EQ(QX_LogVarreTudo(
                  def.get(), 0,
                  [&](std::span<std::uint8_t> m, std::span<std::uint8_t>, std::string_view) {
                      scanned.push_back(tag_of(m));
                      return kScanRewrite;   // every record it sees is rewritten as it is
                  },
                  nullptr, &damaged),
              QX_OK);
    EXPECT_EQ(scanned, (std::vector<int>{3, 1}));
    EXPECT_EQ(damaged, 1u);
    EXPECT_EQ(QX_LogLeCache(def.get(), kCompany, "", rm, rc, "070002", ""), QX_EINTEGRITY) << "left as it was";
    EXPECT_TRUE(reads_as("070001", 1));
    EXPECT_TRUE(reads_as("070003", 3));
}

// A log started with its check file keeps check values for every record:
// a record whose value is gone (its entry zeroed, the check file cut,
// emptied or deleted) is damage, never read as a record from before check
// values. The operator hears it once per file, whatever the number of
// records; the check file goes on under the same identity, so records
// written from then on are checked and the lost ones stay damaged.
TEST_F(LogChecks, ACheckedLogWithoutItsCheckValuesIsDamaged)
{
    struct Case {
        const char* what;
        std::function<void(LogChecks&)> change;
        std::vector<const char*> damaged;   // the NSUs that lost their values
        const char* told;                   // the operator's message
    };
    const Case cases[] = {
        {"an entry zeroed", [](LogChecks& t) { t.put(t.chk_path(), kEntry, std::string(kEntry, '\0')); },
         {"070001"}, "sem valor de verificacao"},
        {"cut after the header", [](LogChecks& t) { fs::resize_file(t.chk_path(), kEntry); },
         {"070001", "070002", "070003"}, "sem valor de verificacao"},
        {"cut inside the last entry", [](LogChecks& t) { fs::resize_file(t.chk_path(), 3 * kEntry + 5); },
         {"070003"}, "sem valor de verificacao"},
        {"cut inside the header", [](LogChecks& t) { fs::resize_file(t.chk_path(), 12); },
         {"070001", "070002", "070003"}, "cortado"},
        {"emptied", [](LogChecks& t) { fs::resize_file(t.chk_path(), 0); }, {"070001", "070002", "070003"},
         "ausente"},
        {"deleted", [](LogChecks& t) { fs::remove(t.chk_path()); }, {"070001", "070002", "070003"}, "ausente"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_log();
        records(3);
        c.change(*this);
        traces.clear();
        for (int round = 0; round < 2; ++round) {
            define();   // a new process, twice: the loss is kept on disk
            for (int tag = 1; tag <= 3; ++tag) {
                const std::string nsu = "07000" + std::to_string(tag);
                const bool lost = std::find_if(c.damaged.begin(), c.damaged.end(), [&](const char* d) {
                                      return nsu == d;
                                  }) != c.damaged.end();
                std::vector<std::uint8_t> rm, rc;
                if (lost) {
                    EXPECT_EQ(read(nsu, rm, rc), QX_EINTEGRITY) << nsu;
                    EXPECT_TRUE(all_zero_bytes(rm));
                } else {
                    EXPECT_TRUE(reads_as(nsu, tag));
                }
            }
            // A search (no lock) and the operator's count agree.
            LogSearchPtr s;
            ASSERT_EQ(QX_LogIniciaBusca(def.get(), s, kCompany, "", "", "", false, false), QX_OK);
            std::vector<std::uint8_t> rm(kMain), rc(kCmp);
            while (QX_LogLeBusca(s.get(), rm, rc) == QX_OK) {
            }
            EXPECT_EQ(search_damaged_count(*s), c.damaged.size());
        }
        // Each process tells the operator once, whatever the number of
        // records: what happened to the check file, or the records without
        // their values.
        EXPECT_GE(count_traces(c.told), 1);
        EXPECT_LE(count_traces("ALERTA: Arquivo de verificacao") + count_traces("Registros do arquivo '"), 2)
            << "once per file and process";
        EXPECT_EQ(count_traces("nao confere com seu valor de verificacao"), 0);
        // New records are checked.
        auto m = main_record(kCompany, 4);
        std::string nsu;
        ASSERT_EQ(insert(kCompany, m, cmp_record(4), nsu), QX_OK);
        EXPECT_TRUE(reads_as(nsu, 4));
        std::uint64_t index = 0;
        ASSERT_EQ(index_for_nsu(0, nsu, 0, 7, index), QX_OK);
        flip(main_path(), index * kMain + 100);
        define();
        std::vector<std::uint8_t> rm, rc;
        EXPECT_EQ(read(nsu, rm, rc), QX_EINTEGRITY);
    }
}

// A log written before check files had an identity (its NSU mark names no
// check file): records without a value read as before.
TEST_F(LogChecks, ALogFromBeforeCheckIdentitiesReadsRecordsWithoutValues)
{
    records(3);
    // The files as the earlier version wrote them: the check file's header
    // carries the main file's creation date, the mark has no check fields.
    as_sha256_check_file("TQCHK001");
    std::string chk = dir.read("log/LOG_0307.dat.chk");
    chk.replace(8, 8, dir.read("log/LOG_0307.dat").substr(0, 8));
    chk.resize(2 * kEntry);   // 070002 and 070003 have no value
    dir.write("log/LOG_0307.dat.chk", chk);
    std::string mark = dir.read("log/LOG_0307.dat.nsu").substr(0, 48);
    mark.replace(0, 8, "TQNSU001");
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : mark) h = (h ^ c) * 0x100000001b3ull;
    for (int k = 0; k < 8; ++k) mark.push_back(static_cast<char>((h >> (8 * k)) & 0xFF));
    dir.write("log/LOG_0307.dat.nsu", mark);
    flip(main_path(), 2 * kMain + 100, 1);   // unseen: no value to compare
    traces.clear();
    define();
    std::vector<std::uint8_t> rm, rc;
    EXPECT_TRUE(reads_as("070001", 1));
    EXPECT_EQ(read("070002", rm, rc), QX_OK);
    EXPECT_TRUE(reads_as("070003", 3));
    EXPECT_EQ(count_traces("verificacao"), 0);
}

// A check file that is damaged or made for another log holds no value to
// trust: the records are read unchecked (as logs written before check files
// existed), the operator is told once, and the check file starts anew under
// a new identity, so the records written from then on are checked.
TEST_F(LogChecks, ForeignCheckFileIsToldOnceAndStartedAnew)
{
    struct Case {
        const char* what;
        std::function<void(LogChecks&)> change;
        const char* told;
    };
    const Case cases[] = {
        {"header flipped", [](LogChecks& t) { flip(t.chk_path(), 10, 1); }, "danificado ou de outro arquivo de log"},
        {"junk over the header",
         [](LogChecks& t) { put(t.chk_path(), 0, std::string(kEntry, 'J')); },
         "danificado ou de outro arquivo de log"},
        {"the check file of another log of the same day",
         [](LogChecks& t) {
             // Another log of the same day and flags, the same records: only
             // its check file is kept in place of this log's.
             std::map<std::string, std::string> mine;
             for (const char* f : {"log/LOG_0307.dat", "log/EXT_0307.052", "log/LOG_0307.dat.nsu"})
                 mine[f] = t.dir.read(f);
             t.fresh_log();
             t.records(2);
             for (const auto& [f, b] : mine) t.dir.write(f, b);
         },
         "danificado ou de outro arquivo de log"},
        {"the check file of another day's log",
         [](LogChecks& t) {
             auto m = main_record(kCompany, 5);
             std::string nsu;
             ASSERT_EQ(t.insert(kCompany, m, cmp_record(5), nsu, "0306"), QX_OK);
             fs::copy_file(t.dir.file("log/LOG_0306.dat.chk"), t.chk_path(), fs::copy_options::overwrite_existing);
         },
         "danificado ou de outro arquivo de log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_log();
        records(2);
        flip(main_path(), kMain + 100);   // unseen once the check values are gone
        c.change(*this);
        traces.clear();
        define();
        std::vector<std::uint8_t> rm, rc;
        EXPECT_EQ(read("070001", rm, rc), QX_OK);
        EXPECT_TRUE(reads_as("070002", 2));
        EXPECT_EQ(count_traces(std::string("Arquivo de verificacao '") + chk_path() + "' " + c.told), 1);
        EXPECT_EQ(count_traces("os registros de '" + main_path() + "' gravados ate agora sao lidos sem verificacao"),
                  1);
        // Started anew: a record written now is checked.
        rewrite("070002", 6);
        flip(main_path(), 2 * kMain + 100);
        define();
        EXPECT_EQ(read("070002", rm, rc), QX_EINTEGRITY);
        EXPECT_EQ(count_traces("Arquivo de verificacao"), 1) << "told once";
    }
}

// A check file that cannot be opened: nothing is written whose check value
// could not be kept (it would read as damaged later), and the records whose
// values it holds are neither used unchecked nor called damaged: their reads
// fail with the cause. The operator is told once for the file and cause.
TEST_F(LogChecks, ACheckFileThatCannotBeOpenedRefusesWritesAndReads)
{
    records(1);
    fs::copy_file(chk_path(), dir.file("chk.kept"));
    fs::remove(chk_path());
    fs::create_directory(chk_path());   // no file can be opened there
    define();
    const auto size_before = fs::file_size(main_path());
    std::vector<std::uint8_t> rm, rc;
    const QxStatus read_status = read("070001", rm, rc);
    EXPECT_NE(read_status, QX_OK);
    EXPECT_NE(read_status, QX_EINTEGRITY);
    auto m = main_record(kCompany, 2);
    std::string nsu;
    EXPECT_NE(insert(kCompany, m, cmp_record(2), nsu), QX_OK);
    EXPECT_NE(QX_LogGravaCache(def.get(), kCompany, "", main_record(kCompany, 3), cmp_record(3), "070001", "", 0),
              QX_OK);
    EXPECT_EQ(fs::file_size(main_path()), size_before);
    fs::remove(chk_path());
    fs::copy_file(dir.file("chk.kept"), chk_path());
    EXPECT_TRUE(reads_as("070001", 1)) << "left as it was";
    EXPECT_GE(count_traces("Nao foi possivel gravar o arquivo de verificacao '" + chk_path() +
                           "' (QX_"),
              1);
    EXPECT_EQ(count_traces("gravacoes no log recusadas"), 1) << "told once for the file and cause";
}

// A brand-new day gets its check file without a word; a main file that the
// log starts again above lost records starts its check file again too (the
// check values of the lost records go with them).
TEST_F(LogChecks, NewAndRestartedMainFilesStartTheirCheckFiles)
{
    records(2);
    EXPECT_EQ(count_traces("verificacao"), 0);
    EXPECT_EQ(fs::file_size(chk_path()), 3 * kEntry);
    EXPECT_EQ(bytes(chk_path(), 0, 8), "TQCHK003");

    fs::remove(main_path());
    fs::remove(cmp_path());
    define();
    auto m = main_record(kCompany, 3);
    std::string nsu;
    ASSERT_EQ(insert(kCompany, m, cmp_record(3), nsu), QX_OK);
    EXPECT_GT(nsu, "070002");
    std::uint64_t index = 0;
    ASSERT_EQ(index_for_nsu(0, nsu, 0, 7, index), QX_OK);
    const std::string chk = dir.read("log/LOG_0307.dat.chk");
    ASSERT_EQ(chk.size(), (index + 1) * kEntry);
    EXPECT_EQ(chk.find_first_not_of('\0', kEntry), index * kEntry) << "only the new record's entry";
    EXPECT_EQ(count_traces("Arquivo de verificacao"), 0);
    EXPECT_TRUE(reads_as(nsu, 3));
}

// Check files written with SHA-256 values ("TQCHK002") keep being read and
// written with them: their records read back, a changed byte is still found,
// and records added to such a file get values of its kind.
TEST_F(LogChecks, CheckFilesOfSha256ValuesKeepTheirKind)
{
    records(3);
    ASSERT_EQ(bytes(chk_path(), 0, 8), "TQCHK003");
    as_sha256_check_file("TQCHK002");
    define();
    EXPECT_TRUE(reads_as("070001", 1));
    EXPECT_TRUE(reads_as("070003", 3));
    rewrite("070001", 9);
    EXPECT_TRUE(reads_as("070001", 9));
    auto m = main_record(kCompany, 4);
    std::string nsu;
    ASSERT_EQ(insert(kCompany, m, cmp_record(4), nsu), QX_OK);
    std::uint64_t index = 0;
    ASSERT_EQ(index_for_nsu(0, nsu, 0, 7, index), QX_OK);
    EXPECT_EQ(bytes(chk_path(), 0, 8), "TQCHK002");
    EXPECT_EQ(bytes(chk_path(), index * kEntry, 8), le64(sha8(index, bytes(main_path(), index * kMain, kMain))));
    EXPECT_EQ(count_traces("verificacao"), 0);

    flip(main_path(), 2 * kMain + 100, 1);
    define();
    std::vector<std::uint8_t> rm, rc;
    EXPECT_EQ(read("070002", rm, rc), QX_EINTEGRITY);
    EXPECT_TRUE(reads_as("070001", 9));
    EXPECT_TRUE(reads_as(nsu, 4));
}

// Whatever the kind, a check value changes with any byte of the record
// changed (to any other value), with two of its 8-byte words exchanged, and
// with its slot.
TEST(CheckValue, ChangesWithAnyByteTheWordOrderAndTheSlot)
{
    std::vector<std::uint8_t> rec(kMain);
    for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (const auto kind : {detail::CheckKind::crc32c, detail::CheckKind::sha256}) {
        SCOPED_TRACE(kind == detail::CheckKind::crc32c ? "crc32c" : "sha256");
        const std::uint64_t v = detail::check_value(kind, 5, rec);
        EXPECT_NE(detail::check_value(kind, 6, rec), v);
        for (std::size_t at = 0; at < rec.size(); ++at)
            for (const std::uint8_t x : {0x01, 0x10, 0x80, 0x5A, 0xFF}) {
                auto changed = rec;
                changed[at] ^= x;
                ASSERT_NE(detail::check_value(kind, 5, changed), v) << "byte " << at << " ^ " << int{x};
            }
        auto swapped = rec;
        std::swap_ranges(swapped.begin() + 16, swapped.begin() + 24, swapped.begin() + 96);
        EXPECT_NE(detail::check_value(kind, 5, swapped), v);
        EXPECT_NE(detail::check_value(kind, 5, std::span(rec).first(kMain - 1)), v);
    }
}

}  // namespace
}  // namespace taq::nbibllog
