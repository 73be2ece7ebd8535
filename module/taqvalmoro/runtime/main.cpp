// taqvalmoro: the Valmoro authorizer module process. main builds the start-up
// record, runs the framework start-up, wires the framework services to the
// module object and runs the one-second loop until it is asked to stop.
#include "intercom/host_driver.h"
#include "intercom/msgqueue_transport.h"
#include "interpdv/pdv_queues.h"
#include "monitor/basico_meta.h"
#include "qx_clock.h"
#include "qx_file.h"
#include "rot_arqs/audit_cipher.h"
#include "rot_arqs/audit_file.h"
#include "rot_arqs/event_log.h"
#include "rot_arqs/framework_trace_handler.h"
#include "rot_arqs/installation_key.h"
#include "rot_arqs/operator_message.h"
#include "rot_arqs/trace.h"
#include "core/module.h"
#include "core/version.h"
#include "runtime/outbox.h"
#include "runtime/instance_lock.h"
#include "runtime/standard_ports.h"
#include "runtime/startup.h"
#include "status/link_watch.h"
#include "status/queue_wait.h"
#include "status/status_reporter.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>

#ifndef TAQ_BUILD_ID
#define TAQ_BUILD_ID "000000000000"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: taqvalmoro [--version | -v | --help | -h]\n"
    "\n"
    "The Valmoro authorizer module of the Taqel switch. It runs in the switch's\n"
    "base directory, named by TAQEL_DIR (default /Taqel), and serves the\n"
    "module's PDV request queue and host driver channel until SIGINT or SIGTERM.\n"
    "Told to stop, it takes no new transactions and waits (at most 25 s) for the\n"
    "answers the host still owes, then stops; a second SIGINT or SIGTERM stops at\n"
    "once (what has no answer is reversed at the next start).\n"
    "\n"
    "Environment:\n"
    "  TAQEL_DIR   the switch's base directory\n"
    "  TQTRACE     ON: trace to the console\n"
    "\n"
    "Exit codes: 0 stopped by a signal (or --version, --help); 1 start-up\n"
    "failure (base directory missing or without a config folder, another module\n"
    "on the same installation, audit key, threads); 9 the module lock could not\n"
    "be created.\n";

// SIGINT and SIGTERM are taken by one thread with sigwait, whatever phase the
// module is in: every other thread has them blocked. SIGUSR2 ends the thread
// when the process stops on its own.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&set_);
        for (int s : {SIGINT, SIGTERM, SIGUSR2}) sigaddset(&set_, s);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    // On the first stop signal, on the signal thread: the service manager
    // hears the module is stopping. A module that serves finishes the work
    // under way first (its main loop drains, then stops); before that, and
    // at a second stop signal, the module's loops are told to end at once
    // and the wait for the switch's reply queue ends.
    void start(taq::Module& module, taq::PdvQueues& pdv, taq::status::ServiceNotifier& notifier)
    {
        thread_ = std::thread([this, &module, &pdv, &notifier] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set_, &sig) != 0) continue;
                if (sig == SIGUSR2) return;
                if (!raised_.exchange(true)) {
                    notifier.stopping();
                    if (serving_) {
                        module.drain_requested = true;
                        continue;
                    }
                }
                module.stop = true;
                pdv.shutdown();
            }
        });
    }
    // From now on a stop signal lets the module finish its work.
    void serving() { serving_ = true; }
    bool raised() const { return raised_; }
    ~StopSignals()
    {
        if (!thread_.joinable()) return;
        pthread_kill(thread_.native_handle(), SIGUSR2);
        thread_.join();
    }

private:
    sigset_t set_;
    std::atomic<bool> raised_{false};
    std::atomic<bool> serving_{false};
    std::thread thread_;
};

// The framework services of the process, as start-up and the main loop call them.
class ProcessServices final : public taq::ModuleServices {
public:
    ProcessServices(taq::AuditFile& audit, taq::PdvQueues& pdv, const QX_BASICO_META& meta,
                    taq::DriverChannels& drivers, taq::status::StatusReporter& status,
                    taq::status::ServiceNotifier& notifier)
        : audit_(audit), pdv_(pdv), meta_(meta), drivers_(drivers), status_(status), notifier_(notifier)
    {
    }

    void start_audit() override
    {
        // Start-up goes on whatever became of the first audit file.
        (void)audit_.start(taq::kAuditDefaultDir);
        // Records are appended by the audit's own thread in batches, off the
        // transaction path; audit.close() at the end writes what is queued.
        audit_.start_writer();
    }
    void start_pdv() override
    {
        // The queues get the start-up record without the command line.
        QX_BASICO_META copy = meta_;
        copy.argc = 0;
        copy.argv = nullptr;
        copy.trace_flag_out = nullptr;
        pdv_.inicia_comunicacao_pdv(copy, sizeof copy);
    }
    void start_host() override
    {
        if (drivers_.IniciaComunicacaoDriver(taq::kHostNetwork, taq::kHostDriverFlags) < 0)
            TQ_TRACE(taq::kModuleContext, "inicializa", "Erro na IniciaComunicacaoDriver");
    }
    void beat() override { status_.beat(); }
    // The operator at the console and the service manager hear what a stop
    // waits for.
    void draining(std::size_t waiting, std::int64_t seconds_left) override
    {
        if (!told_drain_) {
            told_drain_ = true;
            std::printf("taqvalmoro: stopping: no new transactions; waiting up to %lld s for %zu answers from the "
                        "host (a second SIGTERM or SIGINT stops at once)\n",
                        static_cast<long long>(seconds_left), waiting);
            std::fflush(stdout);
        }
        notifier_.status(taq::qx_fmt("draining %zu answers", waiting));
    }
    void drained(std::size_t in_doubt) override
    {
        if (in_doubt == 0) std::printf("taqvalmoro: stopping: every transaction sent to the host was answered\n");
        else
            std::printf("taqvalmoro: stopping: %zu transactions left without an answer from the host, in doubt: "
                        "they are reversed at the next start\n",
                        in_doubt);
        std::fflush(stdout);
        notifier_.status(in_doubt == 0 ? "stopping" : taq::qx_fmt("stopping, %zu in doubt", in_doubt));
    }

private:
    taq::AuditFile& audit_;
    taq::PdvQueues& pdv_;
    const QX_BASICO_META& meta_;
    taq::DriverChannels& drivers_;
    taq::status::StatusReporter& status_;
    taq::status::ServiceNotifier& notifier_;
    bool told_drain_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    // Any argument is looked at before anything is touched: --help prints the
    // usage; the version options are the framework's; anything else is
    // ignored, as the switch may start its modules with arguments of its own.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // The service manager hears of the module (when it runs as a service).
    taq::status::ServiceNotifier notifier;
    // Before any thread exists, so that every thread inherits the mask.
    StopSignals signals;
    std::int32_t trace_flag = 0;
    QX_BASICO_META meta;
    meta.version = taq::kModuleVersion;
    meta.description = "Modulo Taqel - Valmoro";
    meta.mode = "producao";
    meta.build_id = TAQ_BUILD_ID;
    meta.build_date = taq::kModuleBuildDate;
    meta.architecture = "x86-32";
    meta.operating_system = "windows";
    meta.compiler = "msvc9";
    meta.company_name = "Taqel Meios de Pagamento";
    meta.legal_copyright = "Copyright (C) Taqel Meios de Pagamento. Todos os direitos reservados.";
    meta.legal_trademark = "Taqel e marca registrada de Taqel Meios de Pagamento.";
    meta.module_kind = 1;
    meta.argc = argc;
    meta.module_number = taq::kModuleNumber;
    meta.argv = argv;
    meta.trace_flag_out = &trace_flag;

    taq::FrameworkInfo info = taq::QX_BasicoInicializaInterno(meta, sizeof meta);
    for (int i = 1; i < argc; ++i) std::fprintf(stderr, "taqvalmoro: argument \"%s\" ignored (see --help)\n", argv[i]);
    // An installation has its config folder; a base without one (an empty or
    // mistyped TAQEL_DIR) is refused before anything is written into it.
    if (struct stat st {}; ::stat("config", &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "taqvalmoro: the base directory \"%s\" (TAQEL_DIR) is not a switch installation: it has "
                             "no config folder. Set TAQEL_DIR to the installation, or lay out a sample one with "
                             "taqsample.\n", info.base_dir.c_str());
        return 1;
    }

    // One module per installation: a second one stops here, before it writes
    // anything (audit file, key, log) into the installation.
    taq::InstanceLock instance;
    if (std::string why; !instance.acquire(taq::pdv_request_queue_name(taq::kModuleNumber), why)) {
        std::fprintf(stderr, "taqvalmoro: %s\n", why.c_str());
        return 1;
    }

    qx::SystemClock clock;
    // The installation key enciphers the audit files and the retry files of
    // pending reversals: it is created only for a fresh installation. A key
    // missing where such files exist, unreadable or of the wrong size stops
    // the module: a new key would leave the old audit unreadable and the
    // pending reversals unsent.
    taq::AuditKey key;
    // Every operator message also goes to the system log ("Taqel"), with
    // the priority and identifier of its kind.
    taq::SyslogEventLog events;
    taq::OperatorMessageWriter messages(clock, taq::kModuleNumber, "TaqValmoro");
    messages.set_event_log(&events);
    if (const taq::InstallationKeyCheck chk = taq::load_installation_key(taq::installation_key_paths(), key);
        chk.status != QX_OK) {
        std::fprintf(stderr, "%s\n", chk.message.c_str());
        (void)messages.write(chk.message);  // the console line above says the same
        return taq::kExitInstallationKey;
    }
    taq::AuditFile audit(clock, taq::kModuleNumber, std::move(key));
    taq::FrameworkTraceHandler handler(&audit, &messages);
    handler.register_into(taq::TraceRegistry::instance());

    // The PDV queues and the host driver channels of the module's network,
    // both on the switch's message queues.
    taq::PdvQueues pdv;
    // Start-up's wait for the switch's reply queue is told every 10 s, never silent.
    taq::status::QueueWaitReport reply_queue_wait(notifier);
    pdv.set_wait_report(std::ref(reply_queue_wait));
    taq::MsgQueueTransport transport;
    taq::DriverChannels drivers(clock, transport);
    taq::DriverHostChannel host(drivers);
    // The host link alarm and the day's counts follow the channels and the log.
    taq::HostLinkAlarm link(clock);
    taq::status::DayTally tally(clock, &link);
    drivers.set_undelivered_listener(taq::status::undelivered_to_alarm(tally, link, taq::kHostNetwork));
    host.set_link_alarm(&link);
    taq::retry::RetryScheduler retries(clock, taq::kModuleNumber);
    // Records reach the disk before any peer hears of them, unless the
    // installation turned that off.
    qx::SyncGroup sync(taq::disk_sync_setting());
    taq::Outbox outbox(pdv, host, &sync);
    taq::prodtaqel::ProductBase products;
    taq::Module module(
        taq::Environment{clock, outbox.pdv(), outbox.host(), trace_flag != 0, &retries, &outbox, &products, &sync});
    module.env.records = &tally;
    taq::StandardPorts ports;
    ports.install(module);
    taq::status::StatusReporter status(module, {tally, &link, &notifier,
                                                [&drivers] { return drivers.frames_waiting(taq::kHostNetwork); },
                                                taq::status::disk_min_free_setting(), taq::status::kStatusFile,
                                                TAQ_BUILD_ID});
    ProcessServices services(audit, pdv, meta, drivers, status, notifier);
    taq::ModuleRunner runner(module, &services);
    // A stop signal at any phase: the wait for the switch's reply queue ends,
    // the loops end in order, and the queues and files are closed below.
    signals.start(module, pdv, notifier);

    int rc = runner.inicializa();
    if (rc < 0 && !signals.raised()) rc = runner.start_threads();
    if (rc < 0 && !signals.raised()) {
        tally.serving();
        status.beat();
        notifier.ready();
    }
    // A stop signal from here on lets the module finish its work first;
    // one that came before has raised the stop flag, which ends the loop
    // at once.
    signals.serving();
    if (rc < 0) rc = signals.raised() && !module.drain_requested ? 0 : runner.run_main_loop();
    pdv.shutdown();
    drivers.stop();
    retries.stop();
    runner.stop_and_join(true);
    status.stopped();
    // The threads that reply have ended: what the outbox still holds goes to
    // the channels, and what still waits for the switch's reply queue is
    // sent or reported before the trace goes.
    outbox.flush();
    pdv.close_replies();
    handler.unregister();
    audit.close();
    return rc;
}
