// The module's companies: one slot per company it serves, with the company
// state of the terminal opening, the establishment record, the company
// configuration, the EMV switches and the company's tables. Slots are
// addressed by index; a pointer into the table must not be kept across an
// insertion or a compaction.
#pragma once

#include "bt_empresacnf/bt_empresacnf.h"
#include "tabempresa/company_slots.h"
#include "core/table_records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

// Company states of the terminal opening.
enum CompanyState : int {
    kCompanyNew = 0,           // slot just created
    kCompanyOpen = 1,
    kCompanyOpeningNeeded = 2, // the last attempt was not sent
    kCompanyOpeningSent = 3,   // opening request sent, answer awaited
    kCompanyReopenDue = 5,
};

// The establishment record of a company: the code right-aligned over '0' in
// 15 digits and the table-load block level of the installation.
struct EstablishmentRecord {
    std::string code15;
    int load_block = 0;  // 0 loads allowed, 1 none, 2 none from the host (negative: as read)
};

struct CompanySlot {
    std::string code;            // 8 characters
    int state = kCompanyNew;
    std::uint16_t header_version = 0;  // last request header version seen
    std::uint16_t forced_load = 0;
    std::int32_t load_state = 0;       // table-load state
    std::unique_ptr<CompanyTables> tables;        // none until a load succeeded
    std::optional<EstablishmentRecord> establishment;
    std::unique_ptr<BT_InfoEmpresa> config;       // the company configuration file
    std::unique_ptr<std::vector<std::uint8_t>> load_buffer;  // data of a table load in progress
    std::string last_summary;    // 50 characters kept for host bit 126
    std::vector<std::string> working_keys;  // at most 8 entries of 45 characters (terminal opening answer)
    std::string page_indicator;  // first 10 characters of the last table-load bit 81
    bool disable_aid_discard = false;
    bool disable_fallback = false;
};

// The company's host time-out in seconds (its configuration file); 0 when
// the configuration was not read.
std::int64_t host_timeout(const CompanySlot& slot);

// A slot made from a code and a state (tests, and the module's own slots).
CompanySlot make_company_slot(std::string_view code, int state = kCompanyNew, std::uint16_t header_version = 0);

class CompanyTable {
public:
    // max_capacity bounds the slots the table may hold (tests).
    explicit CompanyTable(std::size_t max_capacity = 1u << 24);
    bool initialised() const { return slots_.initialised(); }

    // Company lookup: the first slot whose 8-character code matches.
    std::optional<std::size_t> find(std::string_view code) const;
    // Appends a slot, growing the table when full; nothing when it cannot.
    std::optional<std::size_t> add(CompanySlot slot);
    std::size_t size() const { return slots_.count(); }
    std::size_t capacity() const { return slots_.capacity(); }
    CompanySlot& at(std::size_t i);
    const CompanySlot& at(std::size_t i) const;

    // Room for one more slot: grows when full; when it cannot grow, drops
    // every slot that in_use rejects (keeping the order) after tracing
    // "Compactando tabela empresas...". False when still full.
    bool make_room(const std::function<bool(const CompanySlot&)>& in_use);
    // Drops (and releases) every slot that matches, keeping the order.
    void drop_if(const std::function<bool(const CompanySlot&)>& match);

private:
    CompanySlotTable<CompanySlot> slots_;
};

// Releases everything a slot holds (establishment record, configuration,
// table-load buffer, tables).
void release_company_slot(CompanySlot& slot);

}  // namespace taq
