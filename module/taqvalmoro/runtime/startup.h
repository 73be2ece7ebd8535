// Module initialisation and the threads around the module object.
#pragma once

#include "core/module.h"
#include "runtime/drain.h"
#include "espelho/export_log.h"
#include "prodtaqel/product_base.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace taq {

// The process's framework services, which start-up brings up in its fixed
// order and the main loop beats; main gives the real ones. A runner without
// them (tests) starts the module alone.
class ModuleServices {
public:
    virtual ~ModuleServices() = default;
    // Opens the first audit file; a failure is the audit's to report.
    virtual void start_audit() = 0;
    // Binds the PDV queues (inicia_comunicacao_pdv); returns when the
    // switch's reply queue is open or the module is stopping.
    virtual void start_pdv() = 0;
    // Starts the host driver channels of the module's network.
    virtual void start_host() = 0;
    // Once per pass of the main loop, without the module lock: the status
    // file and the watchdog.
    virtual void beat() = 0;
    // A stop finishes the work under way (runtime/drain.h): told once a
    // second while it waits (the transactions it waits for, the seconds it
    // may still wait), and when it has ended (the transactions left in
    // doubt). Nobody is told by default.
    virtual void draining(std::size_t waiting, std::int64_t seconds_left)
    {
        (void)waiting;
        (void)seconds_left;
    }
    virtual void drained(std::size_t in_doubt) { (void)in_doubt; }
};

// config/taqel.ini [Gravacao] SincronizaDisco: 0 lets records and messages
// go without waiting for the disk (a power cut may then lose transactions
// already answered); anything else, or no setting, waits.
bool disk_sync_setting();

class ModuleRunner {
public:
    explicit ModuleRunner(Module& m, ModuleServices* services = nullptr) : m_(m), services_(services) {}
    ~ModuleRunner() { stop_and_join(); }
    ModuleRunner(const ModuleRunner&) = delete;
    ModuleRunner& operator=(const ModuleRunner&) = delete;

    // inicializa: returns -1 when the module goes on, or the exit code.
    int inicializa();
    // Start message, RxPdv and RxHost threads: -1, or the exit code.
    int start_threads();
    // The one-second loop; returns 0 once the module's stop flag is raised
    // (by a stop signal or stop_and_join), or once the drain that a stop
    // request (drain_requested) began has ended.
    int run_main_loop();
    // Raises the stop flag and waits for TabEstab; the receiving threads wait
    // in their channels, so they are joined only when the caller has ended
    // the channels (join_receivers), otherwise left to end with the process.
    void stop_and_join(bool join_receivers = false);

private:
    // Under the module lock, after the product database was checked: its
    // group connection to the company directory when it is back, and the
    // BIN updates it still owes.
    void after_product_check(prodtaqel::Availability products);
    // Waits about a second in short slices; ends early when the module
    // stops, when a stop is asked for and no drain has begun, or when the
    // drain under way has finished.
    void wait_a_second(StopDrain* drain);

    Module& m_;
    ModuleServices* services_;
    std::thread tab_estab_;
    std::thread rx_pdv_;
    std::thread rx_host_;
    std::shared_ptr<espelho::ExportLog> export_log_;
};

}  // namespace taq
