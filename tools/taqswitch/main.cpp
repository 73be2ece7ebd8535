// taqswitch: plays the switch's PDV side of the module's queues on one
// machine. It serves the PDV reply queue, sends one PDV request into the
// module's request queue and prints the reply. It also runs scenario files
// (requests with expected replies) and load runs. The driver's queues belong
// to the host stand-in; only with --show-host-frames does taqswitch serve
// the transmit queue itself and print the frames the module sends there.
#include "options.h"
#include "switch_side.h"

#include "interpdv/pdv_queues.h"
#include "msgqueue/msgqueue.h"
#include "qx_status.h"
#include "core/pdv_record.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

void usage()
{
    std::puts(
        "usage: taqswitch [--base DIR] [--seconds N] [--show-host-frames] [--type N] [--subtype N]\n"
        "                 [--terminal CODE] [--company CODE] [FIELD...]\n"
        "       taqswitch [--base DIR] [--seconds N] --scenario FILE\n"
        "       taqswitch [--base DIR] [--seconds N] --load N [--terminals T] [--rate R]\n"
        "                 [--company CODE] [--confirm] [--undo-every K] [--told FILE] [FIELD...]\n"
        "Plays the switch's side of the PDV queues of the module of network 52:\n"
        "serves the reply queue Taqel/queues/pdvrd.1g, sends one PDV request into\n"
        "the module's request queue Taqel/queues/pdvwr.1g (waiting up to N seconds\n"
        "for it to appear) and prints the reply that comes back within N seconds.\n"
        "FIELDs are the request's fields, in order (each is sent followed by NUL).\n"
        "\n"
        "  --base DIR           the switch's base directory (default: $TAQEL_DIR, else /Taqel)\n"
        "  --seconds N          how long to wait for the module and for each reply (default 5)\n"
        "  --type N             request type (default 1)\n"
        "  --subtype N          request subtype (default 1: terminal opening; 56: a sale)\n"
        "  --terminal CODE      terminal code, at most 8 characters (default TERM0001)\n"
        "  --company CODE       company code, at most 8 characters (default EMPRESA1)\n"
        "  --show-host-frames   also serve the driver's transmit queue Taqel/Drivers/TX-1g\n"
        "                       and print the type of each frame the module sends towards\n"
        "                       the host; only when no host stand-in (taqhost) runs, as\n"
        "                       the queue has one server\n"
        "Exit code: 0 when a reply arrived, 2 when none did, 1 on other errors\n"
        "(base directory, queues).\n"
        "\n"
        "--scenario FILE runs the requests of FILE in order, one per line ('#'\n"
        "starts a comment; FIELDS are separated by '|'; each terminal's sequence\n"
        "number grows by one per request):\n"
        "  sale TERMINAL COMPANY FIELDS [expect ...]       type 1, subtype 56\n"
        "  send TERMINAL COMPANY TYPE SUBTYPE [FIELDS] [expect ...]\n"
        "  confirm TERMINAL COMPANY [expect ...]           type 128 with the MMDD+NSU\n"
        "  nonconfirm TERMINAL COMPANY [expect ...]        (type 129) of the terminal's\n"
        "                                                  last 'Z' item\n"
        "  undo TERMINAL COMPANY [expect ...]              type 2\n"
        "  wait MILLISECONDS\n"
        "expect RESULT [\"DISPLAY\"] checks the reply's result byte and display\n"
        "item 'D' (trailing blanks ignored); expect none checks that no reply\n"
        "comes within 1 s. Example:\n"
        "  sale TERM0001 EMPRESA1 1|3|4111111111111111=28121011234|150|1||||| expect 0 \"Transacao OK\"\n"
        "  confirm TERM0001 EMPRESA1 expect none\n"
        "Exit code: 0 when every expectation held, 3 when one did not, 1 on errors\n"
        "(the scenario file, the module's request queue did not appear).\n"
        "\n"
        "--load N sends N sale requests (default fields: a card-read sale of 1,50)\n"
        "from T terminals (--terminals T, default 10) at once, each terminal one\n"
        "request at a time, and reports replies per second and p50/p99 latency;\n"
        "--confirm confirms each approved sale. Exit code: 0 when every request\n"
        "had a reply, 2 when one had none, 1 on other errors.\n"
        "--undo-every K undoes every K-th approved sale of a terminal instead of\n"
        "confirming it: by a non-confirmation (type 129) and by a terminal undo\n"
        "(type 2, answered) in turn.\n"
        "--told FILE writes, one line per event as it happens (each line flushed,\n"
        "so that the file holds everything up to a sudden end of taqswitch),\n"
        "what the terminals were told and what they did after:\n"
        "  sale TERMINAL SEQUENCE RESULT MMDD NSU CODE   a sale's reply\n"
        "  confirm TERMINAL MMDD NSU                     a confirmation sent\n"
        "  nonconfirm TERMINAL MMDD NSU                  a non-confirmation, before it leaves\n"
        "  undo TERMINAL MMDD NSU                        a terminal undo, before it leaves\n"
        "  undone TERMINAL MMDD NSU RESULT               the terminal undo's reply\n"
        "MMDD and NSU are the reply's 'Z' item, CODE the first two characters of\n"
        "its response block; \"-\" for what the reply did not carry. --undo-every\n"
        "and --told go with --load without --rate.\n"
        "--rate R makes the load open-loop: request k leaves at k/R seconds from\n"
        "the start whether or not earlier ones were answered (terminal k modulo\n"
        "T), and its latency counts from that scheduled time, so queueing in the\n"
        "module shows in p50/p99 instead of slowing the offered load. A request\n"
        "still unanswered when its terminal's turn comes again counts as lost:\n"
        "give enough terminals (T / R seconds above the worst latency).\n"
        "\n"
        "Every reply is printed with its items and service blocks decoded (card\n"
        "record, transaction flags, key slots, field list, script, capture flags,\n"
        "card-data encryption, chip parameters; keys and card data hidden). A BIN\n"
        "list that the module sends the switch's PDV manager (after a company's\n"
        "tables are loaded, or on a terminal's table request) is printed as its\n"
        "credit and debit ranges and is not taken as the reply. A card consultation:\n"
        "  taqswitch --subtype 21 0 4111111111111111=28121011234\n"
        "(first field 0 credit, 1 debit; add TratGerPdv:1 TRAT:5 for card-data\n"
        "encryption, EMV:1 for a chip card). The BIN list of an open company:\n"
        "  taqswitch --subtype 3 SolicitaCarga\n"
        "\n"
        "In every form the exit code is 2 when the command line is wrong.");
}

// Serializes all standard-output printing between the main thread and the reader threads.
// print_reply and print_host_frame take it themselves, and std::mutex is not recursive, so no
// caller may hold it while calling them.
std::mutex g_out;

// Maps each byte to itself when it is printable ASCII (0x20 to 0x7E) and to '.' otherwise, so a
// fixed-width code field keeps its length: the bytes 'T','E',0x00 become "TE.".
std::string printable(const std::uint8_t* p, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(p[i] >= 0x20 && p[i] < 0x7F ? char(p[i]) : '.');
    return s;
}

// Writes two lowercase hex digits per byte, separated by single spaces with none at the end:
// {0x0a, 0xff} gives "0a ff", and an empty input gives an empty string. b holds the two digits
// plus the terminating NUL.
std::string hex(const std::uint8_t* p, std::size_t n)
{
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
        if (i + 1 < n) s += ' ';
    }
    return s;
}

// Prints a reply frame; false when it was a BIN list for the PDV manager
// (not the answer to a request).
bool print_reply(const std::uint8_t* frame, std::uint32_t n)
{
    using namespace taq::pdvrec;
    // Held for the whole frame, so a frame's header line and its decoded lines are never split by
    // another thread's output.
    std::lock_guard<std::mutex> g(g_out);
    // A frame is a 2-byte prefix followed by the record, and the header fields below need kArea
    // bytes of record. A shorter frame still returns true, so single-request mode counts it as a
    // reply and next_reply goes on to parse_reply.
    if (n < 2 + kArea) {
        std::printf("PDV reply of %u bytes (too short for a header): %s\n", n, hex(frame, n).c_str());
        return true;
    }
    const std::uint8_t* r = frame + 2;
    const std::uint32_t len = n - 2;
    // The area length is stored little-endian: the bytes 0x10, 0x02 give 0x0210, which is 528.
    const unsigned area = r[kAreaLength] | (r[kAreaLength + 1] << 8);
    const bool bins = taq::standin::is_bin_list(r, len);
    std::printf("%s: prefix %u, %u bytes\n", bins ? "BIN list for the PDV manager" : "PDV reply",
                frame[0] | (frame[1] << 8), len);
    // The two version bytes are printed high byte first. The reply's kType and kSubtype slots are
    // shown as result and code.
    std::printf("  version %02x%02x  result %u  code %u  terminal \"%s\"  channel \"%s\"  sequence %u  company \"%s\"  area %u\n",
                r[kHeaderVersion + 1], r[kHeaderVersion], r[kType], r[kSubtype],
                printable(r + kTerminal, kTerminalLen).c_str(), printable(r + kChannel, kChannelLen).c_str(),
                r[kSequence], printable(r + kCompany, kCompanyLen).c_str(), area);
    for (const std::string& line : taq::standin::describe_reply(r, len)) std::printf("  %s\n", line.c_str());
    // A BIN list is printed in full but reported as not being the answer.
    return !bins;
}

// The frame is one flag byte, an 8-byte header, then the message, whose first up to 4 bytes are
// shown as the message type. It returns true in every case, so every frame, even a short one, is
// counted.
bool print_host_frame(const std::uint8_t* f, std::uint32_t n)
{
    std::lock_guard<std::mutex> g(g_out);
    if (n < 9) {
        std::printf("host frame of %u bytes (shorter than its header)\n", n);
        return true;
    }
    // Host messages carry card data: only the message type is shown.
    std::printf("host frame: flags %02x  header \"%s\"  message type \"%s\"  %u message bytes\n", f[0],
                printable(f + 1, 8).c_str(), printable(f + 9, std::min<std::uint32_t>(4, n - 9)).c_str(), n - 9);
    return true;
}

// Reads a server queue until shut down, handing each message to show;
// counts those for which show returns true.
template <typename Show>
std::thread reader(QX_MSGQUEUE q, std::atomic<int>& count, Show show)
{
    // q and show are captured by value and count by reference. The counter must therefore outlive
    // the thread; main's atomics live until the join.
    return std::thread([q, &count, show] {
        std::vector<std::uint8_t> buf(70000);
        for (;;) {
            std::uint32_t n = 0;
            // Blocks until a message arrives, the queue is shut down or an error occurs.
            const int rc = QX_MsgQueueRead(q, buf.data(), std::uint32_t(buf.size()), &n);
            // The only way out of the loop. The owner must call QX_MsgQueueShutdown on q before
            // joining the thread, or the join never returns.
            if (rc == QX_ESHUTDOWN) return;
            if (rc == QX_NEGREQUEST) continue;  // the peer announcing itself
            // Any other status is printed and reading goes on.
            if (rc != QX_OK) {
                std::lock_guard<std::mutex> g(g_out);
                std::printf("read error %s\n", std::string(qx_status_name(rc)).c_str());
                continue;
            }
            // Only messages for which show returns true are counted.
            if (show(buf.data(), n)) ++count;
        }
    });
}

// Waits up to ms for one reply on the reply queue.
std::optional<taq::standin::PdvReply> next_reply(QX_MSGQUEUE reply, int ms)
{
    // The deadline is fixed once. BIN lists and display replies read on the way do not extend the
    // total wait of ms milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Sized for the longest reply record plus the 2-byte prefix.
    std::vector<std::uint8_t> buf(taq::kReplyRecordMax + 2);   // a long BIN list included
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Polling the queue's native handle bounds the wait. QX_MsgQueueRead is called only once
        // poll reports the handle readable.
        pollfd p{QX_MsgQueueNativeHandle(reply), POLLIN, 0};
        // A timeout or an interrupted poll loops back, and the recomputed remaining time ends the
        // wait.
        if (::poll(&p, 1, int(left.count())) != 1) continue;
        std::uint32_t n = 0;
        // A failed read, including a peer announcing itself, is skipped without being shown.
        if (QX_MsgQueueRead(reply, buf.data(), std::uint32_t(buf.size()), &n) != QX_OK) continue;
        if (!print_reply(buf.data(), n)) continue;  // a BIN list: not the answer
        // A frame that does not parse has already been printed and is passed over.
        if (auto r = taq::standin::parse_reply(buf.data(), n)) {
            if (taq::standin::is_display(*r)) continue;  // shown while the module works: the answer follows
            return r;
        }
    }
}

// Runs the steps; false when an expectation failed.
bool run_scenario(const std::vector<taq::standin::ScenarioStep>& steps, QX_MSGQUEUE request, QX_MSGQUEUE reply,
                  int seconds)
{
    using Step = taq::standin::ScenarioStep;
    // A terminal's first request gets sequence 1, because the map starts the value at 0 and ++
    // runs first. Being a uint8_t, the value wraps from 255 to 0. The map is shared across
    // companies.
    std::map<std::string, std::uint8_t> sequence;   // per terminal
    // Keyed by "TERMINAL/COMPANY". It holds the first 10 characters of the latest 'Z' item from
    // that pair's replies.
    std::map<std::string, std::string> last_z;      // per terminal and company: MMDD + NSU
    bool all = true;
    for (const Step& s : steps) {
        // A wait step only sleeps: nothing is sent, and no sequence number is used.
        if (s.kind == Step::Kind::Wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.wait_ms));
            continue;
        }
        const std::string key = s.terminal + "/" + s.company;
        std::vector<std::string> fields = s.fields;
        // A confirmation or non-confirmation sends one field, the pair's stored MMDD+NSU, in place
        // of any fields from the step. Its type and subtype still come from the step.
        if (s.kind == Step::Kind::Confirm || s.kind == Step::Kind::NonConfirm) {
            auto z = last_z.find(key);
            // Without a stored 'Z' the step fails before anything is built, so the terminal's
            // sequence number does not advance.
            if (z == last_z.end()) {
                std::printf("line %d: FAILED: no earlier reply of %s carried a 'Z' item\n", s.line, key.c_str());
                all = false;
                continue;
            }
            fields = {z->second};
        }
        // The sequence number is advanced before the record is built. A step whose fields do not
        // fit still uses up its number.
        std::optional<taq::PdvRequest> req =
            taq::standin::build_request(fields, s.type, s.subtype, s.terminal, s.company, ++sequence[s.terminal]);
        if (!req) {
            std::printf("line %d: FAILED: the fields do not fit a request record\n", s.line);
            all = false;
            continue;
        }
        // The status of this write is printed below before it is checked.
        const int rc = QX_MsgQueueWrite(request, req->data.data(), req->length);
        {
            std::lock_guard<std::mutex> g(g_out);
            std::printf("line %d: request type %u subtype %u terminal \"%s\" company \"%s\" sequence %u (%s)\n", s.line,
                        unsigned(s.type), unsigned(s.subtype), s.terminal.c_str(), s.company.c_str(),
                        unsigned(sequence[s.terminal]), std::string(qx_status_name(rc)).c_str());
        }
        // A failed write counts as a failed step, with no wait for a reply and no expectation
        // check.
        if (rc != QX_OK) {
            all = false;
            continue;
        }
        // Confirmations get no reply: only a short look for a wrong one.
        const bool quiet = s.expect_none || s.kind == Step::Kind::Confirm || s.kind == Step::Kind::NonConfirm;
        // Quiet steps wait at most one second: with --seconds 5 that is 1000 ms, while other steps
        // wait 5000 ms.
        std::optional<taq::standin::PdvReply> r = next_reply(reply, quiet ? std::min(1000, seconds * 1000) : seconds * 1000);
        if (r) {
            // Any reply with a 'Z' item of at least 10 characters updates the pair's stored value,
            // whatever kind of step it answered.
            if (auto z = r->item('Z'); z && z->size() >= 10) last_z[key] = z->substr(0, 10);
        }
        // check_expectation returns an empty string when the step's expectation holds, or when the
        // step has none.
        const std::string why = taq::standin::check_expectation(s, r);
        std::lock_guard<std::mutex> g(g_out);
        if (!why.empty()) {
            std::printf("line %d: FAILED: %s\n", s.line, why.c_str());
            all = false;
        } else if (s.has_expect) {
            std::printf("line %d: ok\n", s.line);
        } else if (!r && !quiet) {
            std::printf("line %d: no reply within %d s\n", s.line, seconds);
        }
    }
    // Printed outside g_out; all reader threads that print are set up in main, not here.
    std::printf("scenario %s\n", all ? "passed" : "FAILED");
    return all;
}

}  // namespace

int main(int argc, char** argv)
{
    // Left empty unless --base is given; base_directory resolves it later, after the options are
    // checked.
    std::string base;
    int seconds = 5;
    int type = taq::pdvtype::kTransaction, subtype = taq::pdvservice::kOpening;
    std::string terminal = "TERM0001", company = "EMPRESA1";
    std::string scenario_file, told_file;
    // A value of 0 means the mode is off for load, rate and undo_every.
    int load = 0, terminals = 10, rate = 0, undo_every = 0;
    bool confirm = false, show_host_frames = false;
    std::vector<std::string> fields;
    taq::standin::OptionReader opt(argc, argv);
    while (opt.next()) {
        const std::string& a = opt.arg();
        // On a missing value it exits with 2 and never returns.
        auto value = [&](const char* what) -> std::string {
            if (const char* v = opt.value()) return v;
            std::fprintf(stderr, "taqswitch: %s needs a value (see taqswitch --help)\n", what);
            std::exit(2);
        };
        // Terminal and company codes fill 8 bytes of the record: a longer
        // code is refused rather than cut to another terminal or company.
        auto code = [&](const char* what) {
            const std::string v = value(what);
            if (v.size() > taq::pdvrec::kCompanyLen) {
                std::fprintf(stderr, "taqswitch: %s \"%s\" has %zu characters; codes have at most %zu\n", what,
                             v.c_str(), v.size(), taq::pdvrec::kCompanyLen);
                std::exit(2);
            }
            return v;
        };
        // bounded_number yields nothing for text that is not a number within [min, max]. --seconds
        // 0 therefore exits with 2.
        auto number = [&](const char* what, long min, long max) {
            const std::string v = value(what);
            const std::optional<long> n = taq::standin::bounded_number(v, min, max);
            if (!n) {
                std::fprintf(stderr, "taqswitch: %s needs a number from %ld to %ld, not \"%s\"\n", what, min, max, v.c_str());
                std::exit(2);
            }
            return int(*n);
        };
        // --help prints and returns 0 at once, before any later argument is looked at.
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--base") base = value("--base");
        else if (a == "--seconds") seconds = number("--seconds", 1, 86400);
        else if (a == "--type") type = number("--type", 0, 255);
        else if (a == "--subtype") subtype = number("--subtype", 0, 255);
        else if (a == "--terminal") terminal = code("--terminal");
        else if (a == "--company") company = code("--company");
        else if (a == "--show-host-frames") show_host_frames = true;
        else if (a == "--scenario") scenario_file = value("--scenario");
        else if (a == "--load") load = number("--load", 1, 100000000);
        else if (a == "--terminals") terminals = number("--terminals", 1, 1000);
        else if (a == "--rate") rate = number("--rate", 1, 1000000);
        else if (a == "--confirm") confirm = true;
        else if (a == "--undo-every") undo_every = number("--undo-every", 1, 1000000);
        else if (a == "--told") told_file = value("--told");
        else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "taqswitch: unknown option %s (see taqswitch --help)\n", a.c_str());
            return 2;
        } else fields.push_back(a);
    }
    if (rate > 0 && (load == 0 || confirm)) {
        std::fprintf(stderr, "taqswitch: --rate goes with --load and without --confirm (see taqswitch --help)\n");
        return 2;
    }
    if ((undo_every > 0 || !told_file.empty()) && (load == 0 || rate > 0)) {
        std::fprintf(stderr, "taqswitch: --undo-every and --told go with --load and without --rate (see taqswitch --help)\n");
        return 2;
    }
    // The witness file is opened before anything is sent, so that a file that
    // cannot be written stops the run instead of leaving it unwitnessed.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> told(nullptr, std::fclose);
    if (!told_file.empty()) {
        told.reset(std::fopen(told_file.c_str(), "w"));
        if (!told) {
            std::fprintf(stderr, "taqswitch: cannot write %s (%s)\n", told_file.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // The scenario file, like the --told file, is opened before chdir, so relative paths resolve
    // against the starting directory.
    std::vector<taq::standin::ScenarioStep> steps;
    if (!scenario_file.empty()) {
        std::ifstream in(scenario_file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "taqswitch: cannot read %s\n", scenario_file.c_str());
            return 1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        std::string error;
        auto parsed = taq::standin::parse_scenario(text.str(), error);
        if (!parsed) {
            std::fprintf(stderr, "taqswitch: %s: %s\n", scenario_file.c_str(), error.c_str());
            return 1;
        }
        steps = std::move(*parsed);
    }
    // The queue names are relative paths, so after this chdir they resolve below the base
    // directory.
    base = taq::standin::base_directory(base);
    if (::chdir(base.c_str()) != 0) {
        std::fprintf(stderr, "taqswitch: cannot enter the base directory %s (%s); give an existing one with --base\n",
                     base.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string reply_name = taq::pdv_reply_queue_name(52);
    const std::string request_name = taq::pdv_request_queue_name(52);
    const std::string tx_name = "Taqel/Drivers/TX-" + taq::base36_suffix(52);

    QX_MSGQUEUE reply = nullptr, tx = nullptr, request = nullptr;
    // Creating the queue makes this process its server. QX_EADDRINUSE means another process
    // already serves it.
    int rc = QX_MsgQueueCreate(&reply, reply_name.c_str(), 0x41);
    if (rc == QX_EADDRINUSE) {
        std::fprintf(stderr,
                     "taqswitch: the reply queue %s is already served by another process (QX_EADDRINUSE):\n"
                     "another taqswitch runs on %s; wait for it to end and try again\n",
                     reply_name.c_str(), base.c_str());
        return 1;
    }
    if (rc != QX_OK) {
        std::fprintf(stderr, "taqswitch: cannot create the reply queue %s (%s)\n", reply_name.c_str(),
                     std::string(qx_status_name(rc)).c_str());
        return 1;
    }
    // The driver's transmit queue belongs to the host stand-in; it is served
    // here only on request, and then a host stand-in started later cannot.
    if (show_host_frames) {
        const int tx_rc = QX_MsgQueueCreate(&tx, tx_name.c_str(), 0x41);
        if (tx_rc == QX_EADDRINUSE)
            std::printf("host frames are not shown: another process (a host stand-in) serves %s\n", tx_name.c_str());
        else if (tx_rc != QX_OK)
            std::printf("host frames are not shown: cannot create %s (%s)\n", tx_name.c_str(),
                        std::string(qx_status_name(tx_rc)).c_str());
    }
    // replies is counted only by the single-request reader. frames is counted by the
    // transmit-queue reader.
    std::atomic<int> replies{0}, frames{0};
    std::thread tx_reader;
    if (tx != nullptr) tx_reader = reader(tx, frames, print_host_frame);

    // One deadline covers both the wait for the request queue and, in single-request mode, the
    // wait for the reply. Time spent waiting for the queue is taken from the reply's wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Retried every 100 ms. rc keeps the last status for the check below.
    while ((rc = QX_MsgQueueOpen(&request, request_name.c_str(), 0x41)) != QX_OK &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int exit_code = 2;
    if (rc != QX_OK) {
        std::fprintf(stderr,
                     "taqswitch: the module's request queue %s did not appear below %s within %d s; start\n"
                     "taqvalmoro with TAQEL_DIR=%s first, or wait longer with --seconds\n",
                     request_name.c_str(), base.c_str(), seconds, base.c_str());
        // Exit code 2 only in single-request mode, that is with no scenario steps and no load.
        // Scenario and load runs exit with 1.
        exit_code = steps.empty() && load == 0 ? 2 : 1;
    } else if (!scenario_file.empty()) {
        // A scenario takes precedence over --load when both are given.
        exit_code = run_scenario(steps, request, reply, seconds) ? 0 : 3;
    } else if (load > 0) {
        // The default load fields are replaced only when fields were given on the command line.
        taq::standin::LoadOptions o;
        o.requests = load;
        o.terminals = terminals;
        o.company = company;
        if (!fields.empty()) o.fields = fields;
        o.reply_timeout_ms = seconds * 1000;
        o.confirm = confirm;
        o.rate = rate;
        o.undo_every = undo_every;
        // Each witness line is written and flushed under told_lock, so concurrent calls cannot mix
        // lines. The flush is what lets the file hold every event up to a sudden end.
        std::mutex told_lock;
        if (told) {
            o.witness = [&](const std::string& line) {
                std::lock_guard<std::mutex> g(told_lock);
                std::fprintf(told.get(), "%s\n", line.c_str());
                std::fflush(told.get());
            };
        }
        // run_load gets the request queue's name, not main's open handle, which stays open until
        // the end.
        const taq::standin::LoadResult r = taq::standin::run_load(reply, request_name, o);
        if (rate > 0) std::printf("load: open loop, %.0f requests per second offered\n", r.offered_per_second);
        std::printf("load: %d requests from %d terminals in %.3f s: %d replies (%d approved), %d lost\n", r.sent, terminals,
                    r.seconds, r.replies, r.approved, r.lost);
        std::printf("load: %.0f replies per second, latency p50 %.0f us, p99 %.0f us\n", r.per_second(),
                    taq::standin::percentile(r.latency_us, 50), taq::standin::percentile(r.latency_us, 99));
        // Exit code 0 requires both that none were lost and that the reply count equals the number
        // of requests asked for.
        exit_code = r.lost == 0 && r.replies == load ? 0 : 2;
    } else {
        // A terminal's table request is answered only by the BIN list.
        std::thread reply_reader = reader(reply, replies, [subtype](const std::uint8_t* f, std::uint32_t n) {
            // In single-request mode a BIN list is counted as the reply only for a table request.
            return print_reply(f, n) || subtype == taq::pdvservice::kTableRequest;
        });
        std::optional<taq::PdvRequest> req =
            taq::standin::build_request(fields, std::uint8_t(type), std::uint8_t(subtype), terminal, company, 77);
        if (!req) {
            std::fprintf(stderr, "taqswitch: the fields do not fit a request record\n");
            exit_code = 1;
        } else {
            rc = QX_MsgQueueWrite(request, req->data.data(), req->length);
            {
                std::lock_guard<std::mutex> g(g_out);
                std::printf("PDV request sent: type %d subtype %d terminal \"%s\" company \"%s\", %u bytes (%s)\n", type,
                            subtype, terminal.c_str(), company.c_str(), req->length, std::string(qx_status_name(rc)).c_str());
            }
            // The atomic counter is checked every 20 ms until the first counted reply or the
            // shared deadline.
            while (replies.load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Host frames of the same request follow the reply closely.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // The result depends only on whether a reply was counted, not on the write status
            // printed above.
            exit_code = replies.load() > 0 ? 0 : 2;
            if (exit_code == 2)
                std::fprintf(stderr,
                             "taqswitch: no reply came on %s within %d s; is the module serving %s, and the host\n"
                             "stand-in answering it? (a longer wait: --seconds)\n",
                             reply_name.c_str(), seconds, request_name.c_str());
        }
        // Shutdown makes the reader's blocking read return QX_ESHUTDOWN. It must come before the
        // join, which would otherwise wait forever.
        QX_MsgQueueShutdown(reply);
        reply_reader.join();
    }
    // The same shutdown-before-join order is kept for the transmit-queue reader, which exists only
    // when tx was created.
    if (tx != nullptr) QX_MsgQueueShutdown(tx);
    if (tx_reader.joinable()) tx_reader.join();
    // All three handles are closed only after both reader threads have been joined, so no thread
    // still reads a closed queue.
    QX_MsgQueueClose(&request);
    QX_MsgQueueClose(&reply);
    QX_MsgQueueClose(&tx);
    return exit_code;
}
