#include "runtime/startup.h"

#include "core/outcome.h"

#include "runtime/spine.h"
#include "txlog/txlog.h"
#include "core/version.h"

#include "lifecycle/lifecycle.h"

#include "qx_file.h"
#include "qx_inifile.h"
#include "rot_arqs/trace.h"
#include "rot_aux/console.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

namespace taq {

namespace {

// The most expired entries the sweep handles per hold of the module lock.
constexpr int kExpiriesPerHold = 8;

// A start-up problem told to the operator is also shown on the console when
// console tracing is on.
void print_when_tracing(const Module& m, const char* text)
{
    if (m.env.console_trace) std::printf("%s\n", text);
}

// Starts one of the module's threads; a failure is traced under the name of
// the function that starts it (caller_fn).
bool start_thread(std::thread& t, int (*body)(Module&), Module& m, const char* name, const char* caller_fn)
{
    try {
        t = std::thread([body, &m] { body(m); });
        return true;
    } catch (const std::system_error& e) {
        std::printf("ERRO %d no beginthread\n", e.code().value());
        std::fflush(stdout);
        TQ_TRACE(kModuleContext, caller_fn, qx_fmt("ERRO no beginthread (%s)", name));
        return false;
    }
}

}  // namespace

bool disk_sync_setting()
{
    return qx::ini::get_int("config/taqel.ini", "Gravacao", "SincronizaDisco", 1) != 0;
}

int ModuleRunner::inicializa()
{
    // The retry scheduler may call the module back as soon as it has started
    // (retries reloaded from a previous run): they wait until start-up ends.
    // What start-up sends to the host leaves once the lock is released.
    SendsHeld held(m_.env.outbox);
    std::lock_guard g(m_.lock);
    std::vector<InDoubtSale> in_doubt;
    // 1-3: the module lock, the parked requests and the company slots are
    // members of the module object and exist once it is built; the company
    // slots' first 2000 may have failed to be had.
    if (!m_.companies.initialised()) return 1;
    if (services_) services_->start_audit();
    if (m_.env.sync && !m_.env.sync->enabled()) {
        const char* text = "Aviso: SincronizaDisco=0 em config/taqel.ini: transacoes ja respondidas podem se perder "
                           "numa queda de energia";
        TQ_TRACE_AUDIT(kModuleContext, "inicializa", text);
        print_when_tracing(m_, text);
    }
    if (define_transaction_log(m_)) {
        // Every pair the log writes is mirrored to the export file when the
        // switch asks for it; the mirror also gives the log companies' groups.
        export_log_ = std::make_shared<espelho::ExportLog>(m_.env.clock);
        m_.log->mirror = export_log_;
        in_doubt = startup_log_scan(m_);
    } else {
        const char* text = "Erro na definicao da Log";
        TQ_TRACE_AUDIT(kModuleContext, "inicializa", text);
        print_when_tracing(m_, text);
    }
    if (m_.env.console_trace) std::printf("inicializa_comunicacao_pdv\n");
    if (const QxStatus rc = start_retry_scheduler(m_); rc != QX_OK) {
        TQ_AUDIT_TEXT(kModuleContext, "inicializa",
                      qx_fmt("Erro:(%s) na QX_SchedulerRetryPrepare", std::string(qx_status_name(rc)).c_str()));
    }
    if (!start_thread(tab_estab_, tab_estab_thread, m_, "TabEstab", "inicializa")) return 1;
    if (services_) services_->start_pdv();
    if (m_.env.products) {
        // Failures are traced by the product layer; the built-in catalogue answers.
        (void)m_.env.products->InicializaProdutoTaqel(kModuleNumber);
        m_.env.products->set_multi_brand(false);
        if (export_log_) export_log_->directory().attach_groups(m_.env.products->groups());
    } else {
        TQ_TRACE(kModuleContext, "InicializaProdutoTaqel", "Base de produtos nao disponivel");
    }
    if (services_) services_->start_host();
    set_reversal_counter(m_, kReversalMarkPath);
    std::string brands = qx::framework_path("/taqel/./config/bandeiras.ini");
    if (m_.env.products) {
        (void)m_.env.products->load_brand_table();  // off unless "HabilitaBandeira" is "1"
    } else if (qx::ini::get_string(brands, "Geral", "HabilitaBandeira", "0", 2) == "1") {
        TQ_TRACE(kModuleContext, "inicializa", "Tabela de bandeiras nao disponivel");
    }
    // Sales the previous run left waiting for the host are reversed now that
    // the retry scheduler, the host channel and the reversal counter exist.
    m_.ports.requests->carry_out(m_, reverse_in_doubt(m_, in_doubt));
    // Retries the scheduler could not take up again are told now, before
    // any stop can come.
    if (m_.ports.retries) m_.ports.retries->report_ended(m_);
    return -1;
}

int ModuleRunner::start_threads()
{
    TQ_TRACE_AUDIT(kModuleContext, "main", kModuleStartMessage);
    if (!start_thread(rx_pdv_, rx_pdv_thread, m_, "RxPdv", "main")) return 1;
    if (!start_thread(rx_host_, rx_host_thread, m_, "RxHost", "main")) return 1;
    return -1;
}

int ModuleRunner::run_main_loop()
{
    int seconds = 0;
    std::optional<StopDrain> drain;
    while (!m_.stop) {
        wait_a_second(drain ? &*drain : nullptr);
        if (m_.stop) break;
        if (!drain && m_.drain_requested) {
            // A stop asked for: no new transaction from now on; what the
            // host was asked is waited for, up to the drain's bound.
            SendsHeld held(m_.env.outbox);
            std::lock_guard g(m_.lock);
            m_.ports.requests->carry_out(m_, drain.emplace().begin(m_));
        }
        // Every few seconds the product database is checked, or attached
        // again, before the module lock is taken: attaching may wait a little
        // on the database's locks and reads it whole for its quick check.
        const bool products_due = m_.env.products && ++seconds % prodtaqel::kAttachRetrySeconds == 0;
        const prodtaqel::Availability products =
            products_due ? m_.env.products->maintain() : prodtaqel::Availability::kUnchanged;
        // The sweep takes the lock for a few expiries at a time: many
        // expiring at once (the host gone) would otherwise keep the host's
        // messages and the PDVs' requests waiting for all of them. Their
        // replies and reversals leave each time the lock is released.
        const std::int64_t now = m_.env.clock.seconds();
        std::optional<std::size_t> drained;  // the drain's end: what it left in doubt
        StopDrain::Left waiting;             // while it goes on: what it waits for
        for (bool more = true; more && !m_.stop;) {
            SendsHeld held(m_.env.outbox);
            std::lock_guard g(m_.lock);
            more = timeout_sweep_part(m_, now, kExpiriesPerHold);
            if (more) continue;
            daily_reopen_check(m_);
            if (products_due) after_product_check(products);
            if (drain && drain->finished(m_)) drained = drain->end(m_, false);
            else if (drain) waiting = drain->left(m_);
        }
        if (services_) services_->beat();
        if (drain && !drained && services_) services_->draining(waiting.total(), drain->seconds_left(m_));
        if (drained) {
            if (services_) services_->drained(*drained);
            m_.stop = true;
        }
    }
    // A second stop request cut the drain short.
    if (drain && !drain->ended()) {
        SendsHeld held(m_.env.outbox);
        std::lock_guard g(m_.lock);
        const std::size_t in_doubt = drain->end(m_, true);
        if (services_) services_->drained(in_doubt);
    }
    return 0;
}

void ModuleRunner::wait_a_second(StopDrain* drain)
{
    constexpr int kSlices = 10;
    for (int i = 0; i < kSlices; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kSlices));
        if (m_.stop || (!drain && m_.drain_requested)) return;
        if (drain) {
            std::lock_guard g(m_.lock);
            if (drain->finished(m_)) return;
        }
    }
}

void ModuleRunner::after_product_check(prodtaqel::Availability products)
{
    if (products == prodtaqel::Availability::kBack && export_log_)
        export_log_->directory().attach_groups(m_.env.products->groups());
    // BIN updates made while the database was away, or that it refused, are
    // written now; a busy database is not waited for.
    if (m_.ports.products) (void)m_.ports.products->redo_pending_updates();  // what is left waits for the next check
}

void ModuleRunner::stop_and_join(bool join_receivers)
{
    m_.stop = true;
    if (tab_estab_.joinable()) tab_estab_.join();
    for (std::thread* t : {&rx_pdv_, &rx_host_}) {
        if (!t->joinable()) continue;
        if (join_receivers) t->join();
        else t->detach();
    }
}

}  // namespace taq
