// taqhost: plays the Valmoro host behind the switch's driver for network 52.
// It serves the driver's transmit queue (the module's frames towards the
// host), answers each request the way the host would, and writes the answers
// into the driver's receive queue of the module.
#include "host_wire.h"
#include "options.h"
#include "libcomdrivers/driver_frame.h"
#include "msgqueue/msgqueue.h"
#include "qx_status.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set to 1 by the SIGINT/SIGTERM handler and by the timer thread; every loop in this program polls
// it, so it is the one stop signal shared by the reading loop, the starter thread, Outbox retries
// and the timer.
volatile std::sig_atomic_t g_stop = 0;

void on_stop(int)
{
    g_stop = 1;
}

void usage()
{
    std::puts(
        "usage: taqhost [--base DIR] [--seconds N] [--quiet | --bits]\n"
        "               [--deny CODE] [--deny-opening CODE] [--no-receipt] [--silent]\n"
        "               [--silent-reversals] [--late SECONDS] [--announce-tables] [--tables FILE]\n"
        "               [--working-keys] [--received FILE]\n"
        "               [--scramble]\n"
        "               [--send-0600 NSU[,MMDD]] [--repeat-0600 N] [--establishment CODE]\n"
        "Plays the Valmoro host behind the switch's driver for the module of\n"
        "network 52. It serves the driver's transmit queue Taqel/Drivers/TX-1g\n"
        "(the module's frames towards the host) and answers through the module's\n"
        "receive queue Taqel/Drivers/RX-1g, waiting for the module when it is not\n"
        "up yet: 0800 -> 0810, 0200 -> 0210, 0100 -> 0110 (pre-authorization\n"
        "receipt), 0400 -> 0410, 0500 -> 0510, 0420 -> 0430. The confirmations\n"
        "0202 and 0402 are printed, not answered.\n"
        "\n"
        "  --base DIR           the switch's base directory (default: $TAQEL_DIR, else /Taqel)\n"
        "  --seconds N          stop after N seconds (default: run until SIGINT or SIGTERM)\n"
        "  --quiet              print nothing per message\n"
        "  --bits               also print every bit of each message and of its\n"
        "                       answer (card numbers masked, PIN block and chip data left out)\n"
        "  --deny CODE          answer 0100/0200/0400/0500 with response code CODE\n"
        "                       (2 characters) instead of 00\n"
        "  --deny-opening CODE  answer terminal openings (0800) with CODE instead of 00\n"
        "  --no-receipt         leave the receipt (bit 62) out of approvals\n"
        "  --silent             answer nothing\n"
        "  --silent-reversals   leave 0420 reversal advices unanswered\n"
        "  --late SECONDS       send every answer SECONDS after its request\n"
        "  --announce-tables    announce new tables (bit 71 = 00000001) in answers; with\n"
        "                       --tables, until the table set has been served once\n"
        "  --tables FILE        serve the table set of FILE (written by taqsample --table-set)\n"
        "                       to the module's load requests (0800 with bit 70 701/770),\n"
        "                       page by page (bits 62/63, page indicator in bit 81)\n"
        "  --working-keys       send two test working keys (a PIN key and a card-data key)\n"
        "                       in bit 62 of every opening answer\n"
        "  --scramble           first send a frame with flags 7F, which turns the\n"
        "                       module's frame scrambling on; answers then go\n"
        "                       scrambled with flags bit 7 (scrambled frames\n"
        "                       received are always unscrambled)\n"
        "  --send-0600 NSU[,MMDD]  ask the module about its transaction NSU of MMDD\n"
        "                       (default: today) and print the code of its 0610 and\n"
        "                       how long it took\n"
        "  --repeat-0600 N      with --send-0600: once the first 0610 came, ask N - 1\n"
        "                       more times, 500 ms apart, each waiting up to 3 s for\n"
        "                       its 0610 (\"no answer within 3000 ms\" otherwise)\n"
        "  --establishment CODE establishment of the 0600 (default: that of the\n"
        "                       last request seen, else 1234)\n"
        "  --received FILE      write one line per message received from the module,\n"
        "                       before it is answered, each line flushed:\n"
        "                       TYPE MMDD NSU TERMINAL HHMMSS ORIGINAL\n"
        "                       (bits 13, 11, 41, 12; ORIGINAL: the NSU of the\n"
        "                       transaction an 0420 or 0400 undoes, from bit 90;\n"
        "                       \"-\" for a bit the message does not carry)\n"
        "\n"
        "Exit code: 0 when stopped by SIGINT, SIGTERM or --seconds; 1 when the\n"
        "base directory cannot be entered or the transmit queue cannot be served\n"
        "(another host stand-in serves it); 2 when the command line is wrong.");
}

// Formats the current local time with fmt; the 16-byte buffer fits the "%m%d" (4 digits) and
// "%H%M%S" (6 digits) forms used here.
std::string now_text(const char* fmt)
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[16];
    std::strftime(b, sizeof b, fmt, &tm);
    return b;
}

// The module's receive queue, opened on first use and reopened after a
// write error. Shared by the reading loop, the late sender and the 0600.
class Outbox {
public:
    // The queue is not opened here; wait_open or the first write opens it, so an Outbox can exist
    // before the module is up.
    explicit Outbox(std::string name, bool scramble) : name_(std::move(name)), scramble_(scramble) {}
    ~Outbox() { QX_MsgQueueClose(&q_); }

    // Sends one frame; with scrambling on the message goes scrambled with
    // bit 7 in the flags. false when the queue could not be written.
    bool send(std::uint8_t flags, const std::string& header8, const std::string& message)
    {
        // Frame layout: one flags byte, the first 8 characters of header8, spaces up to
        // kMessageOffset, then the message; a shorter header is padded by the resize below.
        std::string out;
        out.reserve(taq::drvframe::kMessageOffset + message.size());
        out.push_back(static_cast<char>(scramble_ ? (flags | taq::drvframe::kScrambledBit) : flags));
        out += header8.substr(0, 8);
        out.resize(taq::drvframe::kMessageOffset, ' ');
        out += message;
        // Only the message part is scrambled; flags and header stay readable, just as the reading
        // loop unscrambles only from kMessageOffset.
        if (scramble_)
            taq::drvframe::scramble(reinterpret_cast<std::uint8_t*>(out.data()) + taq::drvframe::kMessageOffset,
                                    message.size());
        return write(out);
    }
    // The frame with flags 7F that turns the module's scrambling on; it
    // carries no message. From then on answers are scrambled.
    bool switch_scrambling_on()
    {
        // The whole header area is filled with '0' and only the flags byte is replaced, so the
        // frame is exactly kMessageOffset bytes long.
        std::string out(taq::drvframe::kMessageOffset, '0');
        out[0] = static_cast<char>(taq::drvframe::kScrambleOnFlags);
        return write(out);
    }
    // Waits until the module's receive queue can be opened.
    bool wait_open()
    {
        // Holds m_ while polling so a concurrent write cannot open or close q_ at the same time;
        // if q_ is already open it returns at once. It returns false only once g_stop is set.
        std::lock_guard<std::mutex> g(m_);
        while (!g_stop) {
            if (q_ != nullptr || QX_MsgQueueOpen(&q_, name_.c_str(), 0x41) == QX_OK) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    bool write(const std::string& frame)
    {
        std::lock_guard<std::mutex> g(m_);
        // Up to 20 attempts: a failed open costs 100 ms, so a queue that never opens gives up
        // after about 2 s; a failed write closes q_ so the next attempt reopens it. g_stop ends
        // the retries early.
        for (int attempt = 0; attempt < 20 && !g_stop; ++attempt) {
            if (q_ == nullptr && QX_MsgQueueOpen(&q_, name_.c_str(), 0x41) != QX_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (QX_MsgQueueWrite(q_, frame.data(), std::uint32_t(frame.size())) == QX_OK) return true;
            QX_MsgQueueClose(&q_);
        }
        return false;
    }

    std::string name_;
    bool scramble_;
    std::mutex m_;
    QX_MSGQUEUE q_ = nullptr;
};

// Answers held back by --late, sent in order when due.
class LateSender {
public:
    // The worker thread starts here and uses out_, so the Outbox must outlive this object; every
    // item waits the same delay_.
    LateSender(Outbox& out, int seconds) : out_(out), delay_(seconds)
    {
        thread_ = std::thread([this] { run(); });
    }
    // done_ is set under the lock before notifying so run cannot miss it; run then leaves its
    // loop, and answers not yet due are dropped, not sent.
    ~LateSender()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void add(std::string header, std::string message)
    {
        {
            std::lock_guard<std::mutex> g(m_);
            // Because delay_ is constant, items are appended in due order, so the front is always
            // the earliest one.
            due_.push_back({std::chrono::steady_clock::now() + delay_, std::move(header), std::move(message)});
        }
        cv_.notify_all();
    }

private:
    struct Item {
        std::chrono::steady_clock::time_point when;
        std::string header, message;
    };
    void run()
    {
        std::unique_lock<std::mutex> lk(m_);
        while (!done_) {
            // Nothing queued: sleep until add or the destructor notifies.
            if (due_.empty()) {
                cv_.wait(lk);
                continue;
            }
            // The predicate form returns true only when done_ became true; at the deadline it
            // returns false and the front is sent.
            if (cv_.wait_until(lk, due_.front().when, [this] { return done_; })) break;
            // Re-checks the deadline so an item is never sent before it is due.
            if (std::chrono::steady_clock::now() < due_.front().when) continue;
            Item it = std::move(due_.front());
            due_.pop_front();
            // The lock is released during send so add is not blocked while Outbox retries, which
            // can take about 2 s.
            lk.unlock();
            out_.send(0, it.header, it.message);
            lk.lock();
        }
    }
    Outbox& out_;
    std::chrono::seconds delay_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> due_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string base;
    // repeat_0600 of 1 means only the first 0600; late 0 sends answers at once; seconds 0 runs
    // until a signal.
    int seconds = 0, late = 0, repeat_0600 = 1;
    bool scramble = false, quiet = false, show_bits = false;
    std::string query_text, establishment, tables_file, received_file;
    taq::standin::HostBehaviour how;
    taq::standin::OptionReader opt(argc, argv);
    while (opt.next()) {
        const std::string& a = opt.arg();
        // A missing option value ends the program with exit code 2, so callers never see an empty
        // result.
        auto value = [&](const char* what) -> std::string {
            if (const char* v = opt.value()) return v;
            std::fprintf(stderr, "taqhost: %s needs a value (see taqhost --help)\n", what);
            std::exit(2);
        };
        // Used by --seconds and --late; both accept 0 to 86400, e.g. "--late 5" holds every answer
        // 5 s.
        auto number = [&](const char* what) {
            const std::string v = value(what);
            const std::optional<long> n = taq::standin::bounded_number(v, 0, 86400);
            if (!n) {
                std::fprintf(stderr, "taqhost: %s needs a number of seconds from 0 to 86400, not \"%s\"\n", what,
                             v.c_str());
                std::exit(2);
            }
            return int(*n);
        };
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--base") base = value("--base");
        else if (a == "--seconds") seconds = number("--seconds");
        else if (a == "--deny") {
            // Response codes must be exactly 2 characters, e.g. "51"; anything else is a
            // command-line error.
            how.sale_code = value("--deny");
            if (how.sale_code.size() != 2) {
                std::fprintf(stderr, "taqhost: --deny needs a 2-character response code, not \"%s\"\n",
                             how.sale_code.c_str());
                return 2;
            }
        } else if (a == "--deny-opening") {
            how.opening_code = value("--deny-opening");
            if (how.opening_code.size() != 2) {
                std::fprintf(stderr, "taqhost: --deny-opening needs a 2-character response code, not \"%s\"\n",
                             how.opening_code.c_str());
                return 2;
            }
        } else if (a == "--no-receipt") how.receipt = false;
        else if (a == "--silent") how.silent = true;
        else if (a == "--silent-reversals") how.silent_reversals = true;
        else if (a == "--late") late = number("--late");
        else if (a == "--announce-tables") how.announce_tables = true;
        else if (a == "--tables") tables_file = value("--tables");
        else if (a == "--scramble") scramble = true;
        else if (a == "--working-keys") how.working_keys = taq::standin::kSampleWorkingKeys;
        else if (a == "--send-0600") query_text = value("--send-0600");
        else if (a == "--repeat-0600") {
            const std::string v = value("--repeat-0600");
            const std::optional<long> n = taq::standin::bounded_number(v, 1, 10000);
            if (!n) {
                std::fprintf(stderr, "taqhost: --repeat-0600 needs a number from 1 to 10000, not \"%s\"\n", v.c_str());
                return 2;
            }
            repeat_0600 = int(*n);
        } else if (a == "--establishment") establishment = value("--establishment");
        else if (a == "--received") received_file = value("--received");
        else if (a == "--quiet") quiet = true;
        else if (a == "--bits") show_bits = true;
        else {
            std::fprintf(stderr, "taqhost: unknown argument %s (see taqhost --help)\n", a.c_str());
            return 2;
        }
    }
    std::optional<taq::standin::Query0600> query;
    if (!query_text.empty()) {
        // Today's MMDD is passed as the default for a query given only as NSU.
        query = taq::standin::parse_query_0600(query_text, now_text("%m%d"));
        if (!query) {
            std::fprintf(stderr, "taqhost: --send-0600 needs NSU (1-6 digits) and optionally ,MMDD, not \"%s\"\n",
                         query_text.c_str());
            return 2;
        }
    }
    std::optional<taq::standin::TablePager> pager;
    if (!tables_file.empty()) {
        taq::tableset::TableSet set;
        std::string why;
        if (taq::tableset::read_file(tables_file, set, why) != QX_OK) {
            std::fprintf(stderr, "taqhost: --tables %s: %s\n", tables_file.c_str(), why.c_str());
            return 2;
        }
        // The pager is emplaced before its address is taken; how.tables points into it, so pager
        // must live as long as how is used, which is the rest of main.
        pager.emplace(std::move(set));
        how.tables = &*pager;
    }
    // Opened before the base directory is entered: a relative name is the
    // caller's.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> received(nullptr, std::fclose);
    if (!received_file.empty()) {
        // "w" truncates an existing file, so each run starts an empty record.
        received.reset(std::fopen(received_file.c_str(), "w"));
        if (!received) {
            std::fprintf(stderr, "taqhost: cannot write %s (%s)\n", received_file.c_str(), std::strerror(errno));
            return 1;
        }
    }
    base = taq::standin::base_directory(base);
    // The queues are created and opened only after this, so their names are taken below the base
    // directory.
    if (::chdir(base.c_str()) != 0) {
        std::fprintf(stderr, "taqhost: cannot enter the base directory %s (%s); give an existing one with --base\n",
                     base.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string tx_name = taq::drvframe::tx_queue_name(52);
    const std::string rx_name = taq::drvframe::rx_queue_name(52);
    QX_MSGQUEUE tx = nullptr;
    // Creating the transmit queue makes this process the one serving it; QX_EADDRINUSE means
    // another process already does.
    int rc = QX_MsgQueueCreate(&tx, tx_name.c_str(), 0x41);
    if (rc == QX_EADDRINUSE) {
        std::fprintf(stderr,
                     "taqhost: %s is already served by another process (QX_EADDRINUSE): another taqhost, or a\n"
                     "taqswitch started with --show-host-frames, runs on %s; stop it and start taqhost again\n",
                     tx_name.c_str(), base.c_str());
        return 1;
    }
    if (rc != QX_OK) {
        std::fprintf(stderr, "taqhost: cannot create %s below %s (%s)\n", tx_name.c_str(), base.c_str(),
                     std::string(qx_status_name(rc)).c_str());
        return 1;
    }
    // Installed only after the queue exists; before that a signal ends the process with the
    // default action.
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    std::mutex out_lock;
    // Serialises printing between the reading loop and the starter thread and flushes each line;
    // --quiet suppresses every message printed through it.
    auto say = [&](const char* fmt, auto... args) {
        if (quiet) return;
        std::lock_guard<std::mutex> g(out_lock);
        std::printf(fmt, args...);
        std::fflush(stdout);
    };
    // A timer thread ends the blocked read when the time is up or a signal
    // came.
    std::thread timer([seconds, tx] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!g_stop && (seconds == 0 || std::chrono::steady_clock::now() < end))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_stop = 1;
        QX_MsgQueueShutdown(tx);
    });
    say("taqhost: serving %s, answering on %s\n", tx_name.c_str(), rx_name.c_str());

    // Declared before late_sender, so the LateSender that holds a reference to it is destroyed
    // first.
    Outbox outbox(rx_name, scramble);
    std::optional<LateSender> late_sender;
    if (late > 0) late_sender.emplace(outbox, late);
    // Shared by the reading loop and the starter's 0600s; each message takes ++host_nsu, so the
    // first NSU given out is 100001 and no two messages get the same one.
    std::atomic<unsigned> host_nsu{100000};
    std::atomic<bool> got_0610{false};
    std::atomic<unsigned> answers_0610{0};
    // When the last 0600 left, for the time its 0610 took.
    std::atomic<std::chrono::steady_clock::rep> query_sent{0};
    std::mutex estab_lock;
    // Replaced by bit 42 of each received message other than a 0610; read by the 0600 when
    // --establishment is not given.
    std::string last_establishment = "1234";

    // Scrambling and the 0600 need the module's receive queue: a helper
    // thread waits for it, then sends them.
    std::thread starter;
    if (scramble || query) {
        starter = std::thread([&] {
            // wait_open fails only after a stop, so nothing is sent then.
            if (!outbox.wait_open()) return;
            if (scramble) {
                outbox.switch_scrambling_on();
                say("host: %s\n", "scrambling on");
            }
            if (!query) return;
            auto ask = [&] {
                taq::standin::Query0600 q = *query;
                // --establishment wins; otherwise the establishment of the last request seen,
                // taken under estab_lock.
                if (!establishment.empty()) q.establishment = establishment;
                else {
                    std::lock_guard<std::mutex> g(estab_lock);
                    q.establishment = last_establishment;
                }
                // Stamped before the send, so the reported time includes the write itself.
                query_sent = std::chrono::steady_clock::now().time_since_epoch().count();
                outbox.send(0, "00000000", taq::standin::query_message(q, now_text("%m%d"), now_text("%H%M%S"), ++host_nsu));
                say("host: 0600 about NSU %s of %s sent\n", q.nsu.c_str(), q.mmdd.c_str());
            };
            // Waits up to 3 s for more than `seen` answers.
            auto answered = [&](unsigned seen) {
                // 300 polls of 10 ms give the 3 s limit; seen is compared with answers_0610 so
                // only answers counted after the snapshot qualify.
                for (int i = 0; i < 300 && !g_stop && answers_0610 <= seen; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return answers_0610 > seen;
            };
            // The module answers a 0600 only once its start-up is complete:
            // ask again every 3 s until the 0610 came.
            for (int attempt = 0; attempt < 5 && !g_stop && !got_0610; ++attempt) {
                ask();
                answered(0);
            }
            // Starts at 1 because the first answered query counts: --repeat-0600 3 sends two more
            // 0600s after the first 0610.
            for (int n = 1; n < repeat_0600 && !g_stop && got_0610; ++n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                // Snapshot taken before asking so an answer that arrived earlier is not mistaken
                // for this one.
                const unsigned seen = answers_0610;
                ask();
                if (!answered(seen) && !g_stop) say("host: 0600 about NSU %s: no answer within 3000 ms\n", query->nsu.c_str());
            }
        });
    }

    std::vector<std::uint8_t> frame(70000);
    while (!g_stop) {
        std::uint32_t n = 0;
        rc = QX_MsgQueueRead(tx, frame.data(), std::uint32_t(frame.size()), &n);
        if (rc == QX_ESHUTDOWN) break;
        if (rc == QX_NEGREQUEST) continue;  // the module announcing itself
        // Other read errors and frames shorter than the header are skipped and the loop reads
        // again.
        if (rc != QX_OK || n < taq::drvframe::kFrameHeaderSize) continue;
        const std::uint8_t flags = frame[0];
        // Bytes 1 to 8 of the frame; passed back unchanged with the answer.
        const std::string header(reinterpret_cast<const char*>(frame.data() + 1), 8);
        std::uint8_t* msg = frame.data() + taq::drvframe::kMessageOffset;
        const std::size_t len = n - taq::drvframe::kMessageOffset;
        // Unscrambled in place, whatever the --scramble option says.
        if (flags & taq::drvframe::kScrambledBit) taq::drvframe::unscramble(msg, len);
        taq::ReceivedFields fields;
        // The first 4 bytes are the message type; shorter messages get an empty type.
        const std::string type = len >= 4 ? std::string(reinterpret_cast<const char*>(msg), 4) : "";
        if (!taq::split_message(std::span<const std::uint8_t>(msg, len), fields)) {
            say("host: unreadable message of %zu bytes (flags %02x)\n", len, unsigned(flags));
            continue;
        }
        // The 0610 is excluded so the module's answer to a 0600 does not change the remembered
        // establishment.
        if (fields.has(42) && type != "0610") {
            std::lock_guard<std::mutex> g(estab_lock);
            last_establishment = std::string(fields.text(42));
        }
        // First 6 characters of bit 11, used only for printing.
        const std::string nsu(fields.text(11).substr(0, 6));
        if (received) {
            // Only digits and letters go into the line, so that a damaged
            // message cannot break its format.
            auto clean = [](std::string v) {
                for (char& c : v)
                    if (!std::isalnum(static_cast<unsigned char>(c))) c = '?';
                return v.empty() ? std::string("-") : v;
            };
            // Characters from..from+len of the bit, cleaned; a missing bit or one too short gives
            // "-". For an 0420 or 0400, word(90, 4, 6) takes characters 4 to 9 of bit 90 as
            // ORIGINAL.
            auto word = [&](int bit, std::size_t from, std::size_t len) {
                const std::string v = fields.has(bit) ? std::string(fields.text(bit)) : "";
                return clean(from < v.size() ? v.substr(from, len) : "");
            };
            const bool undoes = type == "0420" || type == "0400";
            std::fprintf(received.get(), "%s %s %s %s %s %s\n", clean(type).c_str(), word(13, 0, 4).c_str(),
                         word(11, 0, 6).c_str(), word(41, 0, 8).c_str(), word(12, 0, 6).c_str(),
                         undoes ? word(90, 4, 6).c_str() : "-");
            std::fflush(received.get());
        }
        // A 0610 is printed and counted, never answered; this wakes the starter's answered() wait.
        if (type == "0610") {
            const auto took = std::chrono::steady_clock::now() -
                              std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(query_sent.load()));
            say("host: 0610 NSU %s answer code %s in %lld ms\n", std::string(fields.text(125)).c_str(),
                std::string(fields.text(39)).c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            got_0610 = true;
            ++answers_0610;
            continue;
        }
        // An NSU is consumed even when answer_for returns no answer.
        const unsigned mine = ++host_nsu;
        auto answer = taq::standin::answer_for(type, fields, how, now_text("%m%d"), now_text("%H%M%S"), mine);
        if (!answer) {
            // Bit 7 of the received flags tells whether the request came scrambled.
            say("host: %s NSU %s%s (no answer)\n", type.c_str(), nsu.c_str(), flags & 0x80 ? " scrambled" : "");
            if (show_bits) say("%s", taq::standin::describe_fields(fields).c_str());
            continue;
        }
        say("host: %s NSU %s%s -> %.4s%s\n", type.c_str(), nsu.c_str(), flags & 0x80 ? " scrambled" : "",
            answer->c_str(), late > 0 ? " (late)" : "");
        if (show_bits) {
            taq::ReceivedFields out_fields;
            // The answer is split again only to print its fields.
            const std::span<const std::uint8_t> a(reinterpret_cast<const std::uint8_t*>(answer->data()), answer->size());
            const bool ok = taq::split_message(a, out_fields);
            say("%s  answer %.4s:\n%s", taq::standin::describe_fields(fields).c_str(), answer->c_str(),
                ok ? taq::standin::describe_fields(out_fields, !how.working_keys.empty() && out_fields.text(62) == how.working_keys)
                          .c_str()
                   : "  (unreadable)\n");
        }
        // With --late the answer is queued with the request's header; otherwise it is written at
        // once. Either way the flags are 0 and Outbox adds the scrambled bit.
        if (late_sender) late_sender->add(header, std::move(*answer));
        else outbox.send(0, header, *answer);
    }
    // The loop ends only after g_stop is set, so the timer thread finishes within about 100 ms.
    timer.join();
    if (starter.joinable()) starter.join();
    // Destroyed explicitly before outbox; answers not yet due are dropped.
    late_sender.reset();
    QX_MsgQueueClose(&tx);
    return 0;
}
