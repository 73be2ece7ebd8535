// Approved sales end to end: the real taqvalmoro process and the host
// stand-in on a temporary sample installation, driven through the real
// queues by 50 terminals at once (PDV request -> 0200 -> 0210 -> PDV
// reply). In the same run, a relay that does nothing but pass each record
// through the same four queue hops (PDV request queue -> driver transmit
// queue -> driver receive queue -> PDV reply queue) gives the baseline; the
// counters report both rates, their ratio and the latency percentiles.
// Then the same module takes an open-loop load of 5,000 sales per second
// (requests on a fixed schedule, latency from the scheduled send time).
#include "child_process.h"
#include "msgqueue/msgqueue.h"
#include "qx_clock.h"
#include "qx_status.h"
#include "switch_side.h"
#include "tables/sample_installation.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kTerminals = 50;
constexpr int kSales = 20000;
constexpr double kOpenRate = 5000;
constexpr int kOpenSales = 15000;       // 3 seconds at the open-loop rate
constexpr int kOpenTerminals = 1000;    // each terminal's turn comes every 200 ms
const char* const kRequestQueue = "Taqel/queues/pdvwr.1g";
const char* const kReplyQueue = "Taqel/queues/pdvrd.1g";
const char* const kTxQueue = "Taqel/Drivers/TX-1g";
const char* const kRxQueue = "Taqel/Drivers/RX-1g";

// A fresh working directory (the queues' sockets live below it), removed
// on destruction.
class BenchDir {
public:
    BenchDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "taqsale-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
        old_ = fs::current_path();
        fs::current_path(path_);
    }
    ~BenchDir()
    {
        std::error_code ec;
        fs::current_path(old_, ec);
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    fs::path old_;
};

pid_t spawn(const std::vector<std::string>& args, const std::string& taqel_dir)
{
    return testsupport::spawn_program(args, taqel_dir);
}

void stop(pid_t pid)
{
    testsupport::stop_program(pid);
}

bool wait_for_socket(const std::string& queue)
{
    const std::string path = "mailslot/" + queue;
    for (int i = 0; i < 400 && !fs::is_socket(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return fs::is_socket(path);
}

// One relay hop: serves `from`, writes each message to `to` (with two
// prefix bytes in front when `prefix`, as the module's replies have).
class Hop {
public:
    Hop(const char* from, const char* to, bool prefix) : to_(to), prefix_(prefix)
    {
        ok_ = QX_MsgQueueCreate(&in_, from, 0x41) == QX_OK;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~Hop()
    {
        QX_MsgQueueShutdown(in_);
        if (thread_.joinable()) thread_.join();
        QX_MsgQueueClose(&out_);
        QX_MsgQueueClose(&in_);
    }
    bool ok() const { return ok_; }

private:
    void run()
    {
        std::vector<std::uint8_t> buf(70000);
        for (;;) {
            std::uint32_t n = 0;
            const int rc = QX_MsgQueueRead(in_, buf.data() + 2, std::uint32_t(buf.size() - 2), &n);
            if (rc == QX_ESHUTDOWN) return;
            if (rc != QX_OK) continue;
            while (out_ == nullptr && QX_MsgQueueOpen(&out_, to_, 0x41) != QX_OK)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::uint8_t* p = prefix_ ? buf.data() : buf.data() + 2;
            if (prefix_) buf[0] = 1, buf[1] = 0;
            if (QX_MsgQueueWrite(out_, p, n + (prefix_ ? 2 : 0)) != QX_OK) QX_MsgQueueClose(&out_);
        }
    }
    const char* to_;
    bool prefix_;
    bool ok_ = false;
    QX_MSGQUEUE in_ = nullptr, out_ = nullptr;
    std::thread thread_;
};

taq::standin::LoadResult relay_run()
{
    BenchDir dir;
    QX_MSGQUEUE reply = nullptr;
    if (QX_MsgQueueCreate(&reply, kReplyQueue, 0x41) != QX_OK) return {};
    taq::standin::LoadResult r;
    {
        Hop a(kRequestQueue, kTxQueue, false), b(kTxQueue, kRxQueue, false), c(kRxQueue, kReplyQueue, true);
        if (a.ok() && b.ok() && c.ok()) {
            taq::standin::LoadOptions o;
            o.terminals = kTerminals;
            o.requests = 200;
            taq::standin::run_load(reply, kRequestQueue, o);  // warm-up
            o.requests = kSales;
            r = taq::standin::run_load(reply, kRequestQueue, o);
        }
    }
    QX_MsgQueueClose(&reply);
    return r;
}

struct SaleResults {
    taq::standin::LoadResult closed, open;
};

// The module and the host stand-in on a sample installation, closed loop
// then open loop. Empty results (replies 0) when they did not come up.
SaleResults sale_run()
{
    BenchDir dir;
    qx::SystemClock clock;
    for (const auto& c : taq::sample::default_companies())
        if (taq::sample::add_company(".", c, clock.local(), true) != QX_OK) return {};
    QX_MSGQUEUE reply = nullptr;
    if (QX_MsgQueueCreate(&reply, kReplyQueue, 0x41) != QX_OK) return {};
    SaleResults r;
    const pid_t host = spawn({TAQHOST_BIN, "--base", dir.path(), "--quiet"}, dir.path());
    pid_t module = -1;
    if (wait_for_socket(kTxQueue)) {
        module = spawn({TAQVALMORO_BIN}, dir.path());
        if (wait_for_socket(kRequestQueue) && wait_for_socket(kRxQueue)) {
            taq::standin::LoadOptions o;
            o.terminals = kTerminals;
            o.requests = 200;  // opens the company, warms the caches
            taq::standin::run_load(reply, kRequestQueue, o);
            o.requests = kSales;
            r.closed = taq::standin::run_load(reply, kRequestQueue, o);
            taq::standin::LoadOptions open;
            open.terminals = kOpenTerminals;
            open.requests = kOpenSales;
            open.rate = kOpenRate;
            r.open = taq::standin::run_load(reply, kRequestQueue, open);
        }
    }
    stop(module);
    stop(host);
    QX_MsgQueueClose(&reply);
    return r;
}

void BM_ApprovedSalesVsRelay(benchmark::State& state)
{
    for (auto _ : state) {
        const taq::standin::LoadResult relay = relay_run();
        const SaleResults both = sale_run();
        const taq::standin::LoadResult& sale = both.closed;
        const taq::standin::LoadResult& open = both.open;
        if (sale.replies == 0 || relay.replies == 0) {
            state.SkipWithError("the module, the host stand-in or the relay did not answer");
            return;
        }
        state.SetIterationTime(sale.seconds);
        state.counters["sales_per_s"] = sale.per_second();
        state.counters["approved"] = sale.approved;
        state.counters["lost"] = sale.lost;
        state.counters["sale_p50_us"] = taq::standin::percentile(sale.latency_us, 50);
        state.counters["sale_p99_us"] = taq::standin::percentile(sale.latency_us, 99);
        state.counters["relay_per_s"] = relay.per_second();
        state.counters["relay_p50_us"] = taq::standin::percentile(relay.latency_us, 50);
        state.counters["relay_p99_us"] = taq::standin::percentile(relay.latency_us, 99);
        state.counters["open_offered_per_s"] = open.offered_per_second;
        state.counters["open_lost"] = open.lost;
        state.counters["open_p50_us"] = taq::standin::percentile(open.latency_us, 50);
        state.counters["open_p99_us"] = taq::standin::percentile(open.latency_us, 99);
        state.counters["ratio"] = relay.per_second() > 0 ? sale.per_second() / relay.per_second() : 0;
    }
}
BENCHMARK(BM_ApprovedSalesVsRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
