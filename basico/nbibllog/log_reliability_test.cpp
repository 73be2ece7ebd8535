// The transaction log under several processes at once and under processes
// killed in the middle of their inserts.
#include "nbibllog/log_test_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

namespace taq::nbibllog {
namespace {

using namespace testing_records;

// Inserts per process in the concurrency test; TAQ_LOG_STRESS_COUNT lowers
// or raises it (the default takes well under a minute with sanitizers).
int stress_count()
{
    const char* v = std::getenv("TAQ_LOG_STRESS_COUNT");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 10000;
}

// What a child reports after each successful insert. A report is far below
// PIPE_BUF, so a writer killed mid-stream never leaves half of one.
struct Report {
    std::int32_t tag;
    char nsu[6];
};
static_assert(sizeof(Report) <= PIPE_BUF);

void write_all(int fd, const void* p, std::size_t n)
{
    const auto* b = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = ::write(fd, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) _exit(3);
        b += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads one report; false at the end of the pipe.
bool read_report(int fd, Report& r)
{
    auto* b = reinterpret_cast<char*>(&r);
    std::size_t got = 0;
    while (got < sizeof r) {
        const ssize_t n = ::read(fd, b + got, sizeof r - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

class LogReliability : public LogDirTest {
protected:
    // Runs in a forked child: its own definition over the same files, count
    // inserts (count < 0: until killed), each success reported on fd.
    [[noreturn]] void child_inserts(int start_fd, int report_fd, int first_tag, int count)
    {
        std::unique_ptr<LogDefinition> d;
        if (QX_LogInicializa(clock, d) != QX_OK || define_module_type(d.get()) != QX_OK) _exit(2);
        if (start_fd >= 0) {
            char go;
            (void)!::read(start_fd, &go, 1);   // returns when the parent closes its end
        }
        for (int i = 0; count < 0 || i < count; ++i) {
            const int tag = first_tag + i;
            auto m = main_record("00001234", tag);
            std::string nsu;
            if (insert(d.get(), "00001234", m, cmp_record(tag), nsu) != QX_OK || nsu.size() != 6) _exit(1);
            Report r{tag, {}};
            std::memcpy(r.nsu, nsu.data(), 6);
            write_all(report_fd, &r, sizeof r);
        }
        _exit(0);
    }

    // Reads back every reported pair with a definition of this process.
    void expect_all_intact(const std::map<std::string, int>& by_nsu)
    {
        std::vector<std::uint8_t> rm(kMain), rc(kCmp);
        std::set<std::uint32_t> cmp_indexes;
        int bad = 0;
        for (const auto& [nsu, tag] : by_nsu) {
            const QxStatus s = QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, "");
            auto expect = main_record("00001234", tag);
            std::memcpy(expect.data() + 209, rm.data() + 209, 4);   // given by the log
            const std::uint32_t ci = rm[209] | (rm[210] << 8) | (rm[211] << 16) | (static_cast<std::uint32_t>(rm[212]) << 24);
            if (s != QX_OK || rm != expect || rc != cmp_record(tag) || !cmp_indexes.insert(ci).second) {
                if (++bad <= 5) {
                    ADD_FAILURE() << "NSU " << nsu << " tag " << tag << ": " << qx_status_name(s) << " main "
                                  << (rm == expect ? "ok" : "differs") << " complement "
                                  << (rc == cmp_record(tag) ? "ok" : "differs") << " index " << ci;
                }
            }
        }
        EXPECT_EQ(bad, 0);
    }

    void expect_headers_sound()
    {
        const auto main = read_bytes("log/LOG_0307.dat");
        ASSERT_GE(main.size(), header::kSize);
        const HeaderInfo h = parse_header(std::span(main).first(header::kSize));
        EXPECT_EQ(h.state, HeaderState::valid);
        EXPECT_EQ(h.flags, 0u);
        EXPECT_EQ(h.record_size, kMain);
        // The complementary header is the first 42 bytes of the same header.
        const auto cmp = read_bytes("log/EXT_0307.052");
        ASSERT_GE(cmp.size(), kCmp);
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = 2;
        t.tm_mday = 7;
        const auto expect = build_header(0, 0, 0, kCmp, t);
        EXPECT_TRUE(std::equal(cmp.begin(), cmp.begin() + kCmp, expect.begin()));
        EXPECT_EQ(count_traces("corrompido"), 0);
        EXPECT_EQ(count_traces("Erro ao manipular"), 0);
    }
};

TEST_F(LogReliability, FourProcessesInsertingAtOnceGetDistinctNsusAndEveryRecordReadsBack)
{
    dir.write("config/conflog.ini", "");
    const int each = stress_count();
    constexpr int kProcesses = 4;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int k = 0; k < kProcesses; ++k) {
        const std::string out = dir.file("reports" + std::to_string(k));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) _exit(4);
            child_inserts(go[0], fd, k * each, each);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    const auto started = std::chrono::steady_clock::now();
    ::close(go[1]);   // all children start together
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d processes x %d inserts: %.1f s\n", kProcesses, each, secs);

    std::map<std::string, int> by_nsu;
    std::set<int> tags;
    for (int k = 0; k < kProcesses; ++k) {
        const int fd = ::open(dir.file("reports" + std::to_string(k)).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        Report r{};
        while (read_report(fd, r)) {
            EXPECT_TRUE(by_nsu.emplace(std::string(r.nsu, 6), r.tag).second) << "NSU given twice: "
                                                                              << std::string(r.nsu, 6);
            tags.insert(r.tag);
        }
        ::close(fd);
    }
    EXPECT_EQ(by_nsu.size(), static_cast<std::size_t>(kProcesses * each));
    EXPECT_EQ(tags.size(), static_cast<std::size_t>(kProcesses * each));

    define();   // a process that did not take part
    expect_headers_sound();
    expect_all_intact(by_nsu);
    // Slots only grow and none was given twice; each process that joined
    // started above the NSUs already put on record, leaving fewer than a
    // step of them unused.
    EXPECT_EQ(records_in("log/LOG_0307.dat"), static_cast<std::size_t>(kProcesses * each));
    EXPECT_LE(dir.read("log/LOG_0307.dat").size(), (kProcesses * each + 1 + kProcesses * (kNsuSoftStep - 1)) * kMain);
    EXPECT_EQ(dir.read("log/EXT_0307.052").size(), (kProcesses * each + 1) * kCmp);
}

TEST_F(LogReliability, ProcessKilledWhileInsertingLeavesSoundFilesAndEveryAcknowledgedRecord)
{
    dir.write("config/conflog.ini", "");
    std::mt19937 rng(2026);
    std::map<std::string, int> by_nsu;
    for (int round = 0; round < 4; ++round) {
        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipefd[0]);
            child_inserts(-1, pipefd[1], round * 100000, -1);
        }
        ::close(pipefd[1]);
        const int before_kill = 50 + static_cast<int>(rng() % 400);
        Report r{};
        int seen = 0;
        while (seen < before_kill && read_report(pipefd[0], r)) {
            EXPECT_TRUE(by_nsu.emplace(std::string(r.nsu, 6), r.tag).second);
            ++seen;
        }
        ASSERT_EQ(seen, before_kill) << "the child stopped by itself";
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // Reports written before the kill still count.
        while (read_report(pipefd[0], r)) {
            EXPECT_TRUE(by_nsu.emplace(std::string(r.nsu, 6), r.tag).second);
        }
        ::close(pipefd[0]);
    }

    define();
    expect_headers_sound();
    expect_all_intact(by_nsu);
    // The next insert follows the last slot any child took.
    auto m = main_record("00001234", 999999);
    std::string nsu;
    ASSERT_EQ(insert("00001234", m, cmp_record(999999), nsu), QX_OK);
    EXPECT_GT(nsu, by_nsu.rbegin()->first);
    std::vector<std::uint8_t> rm(kMain), rc(kCmp);
    ASSERT_EQ(QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, ""), QX_OK);
    EXPECT_EQ(rm, m);
    EXPECT_EQ(rc, cmp_record(999999));
}

// A file the system refuses to write is named, with the system's reason, to
// the operator once per file and reason; a write it takes again lets the
// next refusal be told again.
TEST_F(LogDirTest, AFileTheSystemRefusesIsToldOncePerCauseWithItsName)
{
    define();
    std::filesystem::create_directories(dir.file("log/LOG_0307.dat"));   // where the day's file goes
    const std::string told =
        "Log recusa gravacao no arquivo '" + dir.file("log/LOG_0307.dat") + "': " + std::strerror(EISDIR) + ".";
    std::string nsu;
    for (int tag = 1; tag <= 3; ++tag) {
        auto m = main_record("00001234", tag);
        EXPECT_NE(insert("00001234", m, cmp_record(tag), nsu), QX_OK);
    }
    EXPECT_EQ(count_traces(told), 1);
    EXPECT_EQ(count_traces("Log recusa gravacao"), 1);

    std::filesystem::remove(dir.file("log/LOG_0307.dat"));
    auto ok = main_record("00001234", 4);
    ASSERT_EQ(insert("00001234", ok, cmp_record(4), nsu), QX_OK);
    std::filesystem::remove(dir.file("log/LOG_0307.dat"));
    std::filesystem::create_directories(dir.file("log/LOG_0307.dat"));
    auto again = main_record("00001234", 5);
    EXPECT_NE(insert("00001234", again, cmp_record(5), nsu), QX_OK);
    EXPECT_EQ(count_traces(told), 2);
}

}  // namespace
}  // namespace taq::nbibllog
