// taqhost: plays the Valmoro host behind the switch's driver for network 52.
// It serves the driver's transmit queue (the module's frames towards the
// host), answers each request the way the host would, and writes the answers
// into the driver's receive queue of the module.
#include "host_wire.h"
#include "libcomdrivers/driver_frame.h"
#include "msgqueue/msgqueue.h"
#include "qx_status.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
QX_MSGQUEUE g_tx = nullptr;

void on_stop(int)
{
    g_stop = 1;
}

void usage()
{
    std::puts(
        "usage: taqhost [--base DIR] [--seconds N] [--deny CODE] [--no-receipt] [--silent]\n"
        "Plays the Valmoro host for the module of network 52: reads the module's\n"
        "frames from the driver's transmit queue and answers 0800, 0100, 0200,\n"
        "0400 and 0420 through the module's receive queue. --deny answers sales\n"
        "with CODE instead of \"00\"; --no-receipt leaves bit 62 out of approvals;\n"
        "--silent answers nothing. Runs N seconds (default: until stopped).");
}

std::string now_text(const char* fmt)
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[16];
    std::strftime(b, sizeof b, fmt, &tm);
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string base;
    int seconds = 0;
    taq::standin::HostBehaviour how;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "taqhost: %s needs a value\n", what);
                std::exit(1);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--base") base = value("--base");
        else if (a == "--seconds") seconds = std::atoi(value("--seconds").c_str());
        else if (a == "--deny") how.sale_code = value("--deny").substr(0, 2);
        else if (a == "--no-receipt") how.receipt = false;
        else if (a == "--silent") how.silent = true;
        else {
            std::fprintf(stderr, "taqhost: unknown argument %s\n", a.c_str());
            return 1;
        }
    }
    if (base.empty()) {
        const char* env = std::getenv("TAQEL_DIR");
        base = env != nullptr && *env != '\0' ? env : "/Taqel";
    }
    if (::chdir(base.c_str()) != 0) {
        std::fprintf(stderr, "taqhost: cannot enter %s\n", base.c_str());
        return 1;
    }
    const std::string tx_name = taq::drvframe::tx_queue_name(52);
    const std::string rx_name = taq::drvframe::rx_queue_name(52);
    int rc = QX_MsgQueueCreate(&g_tx, tx_name.c_str(), 0x41);
    if (rc != QX_OK) {
        std::fprintf(stderr, "taqhost: cannot create %s (%s)\n", tx_name.c_str(), std::string(qx_status_name(rc)).c_str());
        return 1;
    }
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    // A timer thread ends the blocked read when the time is up or a signal
    // came.
    std::thread timer([seconds] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!g_stop && (seconds == 0 || std::chrono::steady_clock::now() < end))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_stop = 1;
        QX_MsgQueueShutdown(g_tx);
    });
    std::printf("taqhost: serving %s, answering on %s\n", tx_name.c_str(), rx_name.c_str());
    std::fflush(stdout);

    QX_MSGQUEUE rx = nullptr;
    unsigned host_nsu = 100000;
    std::vector<std::uint8_t> frame(70000);
    while (!g_stop) {
        std::uint32_t n = 0;
        rc = QX_MsgQueueRead(g_tx, frame.data(), std::uint32_t(frame.size()), &n);
        if (rc == QX_ESHUTDOWN) break;
        if (rc == QX_NEGREQUEST) continue;  // the module announcing itself
        if (rc != QX_OK || n < taq::drvframe::kFrameHeaderSize) continue;
        const std::uint8_t flags = frame[0];
        const std::string header(reinterpret_cast<const char*>(frame.data() + 1), 8);
        std::uint8_t* msg = frame.data() + taq::drvframe::kMessageOffset;
        const std::size_t len = n - taq::drvframe::kMessageOffset;
        if (flags & taq::drvframe::kScrambledBit) taq::drvframe::unscramble(msg, len);
        taq::ReceivedFields fields;
        const std::string type = len >= 4 ? std::string(reinterpret_cast<const char*>(msg), 4) : "";
        if (!taq::split_message(std::span<const std::uint8_t>(msg, len), fields)) {
            std::printf("host: unreadable message of %zu bytes\n", len);
            continue;
        }
        auto answer = taq::standin::answer_for(type, fields, how, now_text("%m%d"), now_text("%H%M%S"), ++host_nsu);
        std::printf("host: %s NSU %.6s", type.c_str(), std::string(fields.text(11)).c_str());
        if (!answer) {
            std::printf(" (no answer)\n");
            std::fflush(stdout);
            continue;
        }
        std::printf(" -> %.4s\n", answer->c_str());
        std::fflush(stdout);
        std::string out;
        out.push_back('\0');
        out += header;
        out += *answer;
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (rx == nullptr && QX_MsgQueueOpen(&rx, rx_name.c_str(), 0x41) != QX_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (QX_MsgQueueWrite(rx, out.data(), std::uint32_t(out.size())) == QX_OK) break;
            QX_MsgQueueClose(&rx);
        }
    }
    timer.join();
    QX_MsgQueueClose(&rx);
    QX_MsgQueueClose(&g_tx);
    return 0;
}
