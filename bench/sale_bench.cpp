// Approved sales end to end: the real taqvalmoro process and the host
// stand-in on a temporary sample installation, driven through the real
// queues by 50 terminals at once (PDV request -> 0200 -> 0210 -> PDV
// reply). In the same run, a relay that does nothing but pass each record
// through the same four queue hops (PDV request queue -> driver transmit
// queue -> driver receive queue -> PDV reply queue) gives the baseline; the
// counters report both rates, their ratio and the latency percentiles.
// Then the same module and the relay take an open-loop load of 5,000 sales
// per second (requests on a fixed schedule, latency from the scheduled send
// time).
// The module runs twice: with its records synced before each message leaves
// (the default) and with syncing turned off, so that the cost of the disk
// is measured in the same run.
// Both closed-loop runs also count the CPU time each party spent per
// request (load generator, relay threads, module, host stand-in), which
// says how far a run is bound by the machine's cores rather than by waits.
#include "child_process.h"
#include "msgqueue/msgqueue.h"
#include "qx_clock.h"
#include "qx_status.h"
#include "switch_side.h"
#include "tables/sample_installation.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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
class BenchDir : public testsupport::TempWorkDir {
public:
    BenchDir() : TempWorkDir("taqsale") {}
};

pid_t spawn(const std::vector<std::string>& args, const std::string& taqel_dir)
{
    return testsupport::spawn_program(args, taqel_dir);
}

void stop(pid_t pid)
{
    testsupport::stop_program(pid);
}

// CPU seconds (user + system) of a clock of the process or of a thread.
double cpu_seconds(clockid_t id)
{
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds (user + system) of another process, all its threads, from
// /proc (clock ticks); 0 when it cannot be read.
double process_cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');   // the command name may hold blanks
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtod(field.c_str(), nullptr);
        if (i == 15) stime = std::strtod(field.c_str(), nullptr);
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU time per request of each party of a closed-loop run, in microseconds,
// and the cores they kept busy together.
struct CpuShare {
    double generator_us = 0, relay_us = 0, module_us = 0, host_us = 0, busy_cores = 0;
};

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
        if (ok_) {
            thread_ = std::thread([this] { run(); });
            has_clock_ = pthread_getcpuclockid(thread_.native_handle(), &clock_) == 0;
        }
    }
    ~Hop()
    {
        QX_MsgQueueShutdown(in_);
        if (thread_.joinable()) thread_.join();
        QX_MsgQueueClose(&out_);
        QX_MsgQueueClose(&in_);
    }
    bool ok() const { return ok_; }
    // CPU seconds the hop's thread has used so far.
    double cpu() const { return has_clock_ ? cpu_seconds(clock_) : 0; }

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
    clockid_t clock_{};
    bool has_clock_ = false;
};

// The open-loop load: kOpenSales requests at kOpenRate from kOpenTerminals.
taq::standin::LoadOptions open_loop()
{
    taq::standin::LoadOptions open;
    open.terminals = kOpenTerminals;
    open.requests = kOpenSales;
    open.rate = kOpenRate;
    return open;
}

// The closed-loop load after a warm-up of 200 requests (which, for the
// module, opens the company and fills its caches); the closed loop's result.
taq::standin::LoadResult closed_loop(QX_MSGQUEUE reply, const std::function<void()>& before_timing)
{
    taq::standin::LoadOptions o;
    o.terminals = kTerminals;
    o.requests = 200;
    taq::standin::run_load(reply, kRequestQueue, o);
    o.requests = kSales;
    before_timing();
    return taq::standin::run_load(reply, kRequestQueue, o);
}

// What one run of the relay or of the module gives: the closed loop, the
// open loop and the CPU of the closed loop.
struct RunResults {
    taq::standin::LoadResult closed, open;
    CpuShare cpu;
};

RunResults relay_run()
{
    BenchDir dir;
    QX_MSGQUEUE reply = nullptr;
    if (QX_MsgQueueCreate(&reply, kReplyQueue, 0x41) != QX_OK) return {};
    RunResults r;
    {
        Hop a(kRequestQueue, kTxQueue, false), b(kTxQueue, kRxQueue, false), c(kRxQueue, kReplyQueue, true);
        if (a.ok() && b.ok() && c.ok()) {
            double p0 = 0, h0 = 0;
            r.closed = closed_loop(reply, [&] {
                p0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
                h0 = a.cpu() + b.cpu() + c.cpu();
            });
            const double hops = a.cpu() + b.cpu() + c.cpu() - h0;
            const double all = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
            if (r.closed.replies > 0 && r.closed.seconds > 0) {
                r.cpu.relay_us = hops * 1e6 / r.closed.replies;
                r.cpu.generator_us = (all - hops) * 1e6 / r.closed.replies;
                r.cpu.busy_cores = all / r.closed.seconds;
            }
            // The same open-loop load as the module gets: the latency the
            // machine itself adds at that rate, waits for a core included.
            r.open = taq::standin::run_load(reply, kRequestQueue, open_loop());
        }
    }
    QX_MsgQueueClose(&reply);
    return r;
}

// The module and the host stand-in on a sample installation, closed loop
// then open loop. Empty results (replies 0) when they did not come up.
RunResults sale_run(bool sync)
{
    BenchDir dir;
    qx::SystemClock clock;
    for (const auto& c : taq::sample::default_companies())
        if (taq::sample::add_company(".", c, clock.local(), true) != QX_OK) return {};
    if (!sync) {
        std::ofstream ini("config/taqel.ini", std::ios::binary);
        ini << "[Gravacao]\r\nSincronizaDisco=0\r\n";
        if (!ini) return {};
    }
    QX_MSGQUEUE reply = nullptr;
    if (QX_MsgQueueCreate(&reply, kReplyQueue, 0x41) != QX_OK) return {};
    RunResults r;
    const pid_t host = spawn({TAQHOST_BIN, "--base", dir.path(), "--quiet"}, dir.path());
    pid_t module = -1;
    if (wait_for_socket(kTxQueue)) {
        module = spawn({TAQVALMORO_BIN}, dir.path());
        if (wait_for_socket(kRequestQueue) && wait_for_socket(kRxQueue)) {
            double g0 = 0, m0 = 0, h0 = 0;
            r.closed = closed_loop(reply, [&] {
                g0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
                m0 = process_cpu_seconds(module);
                h0 = process_cpu_seconds(host);
            });
            const double gen = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - g0;
            const double mod = process_cpu_seconds(module) - m0, hst = process_cpu_seconds(host) - h0;
            if (r.closed.replies > 0 && r.closed.seconds > 0) {
                const double n = r.closed.replies;
                r.cpu.generator_us = gen * 1e6 / n;
                r.cpu.module_us = mod * 1e6 / n;
                r.cpu.host_us = hst * 1e6 / n;
                r.cpu.busy_cores = (gen + mod + hst) / r.closed.seconds;
            }
            r.open = taq::standin::run_load(reply, kRequestQueue, open_loop());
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
        const RunResults relays = relay_run();
        const taq::standin::LoadResult& relay = relays.closed;
        const CpuShare& relay_cpu = relays.cpu;
        const RunResults both = sale_run(true);
        const RunResults unsynced = sale_run(false);
        const taq::standin::LoadResult& sale = both.closed;
        const taq::standin::LoadResult& open = both.open;
        if (sale.replies == 0 || relay.replies == 0 || unsynced.closed.replies == 0) {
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
        state.counters["relay_open_p50_us"] = taq::standin::percentile(relays.open.latency_us, 50);
        state.counters["relay_open_p99_us"] = taq::standin::percentile(relays.open.latency_us, 99);
        state.counters["open_offered_per_s"] = open.offered_per_second;
        state.counters["open_lost"] = open.lost;
        state.counters["open_p50_us"] = taq::standin::percentile(open.latency_us, 50);
        state.counters["open_p99_us"] = taq::standin::percentile(open.latency_us, 99);
        state.counters["relay_generator_cpu_us"] = relay_cpu.generator_us;
        state.counters["relay_hops_cpu_us"] = relay_cpu.relay_us;
        state.counters["relay_busy_cores"] = relay_cpu.busy_cores;
        state.counters["sale_generator_cpu_us"] = both.cpu.generator_us;
        state.counters["module_cpu_us"] = both.cpu.module_us;
        state.counters["host_cpu_us"] = both.cpu.host_us;
        state.counters["sale_busy_cores"] = both.cpu.busy_cores;
        state.counters["ratio"] = relay.per_second() > 0 ? sale.per_second() / relay.per_second() : 0;
        state.counters["nosync_per_s"] = unsynced.closed.per_second();
        state.counters["nosync_p99_us"] = taq::standin::percentile(unsynced.closed.latency_us, 99);
        state.counters["nosync_open_p99_us"] = taq::standin::percentile(unsynced.open.latency_us, 99);
        state.counters["nosync_open_lost"] = unsynced.open.lost;
        state.counters["nosync_module_cpu_us"] = unsynced.cpu.module_us;
    }
}
BENCHMARK(BM_ApprovedSalesVsRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
