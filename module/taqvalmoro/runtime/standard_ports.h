// The module's own implementation of its ports: every handler the spine and
// the other folders reach through core/ports.h.
#pragma once

#include "core/module.h"
#include "products/database_product_base.h"
#include "products/product_base.h"
#include "tables/table_load.h"

#include <memory>

namespace taq {

class StandardPorts : public RequestHandlers,
                      public Reversals,
                      public CompanyOpening,
                      public TableLoader,
                      public BinService,
                      public EmvFiles {
public:
    // Points every port of the module at this object; the product base,
    // unless one was set before, is the one on the switch's product database
    // when the environment has it, else the built-in one.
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

    void cancel(Module& m, std::size_t timeout_index, int reason) override;
    void reversal(Module& m, const std::string& nsu, const std::string& company, const std::string& mmdd,
                  bool reschedule) override;
    void schedule_retry(Module& m, const std::string& company, const std::string& nsu,
                        const std::string& mmdd) override;
    void cancel_retry(Module& m, const std::string& company, const std::string& nsu,
                      const std::string& mmdd) override;

    bool solicita_abertura(Module& m, std::size_t slot) override;
    int park_request(Module& m, std::size_t slot) override;
    void opening_completion(Module& m, std::size_t slot) override;
    void reopen(Module& m, std::size_t slot) override;

    void forced_load(Module& m, std::size_t slot) override;
    void request_table_load(Module& m, std::size_t slot, const TxRecordPair& announcing) override;
    bool table_load_page(Module& m, std::size_t slot, const TxRecordPair& record) override;
    void load_expired(Module& m, std::size_t slot, const TxRecordPair& record) override;
    void load_denied(Module& m, std::size_t slot, const TxRecordPair& record, std::string_view code) override;
    void table_code(Module& m, std::size_t slot, std::string_view value, const TxRecordPair& record) override;
    void load_number(Module& m, std::size_t slot, std::string_view value) override;
    void table_data(Module& m, std::size_t slot, int bit, std::string_view value) override;

    void consulta_bins(Module& m) override;
    void send_bin_list(Module& m, std::size_t slot) override;

    void write_emv_files(Module& m, std::size_t slot) override;

private:
    TableLoad load_;
    std::unique_ptr<ProductBase> own_products_;
};

}  // namespace taq
