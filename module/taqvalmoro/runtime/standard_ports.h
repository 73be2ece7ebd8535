// The module's own implementation of its ports, and the one place where the
// outcomes the handlers return are carried out: the spine hands each PDV
// record, host message and expired time-out to the handler here, and what
// that handler decided (a reply, a company opened or due to open again, the
// next step of a table load, a retry to cancel) is done here, in order.
#pragma once

#include "core/module.h"
#include "core/outcome.h"
#include "lifecycle/lifecycle.h"
#include "products/bins.h"
#include "products/database_products.h"
#include "products/company_tables_products.h"
#include "tables/table_load.h"

#include <memory>

namespace taq {

// Terminal closing: subtype 2 is answered "Terminal Fechado" with "00",
// subtype 4 gets no reply; the company state does not change.
Outcome terminal_closing_reply(Module& m);

class StandardPorts : public RequestHandlers {
public:
    // Points every port of the module at this object and the services it
    // owns; the product service, unless one was set before, is the one on
    // the switch's product base when the environment has it, else the one on
    // the company tables.
    void install(Module& m);

    void transaction(Module& m) override;
    void terminal_service(Module& m) override;
    void terminal_closing(Module& m) override;
    void undo_last(Module& m) override;
    void confirmation(Module& m) override;
    void non_confirmation(Module& m) override;
    void pending_confirmation(Module& m) override;
    void pending_undo(Module& m) override;
    void host_message(Module& m) override;
    void reversal(Module& m, const std::string& nsu, const std::string& company, const std::string& mmdd,
                  bool reschedule) override;
    void cancel(Module& m, std::size_t timeout_index, int reason) override;

    // Carries out what a handler decided, step by step, in order.
    void carry_out(Module& m, Outcome&& outcome) override;

    // The company table loads the host answers drive.
    TableLoad& table_load() { return load_; }

protected:
    SchedulerRetries retries_;
    CompanyBinService bins_;
    CompanyEmvFiles emv_;

private:
    TableLoad load_;
    std::unique_ptr<ProductService> own_products_;
};

}  // namespace taq
