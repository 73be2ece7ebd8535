// A module for tests: the module's own ports, any of which a test may
// replace by a hook (m.on.<handler> = ...) to watch the call or to stand in
// for the handler.
#pragma once

#include "runtime/standard_ports.h"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <variant>
#include <vector>
#include <utility>
#include <string>
#include <string_view>

namespace taq::testing {

// One optional hook per port, each taking the same arguments as its port, except schedule_retry,
// which gets no reversed pair; an empty std::function means the port's default runs.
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
    std::function<Outcome(Module&)> consulta_bins;
    std::function<void(Module&, std::size_t)> send_bin_list;
    std::function<void(Module&, std::size_t)> write_emv_files;
};

// Serves the standard ports and also the retry, bin and EMV services, so one object receives every
// call a test may hook; each override checks its hook first.
class TestPorts : public StandardPorts, public ReversalRetries, public BinService, public EmvFiles {
public:
    // Keeps a reference, not a copy: hooks set after construction take effect on the next call,
    // and the PortHooks must outlive this object.
    explicit TestPorts(PortHooks& hooks) : on(hooks) {}
    PortHooks& on;

    // The module's ports, the hooked services included.
    void install(Module& m)
    {
        // The standard install runs first and the three service pointers are set after it, so they
        // end up pointing at this object whatever the standard install put there.
        StandardPorts::install(m);
        m.ports.retries = this;
        m.ports.bins = this;
        m.ports.emv = this;
    }

    void transaction(Module& m) override
    {
        // A set hook replaces the handler, here and in every port below: the default is then not
        // run, so a hook that only watches leaves the handler's work undone.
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
    void schedule_retry(Module& m, const std::string& company, const std::string& nsu, const std::string& mmdd,
                        const TxRecordPair& reversed) override
    {
        // The hook is called without the reversed pair; only the default retry service receives
        // it.
        if (on.schedule_retry) return on.schedule_retry(m, company, nsu, mmdd);
        return retries_.schedule_retry(m, company, nsu, mmdd, reversed);
    }
    void cancel_retry(Module& m, const std::string& company, const std::string& nsu, const std::string& mmdd) override
    {
        if (on.cancel_retry) return on.cancel_retry(m, company, nsu, mmdd);
        return retries_.cancel_retry(m, company, nsu, mmdd);
    }
    // report_ended has no hook and always goes to the retry service.
    void report_ended(Module& m) override { retries_.report_ended(m); }
    Outcome consulta_bins(Module& m) override
    {
        if (on.consulta_bins) return on.consulta_bins(m);
        return bins_.consulta_bins(m);
    }
    void send_bin_list(Module& m, std::size_t slot) override
    {
        if (on.send_bin_list) return on.send_bin_list(m, slot);
        return bins_.send_bin_list(m, slot);
    }
    void write_emv_files(Module& m, std::size_t slot) override
    {
        if (on.write_emv_files) return on.write_emv_files(m, slot);
        return emv_.write_emv_files(m, slot);
    }
};

// The steps of an outcome by kind, for comparing with what a test expects:
// "reply", "host TYPE" (the host message's type, e.g. "host 0200"),
// "bins", "opened", "reopen", "load", "expire", "cancel retry".
inline std::vector<std::string> step_names(const Outcome& o)
{
    // One name per recognised step, in the order of o.steps; a step of a kind not listed adds no
    // name, so the result can be shorter than o.steps.
    std::vector<std::string> names;
    for (const FollowUp& step : o.steps) {
        std::visit(
            [&names](const auto& s) {
                using Step = std::decay_t<decltype(s)>;
                // Step is the held alternative without const or reference, so each is_same test
                // matches one type exactly; a SendToHost name takes at most four bytes: a message
                // starting 0200 gives "host 0200", a two-byte message 02 gives "host 02".
                if constexpr (std::is_same_v<Step, SendReply>) names.push_back("reply");
                else if constexpr (std::is_same_v<Step, SendToHost>)
                    names.push_back("host " + std::string(s.bytes.begin(), s.bytes.begin() + std::min<std::size_t>(4, s.bytes.size())));
                else if constexpr (std::is_same_v<Step, SendBinList>) names.push_back("bins");
                else if constexpr (std::is_same_v<Step, CompanyOpened>) names.push_back("opened");
                else if constexpr (std::is_same_v<Step, ReopenCompany>) names.push_back("reopen");
                else if constexpr (std::is_same_v<Step, StartTableLoad>) names.push_back("load");
                else if constexpr (std::is_same_v<Step, ExpireTableLoad>) names.push_back("expire");
                else if constexpr (std::is_same_v<Step, CancelRetry>) names.push_back("cancel retry");
            },
            step);
    }
    return names;
}

// The module with its ports installed; m.on holds the hooks.
struct TestModule : Module {
    // Module is built first, then on and ports_impl in declared order; install runs in the body,
    // once ports_impl exists.
    explicit TestModule(Environment e) : Module(std::move(e)) { ports_impl.install(*this); }
    PortHooks on;
    // Declared after on so that on is constructed before ports_impl binds its reference, and
    // destroyed after it.
    TestPorts ports_impl{on};

    // Carries out what a handler returned, as the spine does after it.
    void carry(Outcome&& outcome) { ports_impl.carry_out(*this, std::move(outcome)); }
    // Calls a handler that adds what follows to an outcome (its last
    // argument) and carries that out; returns what the handler returned.
    template <typename Handler, typename... Args>
    auto carrying(Handler&& handler, Args&&... args)
    {
        // The outcome starts empty and is passed last, after the caller's arguments, matching
        // handlers whose final parameter is the Outcome to fill.
        Outcome out;
        auto result = handler(*this, std::forward<Args>(args)..., out);
        // Carried out before returning, whatever the handler's result; if the handler throws,
        // nothing is carried. The handler must return a value, since its result is stored in auto.
        carry(std::move(out));
        return result;
    }
};

}  // namespace taq::testing
