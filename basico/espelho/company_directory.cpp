// The company directory cache.
#include "espelho/company_directory.h"

#include "bt_empresacnf/bt_empresacnf.h"
#include "rot_arqs/trace.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace taq::espelho {

CompanyDirectory::CompanyDirectory(std::string config_dir, std::string root)
    : config_dir_(std::move(config_dir)), root_(std::move(root))
{
}

void CompanyDirectory::attach_groups(std::shared_ptr<prods::GroupDb> groups)
{
    std::lock_guard<std::mutex> g(db_m_);
    groups_ = std::move(groups);
    groups_tried_ = groups_ != nullptr;
}

std::shared_ptr<prods::GroupDb> CompanyDirectory::group_db()
{
    std::lock_guard<std::mutex> g(db_m_);
    if (!groups_tried_) {
        groups_tried_ = true;
        groups_ = prods::GroupDb::open(root_, [](int level, std::string_view function, std::string_view text) {
            qx_trace_plain(level, "ESPELHO", function, __FILE__, __LINE__, text);
        });
    }
    return groups_;
}

bool CompanyDirectory::groups_enabled(int network, prods::GroupDb* db)
{
    std::atomic<int>& state = enabled_[static_cast<std::size_t>(network)];
    for (;;) {
        int s = state.load();
        if (s == kEnabled) return true;
        if (s == kDisabled) return false;
        if (s == kUnread && state.compare_exchange_strong(s, kReading)) {
            const std::optional<bool> on = db ? db->groups_enabled(network) : std::optional<bool>(false);
            // A database error is not remembered: the next lookup asks again.
            state.store(!on ? kUnread : (*on ? kEnabled : kDisabled));
            return on.value_or(false);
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
    std::shared_ptr<prods::GroupDb> db = group_db();
    // 2-3. The group, when the network works with groups.
    if (db && groups_enabled(network, db.get())) {
        e.group = db->group_of(company.substr(0, 8)).value_or("");
        if (!e.group.empty()) {
            e.group_establishment = db->group_establishment(network, e.group).value_or("");
            e.group_cnpj = db->group_cnpj(e.group).value_or("");
        }
    }
    // 4. The descriptor. 5. The network's own establishment code is not
    // known at this level and stays empty.
    if (db) e.descriptor = db->descriptor(company.substr(0, 8)).value_or(prods::CompanyDescriptor{});
    std::lock_guard<std::mutex> g(m_);
    auto [it, inserted] = entries_.emplace(key, std::move(e));
    out = it->second;
    return QX_OK;
}

QxStatus CompanyDirectory::group_of(int network, std::string_view company, std::string& group)
{
    group.clear();
    CompanyEntry e;
    if (const QxStatus rc = entry(network, company, e); rc != QX_OK) return rc;
    if (e.group.empty()) return QX_ENODATA;
    group = e.group;
    return QX_OK;
}

}  // namespace taq::espelho
