// The company directory cache.
#include "espelho/company_directory.h"

#include "bt_empresacnf/bt_empresacnf.h"
#include "prods/lib_taqprods.h"
#include "qx_file.h"
#include "rot_arqs/trace.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace taq::espelho {

CompanyDirectory::CompanyDirectory(std::string config_dir, std::string root, const qx::Clock* clock)
    : config_dir_(std::move(config_dir)), root_(std::move(root)), clock_(clock)
{
}

void CompanyDirectory::attach_groups(std::shared_ptr<prods::GroupDb> groups)
{
    bool replaced = false;
    {
        std::lock_guard<std::mutex> g(db_m_);
        replaced = groups != nullptr && groups != groups_;
        groups_ = std::move(groups);
        groups_tried_ = groups_ != nullptr;
    }
    if (!replaced) return;
    // Another connection (the database came back, or appeared): what was
    // read without it, or from the old file, is read again.
    {
        std::lock_guard<std::mutex> g(m_);
        entries_.clear();
    }
    for (std::atomic<int>& state : enabled_)
        for (int s : {int(kEnabled), int(kDisabled)})
            if (state.compare_exchange_strong(s, kUnread)) break;
}

std::shared_ptr<prods::GroupDb> CompanyDirectory::group_db()
{
    std::lock_guard<std::mutex> g(db_m_);
    // A database that could not be opened is tried again, at most every
    // kReopenSeconds and without waiting on its locks, while it is there.
    const bool retry = groups_tried_ && !groups_ && clock_ &&
                       clock_->now() - last_try_ >= std::chrono::seconds(kReopenSeconds) &&
                       qx::path_exists(prods::database_path(root_));
    if (!groups_tried_ || retry) {
        groups_ = prods::GroupDb::open(
            root_,
            [](int level, std::string_view function, std::string_view text) {
                qx_trace_plain(level, "ESPELHO", function, __FILE__, __LINE__, text);
            },
            groups_tried_ ? 0 : -1);
        groups_tried_ = true;
        if (clock_) last_try_ = clock_->now();
    }
    return groups_;
}

std::optional<bool> CompanyDirectory::groups_enabled(int network, prods::GroupDb& db)
{
    std::atomic<int>& state = enabled_[static_cast<std::size_t>(network)];
    for (;;) {
        int s = state.load();
        if (s == kEnabled) return true;
        if (s == kDisabled) return false;
        if (s == kUnread && state.compare_exchange_strong(s, kReading)) {
            const std::optional<bool> on = db.groups_enabled(network);
            // A database error is not remembered: the next lookup asks again.
            state.store(!on ? kUnread : (*on ? kEnabled : kDisabled));
            return on;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

QxStatus CompanyDirectory::entry(int network, std::string_view company, CompanyEntry& out)
{
    if (network < 1 || network > 999) return QX_EINVAL;
    char key[16];
    std::snprintf(key, sizeof key, "%05d%.8s", network, std::string(company.substr(0, 8)).c_str());
    {
        std::lock_guard<std::mutex> g(m_);
        if (auto it = entries_.find(key); it != entries_.end()) {
            out = it->second;
            return QX_OK;
        }
    }
    // 1. The company's configuration file.
    BT_InfoEmpresa info;
    if (BT_EmpresaCnfLer(config_dir_, company.substr(0, 8), &info) != kBtCnfOk) return QX_ENOENT;
    CompanyEntry e;
    // A lookup that the database could not answer (an error, not "none")
    // keeps the entry out of the cache, so that the next use asks again: one
    // transient error must not file the company under no group for good.
    bool answered = true;
    auto take = [&answered](auto value, auto none) {
        if (!value) answered = false;
        return value ? *value : none;
    };
    std::shared_ptr<prods::GroupDb> db = group_db();
    // No connection although the database is there: it could not be opened.
    if (!db && qx::path_exists(prods::database_path(root_))) answered = false;
    // 2-3. The group, when the network works with groups.
    if (db && take(groups_enabled(network, *db), false)) {
        e.group = take(db->group_of(company.substr(0, 8)), std::string());
        if (!e.group.empty()) {
            e.group_establishment = take(db->group_establishment(network, e.group), std::string());
            e.group_cnpj = take(db->group_cnpj(e.group), std::string());
        }
    }
    // 4. The descriptor. 5. The network's own establishment code is not
    // known at this level and stays empty.
    if (db) e.descriptor = take(db->descriptor(company.substr(0, 8)), prods::CompanyDescriptor{});
    if (!answered) {
        out = std::move(e);
        return QX_EAGAIN;
    }
    std::lock_guard<std::mutex> g(m_);
    auto [it, inserted] = entries_.emplace(key, std::move(e));
    out = it->second;
    return QX_OK;
}

QxStatus CompanyDirectory::group_of(int network, std::string_view company, std::string& group)
{
    group.clear();
    CompanyEntry e;
    const QxStatus rc = entry(network, company, e);
    // A group found is a group, even when another lookup of the entry failed.
    if (rc != QX_OK && !(rc == QX_EAGAIN && !e.group.empty())) return rc;
    if (e.group.empty()) return QX_ENODATA;
    group = e.group;
    return QX_OK;
}

}  // namespace taq::espelho
