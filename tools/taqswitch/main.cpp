// taqswitch: plays the switch's side of the module's four queues on one
// machine. It creates the PDV reply queue and the driver's transmit queue,
// sends one PDV request into the module's request queue, and prints the
// reply and any host frame the module hands to the driver.
#include "interpdv/pdv_queues.h"
#include "msgqueue/msgqueue.h"
#include "qx_status.h"
#include "taqvalmoro/pdv_record.h"
#include "taqvalmoro/request_test_util.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

void usage()
{
    std::puts(
        "usage: taqswitch [--base DIR] [--seconds N] [--type N] [--subtype N]\n"
        "                 [--terminal CODE] [--company CODE] [FIELD...]\n"
        "Sends one PDV request to the module of network 52 through its queues\n"
        "and prints what comes back within N seconds (default 5): the PDV reply\n"
        "and the frames the module sends towards the host driver.\n"
        "FIELDs are the request's NUL-separated fields, in order.\n"
        "Exit code: 0 when a reply arrived, 2 when none did, 1 on errors.");
}

std::mutex g_out;

std::string printable(const std::uint8_t* p, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(p[i] >= 0x20 && p[i] < 0x7F ? char(p[i]) : '.');
    return s;
}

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

void print_reply(const std::uint8_t* frame, std::uint32_t n)
{
    using namespace taq::pdvrec;
    std::lock_guard<std::mutex> g(g_out);
    if (n < 2 + kArea) {
        std::printf("PDV reply of %u bytes (too short for a header): %s\n", n, hex(frame, n).c_str());
        return;
    }
    const std::uint8_t* r = frame + 2;
    const std::uint32_t len = n - 2;
    const unsigned area = r[kAreaLength] | (r[kAreaLength + 1] << 8);
    std::printf("PDV reply: prefix %u, %u bytes\n", frame[0] | (frame[1] << 8), len);
    std::printf("  version %02x%02x  result %u  code %u  terminal \"%s\"  channel \"%s\"  sequence %u  company \"%s\"  area %u\n",
                r[kHeaderVersion + 1], r[kHeaderVersion], r[kType], r[kSubtype],
                printable(r + kTerminal, kTerminalLen).c_str(), printable(r + kChannel, kChannelLen).c_str(),
                r[kSequence], printable(r + kCompany, kCompanyLen).c_str(), area);
    std::uint32_t pos = kArea;
    const std::uint32_t end = std::min<std::uint32_t>(len, kArea + area);
    while (pos < end) {
        const unsigned l = r[pos];
        if (l == 0 || pos + 1 + l > end) {
            std::printf("  rest: %s\n", hex(r + pos, end - pos).c_str());
            break;
        }
        std::printf("  item '%c' (%u bytes): \"%s\"\n", r[pos + 1], l - 1, printable(r + pos + 2, l - 1).c_str());
        pos += 1 + l;
    }
}

void print_host_frame(const std::uint8_t* f, std::uint32_t n)
{
    std::lock_guard<std::mutex> g(g_out);
    if (n < 9) {
        std::printf("host frame of %u bytes (shorter than its header)\n", n);
        return;
    }
    // Host messages carry card data: only the message type is shown.
    std::printf("host frame: flags %02x  header \"%s\"  message type \"%s\"  %u message bytes\n", f[0],
                printable(f + 1, 8).c_str(), printable(f + 9, std::min<std::uint32_t>(4, n - 9)).c_str(), n - 9);
}

// Reads a server queue until shut down, handing each message to show.
template <typename Show>
std::thread reader(QX_MSGQUEUE q, std::atomic<int>& count, Show show)
{
    return std::thread([q, &count, show] {
        std::vector<std::uint8_t> buf(70000);
        for (;;) {
            std::uint32_t n = 0;
            const int rc = QX_MsgQueueRead(q, buf.data(), std::uint32_t(buf.size()), &n);
            if (rc == QX_ESHUTDOWN) return;
            if (rc == QX_NEGREQUEST) continue;  // the peer announcing itself
            if (rc != QX_OK) {
                std::lock_guard<std::mutex> g(g_out);
                std::printf("read error %s\n", std::string(qx_status_name(rc)).c_str());
                continue;
            }
            show(buf.data(), n);
            ++count;
        }
    });
}

}  // namespace

int main(int argc, char** argv)
{
    std::string base;
    int seconds = 5;
    int type = 1, subtype = 1;
    std::string terminal = "TERM0001", company = "EMPRESA1";
    std::vector<std::string> fields;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "taqswitch: %s needs a value\n", what);
                std::exit(1);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--base") base = value("--base");
        else if (a == "--seconds") seconds = std::atoi(value("--seconds").c_str());
        else if (a == "--type") type = std::atoi(value("--type").c_str());
        else if (a == "--subtype") subtype = std::atoi(value("--subtype").c_str());
        else if (a == "--terminal") terminal = value("--terminal");
        else if (a == "--company") company = value("--company");
        else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "taqswitch: unknown option %s\n", a.c_str());
            return 1;
        } else fields.push_back(a);
    }
    if (base.empty()) {
        const char* env = std::getenv("TAQEL_DIR");
        base = env != nullptr && *env != '\0' ? env : "/Taqel";
    }
    if (::chdir(base.c_str()) != 0) {
        std::fprintf(stderr, "taqswitch: cannot enter %s\n", base.c_str());
        return 1;
    }
    const std::string reply_name = taq::pdv_reply_queue_name(52);
    const std::string request_name = taq::pdv_request_queue_name(52);
    const std::string tx_name = "Taqel/Drivers/TX-" + taq::base36_suffix(52);

    QX_MSGQUEUE reply = nullptr, tx = nullptr, request = nullptr;
    int rc = QX_MsgQueueCreate(&reply, reply_name.c_str(), 0x41);
    if (rc != QX_OK) {
        std::fprintf(stderr, "taqswitch: cannot create the reply queue (%s)\n", std::string(qx_status_name(rc)).c_str());
        return 1;
    }
    // The driver's transmit queue: shown here unless a host stand-in
    // already serves it.
    const int tx_rc = QX_MsgQueueCreate(&tx, tx_name.c_str(), 0x41);
    if (tx_rc == QX_EADDRINUSE) std::printf("host frames go to the host stand-in serving %s\n", tx_name.c_str());
    std::atomic<int> replies{0}, frames{0};
    std::thread reply_reader = reader(reply, replies, print_reply);
    std::thread tx_reader;
    if (tx != nullptr) tx_reader = reader(tx, frames, print_host_frame);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while ((rc = QX_MsgQueueOpen(&request, request_name.c_str(), 0x41)) != QX_OK &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (rc == QX_OK) {
        taq::PdvRequest req = taq::testing::make_request(fields, std::uint8_t(type), std::uint8_t(subtype), terminal, company);
        rc = QX_MsgQueueWrite(request, req.data.data(), req.length);
        {
            std::lock_guard<std::mutex> g(g_out);
            std::printf("PDV request sent: type %d subtype %d terminal \"%s\" company \"%s\", %u bytes (%s)\n", type,
                        subtype, terminal.c_str(), company.c_str(), req.length, std::string(qx_status_name(rc)).c_str());
        }
        while (replies.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Host frames of the same request follow the reply closely.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
        std::printf("the module's request queue %s did not appear within %d s\n", request_name.c_str(), seconds);
    }
    QX_MsgQueueShutdown(reply);
    QX_MsgQueueShutdown(tx);
    reply_reader.join();
    if (tx_reader.joinable()) tx_reader.join();
    QX_MsgQueueClose(&request);
    QX_MsgQueueClose(&reply);
    QX_MsgQueueClose(&tx);
    return replies.load() > 0 ? 0 : 2;
}
