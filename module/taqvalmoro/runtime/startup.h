// Module initialisation and the threads around the module object.
#pragma once

#include "core/module.h"
#include "espelho/export_log.h"
#include "prodtaqel/product_base.h"

#include <functional>
#include <memory>
#include <thread>

namespace taq {

// Framework services that start-up brings up in its fixed order. A service
// that is not attached is reported the way its failure would be.
struct ModuleServices {
    std::function<int()> start_audit;  // opens the first audit file
    // Binds the PDV queues (inicia_comunicacao_pdv); returns when the
    // switch's reply queue is open.
    std::function<void()> start_pdv;
    // Starts the host driver channels of the module's network.
    std::function<void()> start_host;
    // Once per pass of the main loop, without the module lock: the beat
    // (status file, watchdog).
    std::function<void()> beat;
};

// config/taqel.ini [Gravacao] SincronizaDisco: 0 lets records and messages
// go without waiting for the disk (a power cut may then lose transactions
// already answered); anything else, or no setting, waits.
bool disk_sync_setting();

class ModuleRunner {
public:
    ModuleRunner(Module& m, ModuleServices services) : m_(m), services_(std::move(services)) {}
    ~ModuleRunner() { stop_and_join(); }
    ModuleRunner(const ModuleRunner&) = delete;
    ModuleRunner& operator=(const ModuleRunner&) = delete;

    // inicializa: returns -1 when the module goes on, or the exit code.
    int inicializa();
    // Start message, RxPdv and RxHost threads: -1, or the exit code.
    int start_threads();
    // The one-second loop; returns 0 when the stop flag is raised.
    int run_main_loop(const std::function<bool()>& stop_requested);
    // Raises the stop flag and waits for TabEstab; the receiving threads wait
    // in their channels, so they are joined only when the caller has ended
    // the channels (join_receivers), otherwise left to end with the process.
    void stop_and_join(bool join_receivers = false);

private:
    // Under the module lock, after the product database was checked: its
    // group connection to the company directory when it is back, and the
    // BIN updates it still owes.
    void after_product_check(prodtaqel::Availability products);

    Module& m_;
    ModuleServices services_;
    std::thread tab_estab_;
    std::thread rx_pdv_;
    std::thread rx_host_;
    std::shared_ptr<espelho::ExportLog> export_log_;
};

}  // namespace taq
