/*
 * Checks the status file from both ends. A sample status, with every module field set, one full
 * company and one company whose code holds awkward bytes, is written by format_status and read
 * back by parse_status. Damaged texts are fed to the reader, which must refuse each one and say
 * why. An older writer's text must still read. replace_file must leave either the new file or the
 * old one.
 */
#include "status/status_file.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace taq::status {
namespace {

// The values are distinct and nonzero, so a field read into the wrong member shows up. disk_free
// is above 32 bits, so a number narrowed on the way would not come back equal.
ModuleStatus sample()
{
    ModuleStatus s;
    s.pid = 31337;
    s.started = 1765600000;
    s.beat = 1765660800;
    s.host_up = false;
    s.host_since = 1765660700;
    s.host_answer = 1765660600;
    s.host_lost_cause = "undelivered";
    s.host_lost_company = "EMPRESA1";
    s.host_lost_nsu = "000123";
    s.host_undelivered = 40;
    s.host_unanswered = 3;
    s.host_waiting = 7;
    s.frames_waiting = 2;
    s.disk_free = 123456789012ULL;
    s.disk_min = 1073741824ULL;
    s.disk_low = true;
    s.module_version = "6.2.2.10";
    s.build = "0123456789ab";
    CompanyStatus c;
    c.code = "EMPRESA1";
    c.open = true;
    c.state = 1;
    c.open_since = 1765620001;
    c.tables = "1312202601";
    c.load_state = 1;
    // today[i] is 1000 + i, so each outcome has its own count. today[5] (kUnconfirmed) must read
    // back as 1005.
    for (std::size_t i = 0; i < kOutcomes; ++i) c.today[i] = 1000 + i;
    c.unconfirmed = 3;
    c.unconfirmed_oldest = 1765660670;
    c.reversals_owed = 13;
    c.reversals_oldest = 1765640000;
    c.reversals_abandoned = 2;
    c.host_answer = 1765660798;
    // since_start[i] is 2000 + i, so since_start[6] (kPending) reads back as 2006.
    for (std::size_t i = 0; i < kOutcomes; ++i) c.since_start[i] = 2000 + i;
    c.reversals_sent = 21;
    c.reversals_acknowledged = 17;
    c.reversals_given_up = 1;
    // Three answers of 90, 1500 and 120000 ms give count 3 and a sum of 90 + 1500 + 120000 =
    // 121590 ms. The refusal cases below cut this sum out of the text.
    for (const auto ms : {std::chrono::milliseconds(90), std::chrono::milliseconds(1500), std::chrono::milliseconds(120000)})
        c.answer_times.add(ms);
    s.companies.push_back(c);
    // Bytes a peer may put in a company code or a reason must come back as
    // they went, and must not end the line or the key.
    c = CompanyStatus{};
    // Seven bytes with an explicit length: '=', a newline, a backslash, a control byte and a byte
    // above 0x7E. The '=' may stay as it is, because the key ends at the first '='. The others
    // must be escaped.
    c.code = std::string("E=\nX\\\x01\xE9", 7);
    c.log_refusing = true;
    c.log_error = "QX_ENOSPC";
    s.companies.push_back(c);
    return s;
}

void expect_same(const ModuleStatus& a, const ModuleStatus& b)
{
    // Comparing the two formatted texts checks every written field at once. The lines after it
    // compare some members directly, so a writer and a reader that agree with each other still
    // have to match the sample.
    EXPECT_EQ(format_status(a), format_status(b));
    ASSERT_EQ(a.companies.size(), b.companies.size());
    for (std::size_t i = 0; i < a.companies.size(); ++i) EXPECT_EQ(a.companies[i].code, b.companies[i].code);
    EXPECT_EQ(a.disk_free, b.disk_free);
    EXPECT_EQ(a.host_up, b.host_up);
}

TEST(StatusFile, WhatIsWrittenIsReadBackWhole)
{
    const ModuleStatus s = sample();
    const std::string text = format_status(s);
    // One line per key: the odd company code took no line of its own.
    EXPECT_NE(std::string::npos, text.find("company=E=\\x0AX\\x5C\\x01\\xE9\n")) << text;
    ModuleStatus back;
    std::string why;
    ASSERT_TRUE(parse_status(text, back, why)) << why;
    expect_same(s, back);
    EXPECT_EQ(std::string("E=\nX\\\x01\xE9", 7), back.companies[1].code);
    EXPECT_TRUE(back.companies[1].log_refusing);
    EXPECT_EQ(1005u, back.companies[0].today[5]);
    EXPECT_EQ(2006u, back.companies[0].since_start[6]);
    EXPECT_EQ("0123456789ab", back.build);
    EXPECT_EQ(s.companies[0].answer_times.within, back.companies[0].answer_times.within);
    EXPECT_EQ(121590u, back.companies[0].answer_times.sum_ms);

    // A later writer's keys are skipped.
    std::string later = text;
    // find() points at the newline before the first company line. Adding 1 puts the unknown key at
    // the start of that line, so it sits among the module-wide keys.
    later.insert(later.find("\ncompany=") + 1, "queue_depth_new=5\n");
    ASSERT_TRUE(parse_status(later, back, why)) << why;
    expect_same(s, back);
}

TEST(StatusFile, WhatIsNotAWholeStatusIsRefused)
{
    const std::string good = format_status(sample());
    // Each case is the good text with one substring changed. The substrings come from what
    // sample() writes, so each case differs from a whole status in that one spot.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // "no end line" drops the 4 bytes of "end\n", while "last line not ended" drops only the final
    // newline. "a later version" is otherwise whole, but its version is one this reader does not
    // know.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() / 2)},
        {"no end line", good.substr(0, good.size() - 4)},
        {"last line not ended", good.substr(0, good.size() - 1)},
        {"text after the end", good + "beat=1\n"},
        {"another file", "[Gravacao]\nSincronizaDisco=1\nend\n"},
        {"a later version", replaced("taqvalmoro-status=1", "taqvalmoro-status=2")},
        {"a malformed number", replaced("beat=1765660800", "beat=17656x0800")},
        {"a negative count", replaced("approved=1000", "approved=-1")},
        {"a broken escape", replaced("\\x0A", "\\xZ")},
        {"a bad flag", replaced("disk_low=1", "disk_low=yes")},
        {"a line without a key", replaced("pid=31337", "=31337")},
        {"answer times without a sum", replaced("host_answer_ms=3 121590 ", "host_answer_ms=3 ")},
        {"answer times with a bad bucket", replaced(" 100:1 ", " 100-1 ")},
        {"a negative answer time", replaced("host_answer_ms=3 121590", "host_answer_ms=3 -5")},
    };
    // Every refusal must also give a reason, so a tool can tell the operator why the file was not
    // read.
    for (const auto& c : cases) {
        ModuleStatus out;
        std::string why;
        EXPECT_FALSE(parse_status(c.text, out, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

// A file of a module of before the counts since its start, the build and
// the answer times reads as it did: those are zero or empty. Answer times
// over other bounds than this reader's are skipped, not misread.
TEST(StatusFile, FilesOfOtherWritersRead)
{
    // A complete text with no since-start counts, no module_version or build, and no
    // host_answer_ms line. Every line it does have must still read.
    const std::string before = "taqvalmoro-status=1\npid=7\nstarted=100\nbeat=200\nstopped=0\nhost_link=up\n"
                               "host_link_since=0\nhost_answer=0\nhost_lost_cause=\nhost_lost_company=\nhost_lost_nsu=\n"
                               "host_undelivered=0\nhost_unanswered=0\nhost_waiting=1\nframes_waiting=0\ndisk_free=9\n"
                               "disk_min=0\ndisk_low=0\ncompany=EMPRESA1\nopen=1\nstate=1\nopen_since=150\ntables=T\n"
                               "load_state=1\napproved=4\ndenied=0\ntimeout=0\nundone=0\ncancelled=0\n"
                               "unconfirmed_today=0\npending=1\nunconfirmed=0\nunconfirmed_oldest=0\nreversals_owed=0\n"
                               "reversals_oldest=0\nreversals_abandoned=0\nhost_answer=190\nlog_refusing=0\nlog_error=\nend\n";
    ModuleStatus s;
    std::string why;
    ASSERT_TRUE(parse_status(before, s, why)) << why;
    ASSERT_EQ(1u, s.companies.size());
    EXPECT_EQ(4u, s.companies[0].today[static_cast<std::size_t>(DayOutcome::kApproved)]);
    EXPECT_EQ(Counts{}, s.companies[0].since_start);
    EXPECT_EQ(0u, s.companies[0].answer_times.count);
    EXPECT_TRUE(s.module_version.empty());

    std::string other = before;
    // Bounds of 50 and 200 ms are not this reader's, so the line is skipped. The count stays 0
    // instead of being put into the wrong buckets.
    other.insert(other.find("log_refusing="), "host_answer_ms=2 300 50:1 200:2\n");
    ASSERT_TRUE(parse_status(other, s, why)) << why;
    EXPECT_EQ(0u, s.companies[0].answer_times.count);
    // Skipping the line leaves the keys around it alone: the company's host_answer still reads as
    // 190.
    EXPECT_EQ(190, s.companies[0].host_answer);
}

TEST(StatusFile, ReplacingLeavesTheNewFileOrTheOldOneNeverAPart)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("status/taqvalmoro.status");
    std::string why;
    // The status folder does not exist yet in a fresh temporary directory, so this first call also
    // checks that replace_file creates it.
    ASSERT_TRUE(replace_file(path, "first\n", why)) << why;  // the folder is made
    ASSERT_TRUE(replace_file(path, "second\n", why)) << why;
    EXPECT_EQ("second\n", dir.read("status/taqvalmoro.status"));
    // After the rename no temporary file, path + ".tmp", is left beside the status file.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // A folder in the way of the file: the old file stays as it was.
    std::filesystem::create_directories(path + ".tmp/x");
    EXPECT_FALSE(replace_file(path, "third\n", why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ("second\n", dir.read("status/taqvalmoro.status"));
}

}  // namespace
}  // namespace taq::status
