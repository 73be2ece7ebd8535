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
#include "rot_arqs/framework_trace_handler.h"
#include "rot_arqs/operator_message.h"
#include "rot_arqs/trace.h"
#include "core/module.h"
#include "runtime/outbox.h"
#include "runtime/standard_ports.h"
#include "runtime/startup.h"

#include <csignal>
#include <cstdio>

#ifndef TAQ_BUILD_ID
#define TAQ_BUILD_ID "000000000000"
#endif

namespace {

// Raised by SIGINT or SIGTERM: the loops end in order and the process exits 0.
volatile std::sig_atomic_t g_stop_signal = 0;
void on_stop_signal(int) { g_stop_signal = 1; }

}  // namespace

int main(int argc, char** argv)
{
    std::int32_t trace_flag = 0;
    QX_BASICO_META meta;
    meta.version = "6.2.2.10";
    meta.description = "Modulo Taqel - Valmoro";
    meta.mode = "producao";
    meta.build_id = TAQ_BUILD_ID;
    meta.build_date = "20190604";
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

    qx::SystemClock clock;
    taq::AuditKey key;
    qx::make_dirs("config");
    QxStatus key_rc = taq::AuditKey::load_or_create(qx::framework_path(taq::kAuditKeyPath), key);
    if (key_rc != QX_OK) {
        std::fprintf(stderr, "Chave de audit indisponivel (%s): audit desativado\n",
                     std::string(qx_status_name(key_rc)).c_str());
    }
    taq::AuditFile audit(clock, taq::kModuleNumber, std::move(key));
    taq::OperatorMessageWriter messages(clock, taq::kModuleNumber, "TaqValmoro");
    taq::FrameworkTraceHandler handler(&audit, &messages);
    handler.register_into(taq::TraceRegistry::instance());

    // The PDV queues and the host driver channels of the module's network,
    // both on the switch's message queues.
    taq::PdvQueues pdv;
    taq::MsgQueueTransport transport;
    taq::DriverChannels drivers(clock, transport);
    taq::DriverHostChannel host(drivers);
    taq::retry::RetryScheduler retries(clock, taq::kModuleNumber);
    taq::Outbox outbox(pdv, host);
    taq::Module module(taq::Environment{clock, outbox.pdv(), outbox.host(), trace_flag != 0, &retries, &outbox});
    taq::StandardPorts ports;
    ports.install(module);
    taq::ModuleServices services;
    services.start_audit = [&audit] {
        const int rc = static_cast<int>(audit.start(taq::kAuditDefaultDir));
        // Records are appended by the audit's own thread in batches, off the
        // transaction path; audit.close() at the end writes what is queued.
        audit.start_writer();
        return rc;
    };
    services.start_pdv = [&pdv, &meta] {
        // The queues get the start-up record without the command line.
        QX_BASICO_META copy = meta;
        copy.argc = 0;
        copy.argv = nullptr;
        copy.trace_flag_out = nullptr;
        pdv.inicia_comunicacao_pdv(copy, sizeof copy);
    };
    services.start_host = [&drivers] {
        if (drivers.IniciaComunicacaoDriver(taq::kHostNetwork, taq::kHostDriverFlags) < 0)
            TQ_TRACE(taq::kModuleContext, "inicializa", "Erro na IniciaComunicacaoDriver");
    };
    taq::ModuleRunner runner(module, std::move(services));

    int rc = runner.inicializa();
    if (rc >= 0) return rc;
    rc = runner.start_threads();
    if (rc >= 0) return rc;

    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    rc = runner.run_main_loop([] { return g_stop_signal != 0; });
    pdv.shutdown();
    drivers.stop();
    retries.stop();
    runner.stop_and_join(true);
    handler.unregister();
    audit.close();
    return rc;
}
