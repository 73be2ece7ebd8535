// The transaction log against files it cannot trust: cut, damaged or lying
// headers, indexes past the end, a lock that another process keeps, the
// complementary file's short header.
#include "nbibllog/log_test_fixture.h"
#include "qx_filelock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace taq::nbibllog {
namespace {

namespace fs = std::filesystem;
using namespace testing_records;

constexpr const char* kCompany = "00001234";

// Overwrites bytes of a file in place.
void patch(const std::string& path, std::size_t at, std::span<const std::uint8_t> bytes)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void patch(const std::string& path, std::size_t at, std::string_view text)
{
    patch(path, at, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool all_zero_bytes(const std::vector<std::uint8_t>& b)
{
    return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

std::tm march7()
{
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 7;
    return t;
}

class LogEdges : public LogDirTest {
protected:
    // Two records of the company in the day's general files: 070001, 070002.
    void two_records()
    {
        define();
        for (int tag = 1; tag <= 2; ++tag) {
            auto m = main_record(kCompany, tag);
            std::string nsu;
            ASSERT_EQ(insert(kCompany, m, cmp_record(tag), nsu), QX_OK);
        }
    }

public:
    std::string main_path() const { return dir.file("log/LOG_0307.dat"); }
    std::string cmp_path() const { return dir.file("log/EXT_0307.052"); }
};

TEST_F(LogEdges, DamagedFilesGiveStatusCodesAndStayUsable)
{
    struct Case {
        const char* what;
        std::function<void(const LogEdges&)> damage;
        const char* nsu;        // read after the damage, by a new process
        QxStatus read;          // its result
        bool record_intact;     // 070001 still reads back as it was written
        bool traced;            // "com cabecalho corrompido" given once
    };
    auto header_with_size = [](std::uint32_t size) {
        return [size](const LogEdges& t) {
            const auto h = build_header(0, 0, 0, size, march7());
            patch(t.main_path(), 0, h);
        };
    };
    const Case cases[] = {
        {"main file cut inside its header",
         [](const LogEdges& t) { fs::resize_file(t.main_path(), 60); }, "070001", QX_ENOENT, false, false},
        {"main file emptied", [](const LogEdges& t) { fs::resize_file(t.main_path(), 0); }, "070001", QX_ENOENT,
         false, false},
        {"main file torn inside its last record",
         [](const LogEdges& t) { fs::resize_file(t.main_path(), 3 * kMain - 20); }, "070002", QX_EILSEQ, true,
         false},
        {"header announcing a record size of 0", header_with_size(0), "070001", QX_OK, true, true},
        {"header announcing a record size above the limit", header_with_size(kMaxRecordSize + 1), "070001", QX_OK,
         true, true},
        {"header announcing records larger than the file", header_with_size(4096), "070001", QX_EACCES, false,
         false},
        {"header of an unknown type", [](const LogEdges& t) { patch(t.main_path(), header::kType, "9999"); },
         "070001", QX_OK, true, false},
        {"header with a date that does not parse",
         [](const LogEdges& t) { patch(t.main_path(), 0, "99/99/99"); }, "070001", QX_OK, true, true},
        {"header of version 7", [](const LogEdges& t) { patch(t.main_path(), header::kVersion, "\x07"); },
         "070001", QX_OK, true, true},
        {"complementary index past the end of its file (log without check values)",
         [](const LogEdges& t) {
             const std::uint8_t far[4] = {0xFF, 0xFF, 0xFF, 0x7F};
             patch(t.main_path(), 2 * kMain + 209, far);
             fs::remove(t.main_path() + ".chk");
             fs::remove(t.main_path() + ".nsu");   // whose mark names no check file
         },
         "070002", QX_EACCES, true, false},
        {"complementary index changed on disk",
         [](const LogEdges& t) {
             const std::uint8_t far[4] = {0xFF, 0xFF, 0xFF, 0x7F};
             patch(t.main_path(), 2 * kMain + 209, far);
         },
         "070002", QX_EINTEGRITY, true, false},
        {"complementary file cut to its header",
         [](const LogEdges& t) { fs::resize_file(t.cmp_path(), kCmp); }, "070001", QX_EACCES, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_log();
        two_records();
        traces.clear();
        c.damage(*this);
        define();   // a new process meets the damaged files
        std::vector<std::uint8_t> rm(kMain, 0xAA), rc(kCmp, 0xAA);
        const QxStatus s = QX_LogLeCache(def.get(), kCompany, "", rm, rc, c.nsu, "");
        EXPECT_EQ(s, c.read) << qx_status_name(s);
        if (s != QX_OK) {
            EXPECT_TRUE(all_zero_bytes(rm));
            EXPECT_TRUE(all_zero_bytes(rc));
        }
        if (c.record_intact) {
            EXPECT_TRUE(reads_back("070001", 1));
        }
        EXPECT_EQ(count_traces("com cabecalho corrompido"), c.traced ? 1 : 0);
    }
}

// What an insert does after each kind of damage, met by the process that
// was running (its files cached and open) or by a new one: it goes on with
// an NSU above every one handed out, or it refuses the file with an
// operator message until the operator sets the damaged files aside; then
// the day goes on in new files, still above every NSU handed out.
TEST_F(LogEdges, InsertsAfterDamageNeverHandOutAnNsuAgain)
{
    enum Outcome { goes_on, refused };
    struct Case {
        const char* what;
        std::function<void(const LogEdges&)> damage;
        Outcome running, restarted;
        // Part of the operator message given to the running and to the new
        // process, or nullptr for none.
        const char *message_running, *message_restarted;
    };
    auto header_with_size = [](std::uint32_t size) {
        return [size](const LogEdges& t) { patch(t.main_path(), 0, build_header(0, 0, 0, size, march7())); };
    };
    auto junk64 = [](std::string (LogEdges::*path)() const) {
        return [path](const LogEdges& t) { patch((t.*path)(), 0, std::string(64, 'j')); };
    };
    const std::string flipped(8, '\xA5');
    const Case cases[] = {
        {"main file deleted", [](const LogEdges& t) { fs::remove(t.main_path()); }, goes_on, goes_on,
         "sem registros, mas NSUs ate", "sem registros, mas NSUs ate"},
        {"main file emptied", [](const LogEdges& t) { fs::resize_file(t.main_path(), 0); }, goes_on, goes_on,
         "sem registros, mas NSUs ate", "sem registros, mas NSUs ate"},
        {"main file cut inside its header", [](const LogEdges& t) { fs::resize_file(t.main_path(), 60); },
         goes_on, goes_on, "sem registros, mas NSUs ate", "sem registros, mas NSUs ate"},
        {"main file cut in half at a record boundary",
         [](const LogEdges& t) { fs::resize_file(t.main_path(), 3 * kMain); }, refused, goes_on,
         "posicoes de registro, mas ja teve 4 (registros perdidos)", nullptr},
        // A partial last record is what a process killed inside its write
        // leaves: a new process that cannot tell from the mark that complete
        // records were lost discards it, with an alert, and goes on above
        // every NSU handed out; the running process knows they were.
        {"main file cut in half inside a record",
         [](const LogEdges& t) { fs::resize_file(t.main_path(), 5 * kMain / 2); }, refused, goes_on,
         "o ultimo registro esta incompleto", "o ultimo registro estava incompleto (gravacao interrompida)"},
        // A running process knows its files' layout and goes on; a new one
        // cannot read it and refuses the pair.
        {"main file's first 64 bytes junk", junk64(&LogEdges::main_path), goes_on, refused, nullptr,
         "o cabecalho nao pode ser lido e o arquivo tem registros"},
        {"8 bytes flipped in a main record", [f = flipped](const LogEdges& t) { patch(t.main_path(), kMain + 100, f); },
         goes_on, goes_on, nullptr, nullptr},
        {"header announcing records larger than the file", header_with_size(4096), goes_on, refused,
         nullptr, "o cabecalho aponta alem dos dados"},
        {"complementary file deleted", [](const LogEdges& t) { fs::remove(t.cmp_path()); }, goes_on, goes_on,
         "registros complementares ja gravados se perderam", "registros complementares ja gravados se perderam"},
        {"complementary file cut in half inside a record",
         [](const LogEdges& t) { fs::resize_file(t.cmp_path(), 5 * kCmp / 2); }, refused, refused,
         "o ultimo registro esta incompleto", "o ultimo registro esta incompleto"},
        {"complementary file cut at a record boundary",
         [](const LogEdges& t) { fs::resize_file(t.cmp_path(), 3 * kCmp); }, refused, refused,
         "(registros perdidos)", "(registros perdidos)"},
        {"complementary file's first 64 bytes junk", junk64(&LogEdges::cmp_path), goes_on, refused, nullptr,
         "nao pode ser lido e ele tem registros"},
        {"NSU mark deleted", [](const LogEdges& t) { fs::remove(t.main_path() + ".nsu"); }, goes_on, goes_on,
         nullptr, nullptr},
        {"NSU mark junk", [](const LogEdges& t) { patch(t.main_path() + ".nsu", 0, std::string(64, 'j')); }, goes_on,
         goes_on, nullptr, "Arquivo de marca de NSU"},
        {"8 bytes flipped in the NSU mark", [f = flipped](const LogEdges& t) { patch(t.main_path() + ".nsu", 10, f); },
         goes_on, goes_on, nullptr, "Arquivo de marca de NSU"},
        // The log folder lost or restored from an older backup: the files and
        // the mark beside them go together; the copy of the mark kept outside
        // the folder still knows how far the day went.
        {"main file, complementary file and NSU mark deleted together",
         [](const LogEdges& t) {
             fs::remove(t.main_path());
             fs::remove(t.cmp_path());
             fs::remove(t.main_path() + ".nsu");
         },
         goes_on, goes_on, "sem registros, mas NSUs ate", "segundo a copia da marca de NSU"},
        {"log folder restored from an older backup without its mark",
         [](const LogEdges& t) {
             fs::resize_file(t.main_path(), 3 * kMain);
             fs::resize_file(t.cmp_path(), 3 * kCmp);
             fs::remove(t.main_path() + ".nsu");
         },
         refused, goes_on, "(registros perdidos)", "podem ter sido emitidos nele (segundo a copia da marca de NSU"},
    };
    for (const Case& c : cases) {
        for (const bool restart : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (restart ? ", new process" : ", running process"));
            fresh_log();
            define();
            std::set<std::string> handed_out;
            for (int tag = 1; tag <= 4; ++tag) {
                auto m = main_record(kCompany, tag);
                std::string nsu;
                ASSERT_EQ(insert(kCompany, m, cmp_record(tag), nsu), QX_OK);
                handed_out.insert(nsu);
            }
            traces.clear();
            c.damage(*this);
            if (restart) define();
            const Outcome expected = restart ? c.restarted : c.running;

            auto m = main_record(kCompany, 9);
            std::string nsu;
            const QxStatus s = insert(kCompany, m, cmp_record(9), nsu);
            if (expected == refused) {
                EXPECT_EQ(s, QX_EINTEGRITY) << qx_status_name(s);
                EXPECT_EQ(count_traces("danificado"), 1);
                EXPECT_EQ(count_traces("Mova '" + main_path() + "' e '" + cmp_path() + "' para outra pasta"), 1);
                // Refused again, as long as the files stay.
                EXPECT_EQ(insert(kCompany, m, cmp_record(9), nsu), QX_EINTEGRITY);
                // The operator sets the damaged files aside.
                fs::create_directories(dir.file("aside"));
                fs::rename(main_path(), dir.file("aside/LOG_0307.dat"));
                if (fs::exists(cmp_path())) fs::rename(cmp_path(), dir.file("aside/EXT_0307.052"));
                ASSERT_EQ(insert(kCompany, m, cmp_record(9), nsu), QX_OK);
            } else {
                ASSERT_EQ(s, QX_OK) << qx_status_name(s);
            }
            if (const char* message = restart ? c.message_restarted : c.message_running) {
                EXPECT_EQ(count_traces(message), 1) << ::testing::PrintToString(traces);
            }
            EXPECT_EQ(handed_out.count(nsu), 0u) << nsu << " handed out again";
            EXPECT_GT(nsu, "070004");
            EXPECT_TRUE(reads_back(nsu, 9));
            // And the next one follows it.
            auto m2 = main_record(kCompany, 10);
            std::string next;
            ASSERT_EQ(insert(kCompany, m2, cmp_record(10), next), QX_OK);
            EXPECT_GT(next, nsu);
            EXPECT_TRUE(reads_back(next, 10));
        }
    }
}

// The copy follows the bound as the reservations ahead move it (written
// with the mark, flushed by the flusher thread): after many inserts the
// folder lost still continues above every NSU handed out.
TEST_F(LogEdges, TheCopyOfTheMarkFollowsTheReservationsAhead)
{
    define();
    std::string last;
    for (int tag = 1; tag <= 300; ++tag) {
        auto m = main_record(kCompany, tag);
        ASSERT_EQ(insert(kCompany, m, cmp_record(tag), last), QX_OK);
    }
    def->mark_flusher.wait_idle();
    fs::remove_all(dir.file("log"));
    define();
    traces.clear();
    auto m = main_record(kCompany, 301);
    std::string nsu;
    ASSERT_EQ(insert(kCompany, m, cmp_record(301), nsu), QX_OK);
    EXPECT_GT(nsu, last);
    EXPECT_EQ(count_traces("segundo a copia da marca de NSU"), 1) << ::testing::PrintToString(traces);
    EXPECT_TRUE(reads_back(nsu, 301));
}

// The copy of the mark names the date of its file: the file of the same
// name a year later starts from its first NSU.
TEST_F(LogEdges, TheCopyOfAMarkOfAnotherYearIsNotEvidence)
{
    two_records();
    ASSERT_TRUE(fs::exists(dir.file("log-nsu/LOG_0307.dat.nsu")));
    fs::remove_all(dir.file("log"));
    clock.set_local(2027, 3, 7, 10, 0, 0);
    define();
    traces.clear();
    auto m = main_record(kCompany, 3);
    std::string nsu;
    ASSERT_EQ(insert(kCompany, m, cmp_record(3), nsu), QX_OK);
    EXPECT_EQ(nsu, "070001");
    EXPECT_EQ(count_traces("copia da marca"), 0);
}

TEST_F(LogEdges, NsusThatDoNotNameARecordOfTheDayAreRefused)
{
    two_records();
    struct Case {
        const char* nsu;
        const char* date;
        QxStatus read, rewrite, update;
    } cases[] = {
        {"070003", "", QX_EACCES, QX_EACCES, QX_EACCES},    // the next free slot
        {"079999", "", QX_EACCES, QX_EACCES, QX_EACCES},    // far past the end
        {"070000", "", QX_EACCES, QX_EACCES, QX_EACCES},    // slot 0 is the header
        {"380001", "", QX_EACCES, QX_EACCES, QX_EACCES},    // second block of the day, not reached
        {"080001", "", QX_EACCES, QX_EACCES, QX_EACCES},    // prefix of another day
        {"07A001", "", QX_EINVAL, QX_EINVAL, QX_EINVAL},    // not an NSU
        {"0700", "", QX_EINVAL, QX_EINVAL, QX_EINVAL},
        // No file that day: a read finds nothing; a rewrite may create the
        // day's empty file but has no slot to write (nor has the update
        // that follows it).
        {"070001", "0308", QX_ENOENT, QX_EACCES, QX_EACCES},
        {"070002", "", QX_OK, QX_OK, QX_OK},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> rm(kMain), rc(kCmp);
        EXPECT_EQ(QX_LogLeCache(def.get(), kCompany, "", rm, rc, c.nsu, c.date), c.read) << c.nsu << " " << c.date;
        auto m = main_record(kCompany, 5);
        m[209] = 2;
        EXPECT_EQ(QX_LogGravaCache(def.get(), kCompany, "", m, cmp_record(5), c.nsu, c.date, 0), c.rewrite)
            << "rewrite " << c.nsu << " " << c.date;
        auto to_same = [&m](std::span<std::uint8_t> main, std::span<std::uint8_t> cmp) {
            std::copy(m.begin(), m.end(), main.begin());
            const auto c5 = cmp_record(5);
            std::copy(c5.begin(), c5.end(), cmp.begin());
            return true;
        };
        EXPECT_EQ(QX_LogAtualizaCache(def.get(), kCompany, "", rm, rc, c.nsu, c.date, 0, to_same), c.update)
            << "update " << c.nsu << " " << c.date;
    }
    // Only the accepted rewrite reached the files.
    EXPECT_TRUE(reads_back("070001", 1));
    EXPECT_TRUE(reads_back("070002", 5));
    EXPECT_EQ(dir.read("log/LOG_0307.dat").size(), 3 * kMain);
    EXPECT_EQ(dir.read("log/EXT_0307.052").size(), 3 * kCmp);
    EXPECT_LE(dir.read("log/LOG_0308.dat").size(), header::kSize);
}

TEST_F(LogEdges, TornLastRecordDoesNotHideTheRestOfTheDayFromSearchesAndScans)
{
    two_records();
    dir.write("config/" + std::string(kCompany) + ".cnf", "x");
    fs::resize_file(main_path(), 3 * kMain - 20);
    define();
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    LogSearchPtr s;
    ASSERT_EQ(QX_LogIniciaBusca(def.get(), s, kCompany, "", "", "", true, false), QX_OK);
    EXPECT_EQ(QX_LogLeBusca(s.get(), rm, rc), QX_EILSEQ);   // the torn one, reported
    ASSERT_EQ(QX_LogLeBusca(s.get(), rm, rc), QX_OK);       // then the one before it
    EXPECT_EQ(tag_of(rm), 1);
    EXPECT_EQ(QX_LogLeBusca(s.get(), rm, rc), QX_FINISHED);
    EXPECT_EQ(QX_OK, QX_LogFinalizaBusca(s));

    std::vector<int> seen;
    ASSERT_EQ(QX_LogVarreTudo(def.get(), 0,
                              [&](std::span<std::uint8_t> m, std::span<std::uint8_t>, std::string_view) {
                                  seen.push_back(tag_of(m));
                                  return 0;
                              }),
              QX_OK);
    EXPECT_EQ(seen, std::vector<int>{1});
}

TEST_F(LogEdges, LockHeldByAnotherProcessBeyondFifteenSecondsFailsTheInsertWithoutWriting)
{
    two_records();   // the pair is resolved and cached: only the insert waits
    const pid_t pid = hold_lock_in_child(main_path());
    ASSERT_GT(pid, 0);

    const auto main_before = dir.read("log/LOG_0307.dat");
    const auto cmp_before = dir.read("log/EXT_0307.052");
    auto m = main_record(kCompany, 3);
    std::string nsu;
    const auto t0 = std::chrono::steady_clock::now();
    const QxStatus s = insert(kCompany, m, cmp_record(3), nsu);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    end_child(pid);

    EXPECT_EQ(s, QX_EACCES) << qx_status_name(s);
    EXPECT_GE(waited, 14.0);
    EXPECT_LT(waited, 30.0);
    EXPECT_EQ(dir.read("log/LOG_0307.dat"), main_before);
    EXPECT_EQ(dir.read("log/EXT_0307.052"), cmp_before);
    // The holder is gone: the next insert takes the next NSU.
    ASSERT_EQ(insert(kCompany, m, cmp_record(3), nsu), QX_OK);
    EXPECT_EQ(nsu, "070003");
}

// A scan reads each file under its lock: a file another process keeps
// locked past the wait is left out, but said so (traced, and the scan's
// status), never passed over as if it held no records.
TEST_F(LogEdges, ScanOfAFileLockedBeyondTheWaitIsToldNotPassedOverInSilence)
{
    two_records();
    dir.write("config/" + std::string(kCompany) + ".cnf", "x");
    const pid_t pid = hold_lock_in_child(main_path());
    ASSERT_GT(pid, 0);
    int calls = 0;
    auto count = [&calls](std::span<std::uint8_t>, std::span<std::uint8_t>, std::string_view) { return ++calls, 0; };
    const QxStatus s = QX_LogVarreTudo(def.get(), 0, count);
    end_child(pid);
    EXPECT_EQ(s, QX_EACCES) << qx_status_name(s);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(count_traces("LOG_0307.dat' nao varrido"), 1);
    ASSERT_EQ(QX_LogVarreTudo(def.get(), 0, count), QX_OK);
    EXPECT_EQ(calls, 2);
}

TEST_F(LogEdges, ComplementaryFileShortHeaderTakesItsRecordSizeFromTheDefinition)
{
    // 42-byte records hold only the first 42 header bytes (no check value).
    // Below 120 bytes the header reads as empty and is left alone; from 120
    // bytes on it fails the check silently and is rewritten on every
    // exclusive binding. Records are never touched.
    struct Case {
        int records;
        bool rewritten;
    } cases[] = {{1, false}, {3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        fresh_log();
        define();
        for (int tag = 1; tag <= c.records; ++tag) {
            auto m = main_record(kCompany, tag);
            std::string nsu;
            ASSERT_EQ(insert(kCompany, m, cmp_record(tag), nsu), QX_OK);
        }
        const auto h = build_header(0, 0, 0, kCmp, march7());
        const auto cmp_file = read_bytes("log/EXT_0307.052");
        ASSERT_EQ(cmp_file.size(), (c.records + 1) * kCmp);
        EXPECT_TRUE(std::equal(h.begin(), h.begin() + kCmp, cmp_file.begin()));
        patch(cmp_path(), 0, "01/01/20");   // marks whether the header is written again
        traces.clear();

        define();   // a new process binds the pair
        auto m = main_record(kCompany, 50);
        std::string nsu;
        ASSERT_EQ(insert(kCompany, m, cmp_record(50), nsu), QX_OK);
        const auto after = read_bytes("log/EXT_0307.052");
        ASSERT_EQ(after.size(), (c.records + 2) * kCmp);   // the new record in the next 42-byte slot
        EXPECT_EQ(std::string(after.begin(), after.begin() + 8), c.rewritten ? "07/03/26" : "01/01/20");
        EXPECT_TRUE(std::equal(after.begin() + kCmp, after.begin() + (c.records + 1) * kCmp,
                               cmp_file.begin() + kCmp));
        for (int tag = 1; tag <= c.records; ++tag) {
            EXPECT_TRUE(reads_back("07000" + std::to_string(tag), tag));
        }
        EXPECT_TRUE(reads_back(nsu, 50));
        EXPECT_EQ(traces.size(), 0u);
    }
}

TEST_F(LogEdges, DamagedHeaderIsTracedOncePerResolutionAndRewrittenByTheFirstWriter)
{
    two_records();
    patch(main_path(), 45, "X");   // inside the bytes the check value covers
    const auto records_before = dir.read("log/LOG_0307.dat").substr(kMain);
    define();
    dir.write("config/" + std::string(kCompany) + ".cnf", "x");

    // A search reads without lock and must not write; it still sees the records.
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    LogSearchPtr s;
    ASSERT_EQ(QX_LogIniciaBusca(def.get(), s, kCompany, "", "", "", true, false), QX_OK);
    ASSERT_EQ(QX_LogLeBusca(s.get(), rm, rc), QX_OK);
    EXPECT_EQ(tag_of(rm), 2);
    EXPECT_EQ(QX_OK, QX_LogFinalizaBusca(s));
    EXPECT_EQ(count_traces("Arquivo 'log/LOG_0307.dat' com cabecalho corrompido"), 1);

    // The first exclusive caller of this process repairs the header.
    auto m = main_record(kCompany, 3);
    std::string nsu;
    ASSERT_EQ(insert(kCompany, m, cmp_record(3), nsu), QX_OK);
    EXPECT_EQ(nsu, "070017");   // above the step of NSUs the first process put on record
    const auto raw = read_bytes("log/LOG_0307.dat");
    EXPECT_EQ(parse_header(std::span(raw).first(header::kSize)).state, HeaderState::valid);
    EXPECT_EQ(dir.read("log/LOG_0307.dat").substr(kMain, 2 * kMain), records_before.substr(0, 2 * kMain));
    const int after_repair = count_traces("com cabecalho corrompido");
    EXPECT_LE(after_repair, 2);

    // Resolved once: further operations and other processes trace nothing.
    ASSERT_EQ(insert(kCompany, m, cmp_record(4), nsu), QX_OK);
    define();
    EXPECT_TRUE(reads_back("070001", 1));
    EXPECT_TRUE(reads_back("070002", 2));
    EXPECT_EQ(count_traces("com cabecalho corrompido"), after_repair);
}

TEST_F(LogEdges, FileDeletedWhileKeptOpenIsNotWrittenThroughTheOldDescriptor)
{
    two_records();   // both files now sit open in the cache
    fs::remove(main_path());
    auto m = main_record(kCompany, 3);
    std::string nsu;
    ASSERT_EQ(insert(kCompany, m, cmp_record(3), nsu), QX_OK);
    // A new file at the path, with its own header, holds the record; its
    // NSUs continue above the ones the lost file handed out.
    EXPECT_EQ(nsu, "070017");
    const auto raw = read_bytes("log/LOG_0307.dat");
    ASSERT_EQ(raw.size(), 18 * kMain);
    const HeaderInfo h = parse_header(std::span(raw).first(header::kSize));
    EXPECT_EQ(h.state, HeaderState::valid);
    EXPECT_EQ(h.index_base, 16u);
    EXPECT_TRUE(reads_back("070017", 3));
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    EXPECT_EQ(QX_LogLeCache(def.get(), kCompany, "", rm, rc, "070001", ""), QX_EACCES);
    EXPECT_EQ(count_traces("foi sobrescrito por um processo externo"), 1);
    EXPECT_EQ(count_traces("sem registros, mas NSUs ate 070016 ja foram emitidos"), 1);
}

// A FIFO put where one of the day's files should be is refused, never
// waited on (an open for reading would hold the module lock forever): the
// operations return, and nothing replaces the FIFO behind the operator's back.
TEST_F(LogEdges, AFifoInPlaceOfALogFileIsRefusedNotWaitedOn)
{
    struct Case {
        const char* what;
        std::string path;
        bool insert_fails;
    };
    two_records();
    const Case cases[] = {
        {"main file", main_path(), true},
        {"complementary file", cmp_path(), true},
        {"check file", main_path() + ".chk", true},
        {"NSU mark", main_path() + ".nsu", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string kept = c.path + ".kept";
        fs::rename(c.path, kept);
        ASSERT_EQ(::mkfifo(c.path.c_str(), 0444), 0);
        define();   // a new process: nothing kept open, nothing known of the files
        auto m = main_record(kCompany, 3);
        std::string nsu;
        EXPECT_EQ(insert(kCompany, m, cmp_record(3), nsu) != QX_OK, c.insert_fails);
        std::vector<std::uint8_t> rm(kMain), rc(kCmp);
        (void)QX_LogLeCache(def.get(), kCompany, "", rm, rc, "070001", "");
        EXPECT_TRUE(fs::is_fifo(c.path));
        fs::remove(c.path);
        fs::rename(kept, c.path);
    }
    define();
    EXPECT_TRUE(reads_back("070001", 1));
    EXPECT_TRUE(reads_back("070002", 2));
}

TEST_F(LogEdges, TrunkModeWithoutAGroupUsesTheGeneralFiles)
{
    struct NoGroup : LogMirror {
        int asked = 0;
        QxStatus group_of(int, std::string_view, std::string&) override
        {
            ++asked;
            return QX_ENODATA;
        }
        QxStatus export_pair(const ExportOperation&) override { return QX_OK; }
    };
    define("[LogFlex]\nHabilitaModoTronco=1\n");
    auto mirror = std::make_shared<NoGroup>();
    def->mirror = mirror;
    auto m = main_record(kCompany, 1);
    std::string nsu;
    ASSERT_EQ(insert(kCompany, m, cmp_record(1), nsu), QX_OK);
    EXPECT_GE(mirror->asked, 1);
    EXPECT_EQ(nsu, "070001");
    EXPECT_TRUE(fs::exists(main_path()));
    EXPECT_TRUE(fs::exists(cmp_path()));
    EXPECT_FALSE(fs::exists(dir.file("log/grupos")));
    const auto raw = read_bytes("log/LOG_0307.dat");
    EXPECT_EQ(parse_header(std::span(raw).first(header::kSize)).flags, 0u);
}

// The reservation the log puts on record in the audit file reads back as
// written (names with quotes and blanks included); any other audit text,
// cut or altered, reads as none.
TEST(LogReservationAudit, ReadsBackWhatWasWrittenAndNothingElse)
{
    const std::string text = reservation_audit_text("/taqel/./log/grupos/G 1/LOG_0307.052", "20260307", 140064);
    std::string file, date;
    std::uint64_t hard = 0;
    ASSERT_TRUE(read_reservation_audit_text(text, file, date, hard));
    EXPECT_EQ(file, "/taqel/./log/grupos/G 1/LOG_0307.052");
    EXPECT_EQ(date, "20260307");
    EXPECT_EQ(hard, 140064u);
    const std::string others[] = {
        "",
        "Versao 6.2.2.10 ativado corretamente...",
        text.substr(0, text.size() - 3) + "x64",
        text.substr(0, text.find(" de ")),
        "Marca de NSU 'LOG' de 2026: reservados ate o indice 5",
        "Marca de NSU 'LOG' de 20260307: reservados ate o indice 123456789012",
    };
    for (const std::string& t : others) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(read_reservation_audit_text(t, file, date, hard));
    }
}

}  // namespace
}  // namespace taq::nbibllog
