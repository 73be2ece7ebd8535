// A module for tests: the module's own ports, any of which a test may
// replace by a hook (m.on.<handler> = ...) to watch the call or to stand in
// for the handler.
#pragma once

#include "runtime/standard_ports.h"

#include <functional>
#include <string>
#include <string_view>

namespace taq::testing {

struct PortHooks {
    std::function<void(Module&)> transaction;
    std::function<void(Module&)> terminal_service;
    std::function<void(Module&)> terminal_closing;
    std::function<void(Module&)> undo_last;
    std::function<void(Module&)> confirmation;
    std::function<void(Module&)> non_confirmation;
    std::function<void(Module&)> pending_confirmation;
    std::function<void(Module&)> pending_undo;
    std::function<void(Module&)> host_message;
    std::function<void(Module&, std::size_t, int)> cancel;
    std::function<void(Module&, const std::string&, const std::string&, const std::string&, bool)> reversal;
    std::function<void(Module&, const std::string&, const std::string&, const std::string&)> schedule_retry;
    std::function<void(Module&, const std::string&, const std::string&, const std::string&)> cancel_retry;
    std::function<bool(Module&, std::size_t)> solicita_abertura;
    std::function<int(Module&, std::size_t)> park_request;
    std::function<void(Module&, std::size_t)> opening_completion;
    std::function<void(Module&, std::size_t)> reopen;
    std::function<void(Module&, std::size_t)> forced_load;
    std::function<void(Module&, std::size_t, const TxRecordPair&)> request_table_load;
    std::function<bool(Module&, std::size_t, const TxRecordPair&)> table_load_page;
    std::function<void(Module&, std::size_t, std::string_view)> table_code;
    std::function<void(Module&, std::size_t, std::string_view)> load_number;
    std::function<void(Module&, std::size_t, int, std::string_view)> table_data;
    std::function<void(Module&)> consulta_bins;
    std::function<void(Module&, std::size_t)> send_bin_list;
    std::function<void(Module&, std::size_t)> write_emv_files;
};

class TestPorts : public StandardPorts {
public:
    explicit TestPorts(PortHooks& hooks) : on(hooks) {}
    PortHooks& on;

    void transaction(Module& m) override
    {
        if (on.transaction) return on.transaction(m);
        return StandardPorts::transaction(m);
    }
    void terminal_service(Module& m) override
    {
        if (on.terminal_service) return on.terminal_service(m);
        return StandardPorts::terminal_service(m);
    }
    void terminal_closing(Module& m) override
    {
        if (on.terminal_closing) return on.terminal_closing(m);
        return StandardPorts::terminal_closing(m);
    }
    void undo_last(Module& m) override
    {
        if (on.undo_last) return on.undo_last(m);
        return StandardPorts::undo_last(m);
    }
    void confirmation(Module& m) override
    {
        if (on.confirmation) return on.confirmation(m);
        return StandardPorts::confirmation(m);
    }
    void non_confirmation(Module& m) override
    {
        if (on.non_confirmation) return on.non_confirmation(m);
        return StandardPorts::non_confirmation(m);
    }
    void pending_confirmation(Module& m) override
    {
        if (on.pending_confirmation) return on.pending_confirmation(m);
        return StandardPorts::pending_confirmation(m);
    }
    void pending_undo(Module& m) override
    {
        if (on.pending_undo) return on.pending_undo(m);
        return StandardPorts::pending_undo(m);
    }
    void host_message(Module& m) override
    {
        if (on.host_message) return on.host_message(m);
        return StandardPorts::host_message(m);
    }
    void cancel(Module& m, std::size_t i, int reason) override
    {
        if (on.cancel) return on.cancel(m, i, reason);
        return StandardPorts::cancel(m, i, reason);
    }
    void reversal(Module& m, const std::string& nsu, const std::string& company, const std::string& mmdd, bool reschedule) override
    {
        if (on.reversal) return on.reversal(m, nsu, company, mmdd, reschedule);
        return StandardPorts::reversal(m, nsu, company, mmdd, reschedule);
    }
    void schedule_retry(Module& m, const std::string& company, const std::string& nsu, const std::string& mmdd) override
    {
        if (on.schedule_retry) return on.schedule_retry(m, company, nsu, mmdd);
        return StandardPorts::schedule_retry(m, company, nsu, mmdd);
    }
    void cancel_retry(Module& m, const std::string& company, const std::string& nsu, const std::string& mmdd) override
    {
        if (on.cancel_retry) return on.cancel_retry(m, company, nsu, mmdd);
        return StandardPorts::cancel_retry(m, company, nsu, mmdd);
    }
    bool solicita_abertura(Module& m, std::size_t slot) override
    {
        if (on.solicita_abertura) return on.solicita_abertura(m, slot);
        return StandardPorts::solicita_abertura(m, slot);
    }
    int park_request(Module& m, std::size_t slot) override
    {
        if (on.park_request) return on.park_request(m, slot);
        return StandardPorts::park_request(m, slot);
    }
    void opening_completion(Module& m, std::size_t slot) override
    {
        if (on.opening_completion) return on.opening_completion(m, slot);
        return StandardPorts::opening_completion(m, slot);
    }
    void reopen(Module& m, std::size_t slot) override
    {
        if (on.reopen) return on.reopen(m, slot);
        return StandardPorts::reopen(m, slot);
    }
    void forced_load(Module& m, std::size_t slot) override
    {
        if (on.forced_load) return on.forced_load(m, slot);
        return StandardPorts::forced_load(m, slot);
    }
    void request_table_load(Module& m, std::size_t slot, const TxRecordPair& announcing) override
    {
        if (on.request_table_load) return on.request_table_load(m, slot, announcing);
        return StandardPorts::request_table_load(m, slot, announcing);
    }
    bool table_load_page(Module& m, std::size_t slot, const TxRecordPair& record) override
    {
        if (on.table_load_page) return on.table_load_page(m, slot, record);
        return StandardPorts::table_load_page(m, slot, record);
    }
    void table_code(Module& m, std::size_t slot, std::string_view v, const TxRecordPair& record) override
    {
        if (on.table_code) return on.table_code(m, slot, v);
        return StandardPorts::table_code(m, slot, v, record);
    }
    void load_number(Module& m, std::size_t slot, std::string_view v) override
    {
        if (on.load_number) return on.load_number(m, slot, v);
        return StandardPorts::load_number(m, slot, v);
    }
    void table_data(Module& m, std::size_t slot, int bit, std::string_view v) override
    {
        if (on.table_data) return on.table_data(m, slot, bit, v);
        return StandardPorts::table_data(m, slot, bit, v);
    }
    void consulta_bins(Module& m) override
    {
        if (on.consulta_bins) return on.consulta_bins(m);
        return StandardPorts::consulta_bins(m);
    }
    void send_bin_list(Module& m, std::size_t slot) override
    {
        if (on.send_bin_list) return on.send_bin_list(m, slot);
        return StandardPorts::send_bin_list(m, slot);
    }
    void write_emv_files(Module& m, std::size_t slot) override
    {
        if (on.write_emv_files) return on.write_emv_files(m, slot);
        return StandardPorts::write_emv_files(m, slot);
    }
};

// The module with its ports installed; m.on holds the hooks.
struct TestModule : Module {
    explicit TestModule(Environment e) : Module(std::move(e)) { ports_impl.install(*this); }
    PortHooks on;
    TestPorts ports_impl{on};
};

}  // namespace taq::testing
