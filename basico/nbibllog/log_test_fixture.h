// Records and a definition of the module's shape for the transaction log
// tests that work on real files in a temporary base directory.
#pragma once

#include "nbibllog/nbibllog.h"
#include "qx_filelock.h"
#include "rot_arqs/trace.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace taq::nbibllog::testing_records {

constexpr std::size_t kMain = 214;
constexpr std::size_t kCmp = 42;

// Main record: tag in the terminal field, card digits in the scrambled
// region, network 52 at 140, company at 185, complementary index 0.
inline std::vector<std::uint8_t> main_record(std::string_view company, int tag,
                                             std::string_view card = "4111111111111111    ")
{
    std::vector<std::uint8_t> r(kMain, ' ');
    char t[16];
    std::snprintf(t, sizeof t, "T%07d", tag);
    std::memcpy(r.data(), t, 8);
    std::memcpy(r.data() + 57, card.data(), std::min<std::size_t>(card.size(), 20));
    r[140] = 52;
    std::memcpy(r.data() + 185, company.data(), std::min<std::size_t>(company.size(), 8));
    std::memset(r.data() + 209, 0, 5);
    return r;
}

inline std::vector<std::uint8_t> cmp_record(int tag)
{
    std::vector<std::uint8_t> r(kCmp);
    for (std::size_t k = 0; k < kCmp; ++k) r[k] = static_cast<std::uint8_t>(tag * 7 + static_cast<int>(k));
    return r;
}

// The tag a record of main_record carries.
inline int tag_of(std::span<const std::uint8_t> m)
{
    return std::atoi(std::string(m.begin() + 1, m.begin() + 8).c_str());
}

inline bool module_predicate(std::span<const std::uint8_t> main) { return main[30] != 'N'; }

inline QxStatus define_module_type(LogDefinition* d)
{
    return QX_LogDefineTipo(d, "dat", 214, "052", 42, 209, module_predicate, 52, 57, 20, 0, 0);
}

// A child process that holds the first-byte lock of path until it is
// killed; -1 when it could not be started or did not take the lock.
inline pid_t hold_lock_in_child(const std::string& path)
{
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0 || qx::lock_first_byte(fd) != QX_OK) _exit(1);
        (void)!::write(ready[1], "L", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool locked = pid > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (locked) return pid;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return -1;
}

inline void end_child(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A base directory of its own (the working directory while the test runs),
// a clock standing at 2026-03-07 10:00 local time and the traces collected.
class LogDirTest : public ::testing::Test {
protected:
    LogDirTest() : cd_(dir.path())
    {
        clock.set_local(2026, 3, 7, 10, 0, 0);
        TraceHandler h;
        h.callback = [this](const TraceMessage& m) {
            std::lock_guard lk(trace_m);
            traces.push_back(m.text);
            return 0;
        };
        TraceRegistry::instance().add(std::move(h));
    }
    ~LogDirTest() override { TraceRegistry::instance().reset(); }

    // A fresh definition (a new process, as far as the log knows).
    void define(std::string_view conflog = "")
    {
        dir.write("config/conflog.ini", conflog);
        def.reset();
        ASSERT_EQ(QX_LogInicializa(clock, def), QX_OK);
        ASSERT_EQ(define_module_type(def.get()), QX_OK);
    }

    QxStatus insert(LogDefinition* d, std::string_view company, std::vector<std::uint8_t>& main,
                    const std::vector<std::uint8_t>& cmp, std::string& nsu, std::string_view date = "")
    {
        char out[8] = {};
        LogOutput list[] = {{2, out}, {0, nullptr}};
        QxStatus s = QX_LogInsereCacheV(d, company, "", main, cmp, date, 0, list);
        nsu = out;
        return s;
    }
    QxStatus insert(std::string_view company, std::vector<std::uint8_t>& main, const std::vector<std::uint8_t>& cmp,
                    std::string& nsu, std::string_view date = "")
    {
        return insert(def.get(), company, main, cmp, nsu, date);
    }

    // Whether the pair of an NSU of company reads back as the record of tag
    // (its index field, set by the log, aside).
    ::testing::AssertionResult reads_back(std::string_view nsu, int tag, std::string_view company = "00001234")
    {
        std::vector<std::uint8_t> rm(kMain), rc(kCmp);
        const QxStatus s = QX_LogLeCache(def.get(), company, "", rm, rc, nsu, "");
        if (s != QX_OK) return ::testing::AssertionFailure() << nsu << ": " << qx_status_name(s);
        auto expect = main_record(company, tag);
        std::memcpy(expect.data() + 209, rm.data() + 209, 4);
        if (rm != expect) return ::testing::AssertionFailure() << nsu << ": main record differs";
        if (rc != cmp_record(tag)) return ::testing::AssertionFailure() << nsu << ": complementary record differs";
        return ::testing::AssertionSuccess();
    }

    // Starts the log afresh: the log folder and the copies of its NSU marks
    // kept beside it (without them a new log continues above the old NSUs).
    void fresh_log()
    {
        std::filesystem::remove_all(dir.file("log"));
        std::filesystem::remove_all(dir.file("log-nsu"));
    }

    int count_traces(std::string_view part)
    {
        std::lock_guard lk(trace_m);
        return static_cast<int>(std::count_if(traces.begin(), traces.end(),
                                              [&](const std::string& t) { return t.find(part) != std::string::npos; }));
    }

    // Record slots of a main file (after the header) that hold a record;
    // the others were skipped, never written.
    std::size_t records_in(std::string_view rel) const
    {
        const std::string s = dir.read(rel);
        std::size_t n = 0;
        for (std::size_t at = kMain; at + kMain <= s.size(); at += kMain)
            if (s.find_first_not_of('\0', at) < at + kMain) ++n;
        return n;
    }

    std::vector<std::uint8_t> read_bytes(std::string_view rel) const
    {
        const std::string s = dir.read(rel);
        return {s.begin(), s.end()};
    }

    testsupport::TempDir dir;
    testsupport::ScopedChdir cd_;
    qx::ManualClock clock;
    std::unique_ptr<LogDefinition> def;
    std::mutex trace_m;
    std::vector<std::string> traces;
};

}  // namespace taq::nbibllog::testing_records
