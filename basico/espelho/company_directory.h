// The company directory cache: per (network, company) what the log and the
// export need to know about a company of the switch: its configuration
// record (".cnf"), its group code, the group's establishment code and CNPJ,
// and its descriptor. Entries are filled on first use and kept for the life
// of the process; a company without a ".cnf" file has no entry.
#pragma once

#include "prods/group_db.h"
#include "qx_clock.h"
#include "qx_status.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace taq::espelho {

struct CompanyEntry {
    std::string group;                 // at most 6 characters; empty without a group
    std::string group_establishment;
    std::string group_cnpj;
    prods::CompanyDescriptor descriptor;
    std::string establishment;         // the network's own code; empty when unknown
};

class CompanyDirectory {
public:
    // config_dir: where the ".cnf" files are; root: the switch's base
    // directory, below which the product database lies. With a clock, a
    // database that could not be opened is tried again every
    // kReopenSeconds.
    CompanyDirectory(std::string config_dir, std::string root, const qx::Clock* clock = nullptr);
    static constexpr int kReopenSeconds = 5;

    // Shares the group connection of the product layer; without it the
    // directory opens its own on first need. Another connection than the
    // one in use (the database came back) drops the entries read so far.
    void attach_groups(std::shared_ptr<prods::GroupDb> groups);

    // The company's entry: QX_OK, QX_ENOENT without a ".cnf" file,
    // QX_EINVAL for a network outside 1-999, QX_EAGAIN when the database
    // failed to answer one of its lookups (out then holds what it did
    // answer, and nothing is kept: the next call asks again).
    QxStatus entry(int network, std::string_view company, CompanyEntry& out);
    // The company's group code, QX_ENODATA when it has none (QX_ENOENT
    // without a ".cnf" file, QX_EAGAIN when the database failed).
    QxStatus group_of(int network, std::string_view company, std::string& group);

private:
    enum GroupState : int { kUnread = 0, kReading = 1, kEnabled = 2, kDisabled = 3 };
    // Whether the network works with groups; nothing on a database error.
    std::optional<bool> groups_enabled(int network, prods::GroupDb& db);
    std::shared_ptr<prods::GroupDb> group_db();

    std::string config_dir_, root_;
    std::mutex m_;
    std::map<std::string, CompanyEntry, std::less<>> entries_;
    std::mutex db_m_;
    std::shared_ptr<prods::GroupDb> groups_;
    bool groups_tried_ = false;
    const qx::Clock* clock_ = nullptr;
    qx::TimePoint last_try_{};
    std::array<std::atomic<int>, 1000> enabled_{};
};

}  // namespace taq::espelho
