// The product database's company-group data, on a connection of its own
// that the module's users share (the last user closes it): groups enabled
// per IF, a company's group, the group's establishment code and CNPJ, and
// the company's descriptor. Opened only at schema level 13 or above.
#pragma once

#include "bt_empresacnf/bt_empresacnf.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace taq::prods {

// The descriptor of a company (SOFTDESC).
struct CompanyDescriptor {
    std::string trade_name, address, city, state, country, postcode, mcc, document, phone, id, email;
};

class GroupDb {
public:
    // Opens the database below root; nothing when it is missing, below the
    // schema level, or a statement does not prepare (traced). busy_ms bounds
    // the wait on the database's locks while it opens (-1: the usual busy
    // time-out).
    static std::shared_ptr<GroupDb> open(std::string_view root, const BtTraceSink& trace = {}, int busy_ms = -1);
    ~GroupDb();
    GroupDb(const GroupDb&) = delete;
    GroupDb& operator=(const GroupDb&) = delete;

    // GRUPO_IF_HAB.Hab of the IF: true when a row has a non-zero value;
    // nothing on a database error.
    std::optional<bool> groups_enabled(int if_code);
    // The company's group code (at most 6 characters); empty when none.
    std::optional<std::string> group_of(std::string_view company);
    std::optional<std::string> group_establishment(int if_code, std::string_view group);
    std::optional<std::string> group_cnpj(std::string_view group);
    std::optional<CompanyDescriptor> descriptor(std::string_view company);

private:
    GroupDb() = default;
    std::optional<std::string> text_query(sqlite3_stmt* s, std::size_t max);
    std::mutex m_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* enabled_ = nullptr;
    sqlite3_stmt* group_ = nullptr;
    sqlite3_stmt* estab_ = nullptr;
    sqlite3_stmt* cnpj_ = nullptr;
    sqlite3_stmt* softdesc_ = nullptr;
};

}  // namespace taq::prods
