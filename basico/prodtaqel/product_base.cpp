// The module-facing product layer.
#include "prodtaqel/product_base.h"

#include "prodtaqel/builtin_catalogue.h"
#include "qx_bytes.h"
#include "qx_inifile.h"
#include "qx_file.h"
#include "rot_arqs/trace.h"

#include <algorithm>
#include <cstdio>

namespace taq::prodtaqel {

namespace {

// The call site defaults to the caller's, so traces name the line that asked, not this helper.
void trace_prodtaqel(const char* function, const std::string& text,
                     CallSite at = CallSite::here())
{
    qx_trace_plain(kTraceLevel, kProdTaqelContext, function, at.file, at.line, text);
}

BtTraceSink library_sink()
{
    // The lambda captures nothing, so the sink stays valid after this function returns and can be
    // handed to the library for the handle's lifetime.
    return [](int level, std::string_view function, std::string_view text) {
        // The library names its function but not its line: the sink's own is given.
        qx_trace_plain(level, prods::kProdsContext, function, __FILE__, __LINE__, text);
    };
}

// Fields of a "multibandeira.ini" rule: IF; brand class; (unused); target.
bool parse_rule(std::string_view value, int fields[4])
{
    // Fewer than three separators means fewer than four fields, and the rule is skipped. Extra
    // fields after the fourth are ignored: "1;2;3;4;5" gives 1, 2, 3, 4.
    if (std::count(value.begin(), value.end(), ';') < 3) return false;
    for (int i = 0; i < 4; ++i) {
        const auto semi = value.find(';');
        const std::string_view f = value.substr(0, semi);
        fields[i] = qx::ini::parse_int(f, 0);
        // The last field has no trailing ';', so find gives npos and substr takes the rest of the
        // string.
        value = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
    }
    return true;
}

// Rule class 5 stands for product class 1 and rule class 6 for classes 2 or 3; otherwise only an
// exact match counts.
bool class_matches(int rule_class, int product_class)
{
    if (rule_class == product_class) return true;
    if (rule_class == 5) return product_class == 1;
    if (rule_class == 6) return product_class == 2 || product_class == 3;
    return false;
}

// Digits up to the first non-digit, at most nine, padded with '0'. For example, "4111 2222" gives
// "411100000", which compares as a string against the 9-digit bounds of brand ranges.
std::string card_prefix9(std::string_view card)
{
    std::string s;
    for (char c : card) {
        if (s.size() == 9) break;
        if (c < '0' || c > '9') break;
        s.push_back(c);
    }
    s.resize(9, '0');
    return s;
}

}  // namespace

// The highest set bit from 0x20 down wins; for example, 0x06 gives 3. With none of them set the
// result is bit 0, so 0 or 1.
int kind_from_bits(unsigned bits)
{
    if (bits & 0x20) return 6;
    if (bits & 0x10) return 5;
    if (bits & 0x08) return 4;
    if (bits & 0x04) return 3;
    if (bits & 0x02) return 2;
    return static_cast<int>(bits & 0x01);
}

// A code not in the table maps to itself; an alias is applied once, not chained, so 4 gives 1 even
// though 7 gives 4.
int if_alias(int if_code)
{
    static constexpr int kAliases[][2] = {{4, 1},  {7, 4},   {23, 21},  {51, 50}, {53, 52},
                                          {60, 65}, {61, 5}, {65, 267}, {74, 190}};
    for (const auto& a : kAliases)
        if (a[0] == if_code) return a[1];
    return if_code;
}

bool parse_brand_range(std::string_view key, std::string_view value, BrandRange& out)
{
    const auto dash = key.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view low = key.substr(0, dash), high = key.substr(dash + 1);
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    low = trim(low);
    high = trim(high);
    value = trim(value);
    // A key "-4012" uses the high side for both bounds.
    if (low.empty()) low = high;
    // '?' becomes '0' in the low bound and '9' in the high one, and short bounds are padded the
    // same way. For example, "4011-40?2" gives low "401100000" and high "409299999".
    auto bound = [](std::string_view s, char wildcard, std::string& out_bound) {
        if (s.empty() || s.size() > 9) return false;
        out_bound.clear();
        for (char c : s) {
            if (c == '?') out_bound.push_back(wildcard);
            else if (c >= '0' && c <= '9') out_bound.push_back(c);
            else return false;
        }
        out_bound.resize(9, wildcard);
        return true;
    };
    if (!bound(low, '0', out.low) || !bound(high, '9', out.high)) return false;
    // Both bounds are 9 digits, so string order is numeric order; a reversed range is rejected.
    if (out.high < out.low) return false;
    // The brand must be exactly five digits, so a value with a sign or spaces inside is refused
    // before parse_int runs.
    if (value.size() != 5) return false;
    for (char c : value)
        if (c < '0' || c > '9') return false;
    out.brand = qx::ini::parse_int(value, 0);
    return true;
}

// An empty reason becomes "sem detalhe"; a long one is cut to kReasonMax characters so the whole
// text fits one operator message.
std::string unavailable_text(const std::string& why, const std::string& path)
{
    // What to do before the path: the whole text fits an operator message
    // with its time.
    std::string reason = why.empty() ? std::string("sem detalhe") : why;
    if (reason.size() > kReasonMax) reason.resize(kReasonMax);
    return qx_fmt("Base de produtos nao disponivel (%s): restaure-a de uma copia ou encerre o processo que a prende; "
                  "segue o catalogo interno, nova tentativa a cada %d s: %s",
                  reason.c_str(), kAttachRetrySeconds, path.c_str());
}

// The operator's messages about the database (audit and operator message).
void tell_operator(const char* function, const std::string& text,
                   CallSite at = CallSite::here())
{
    qx_trace_audit(kProdTaqelContext, function, at.file, at.line, text);
}

ProductBase::ProductBase(std::string root) : root_(std::move(root)) {}

ProductBase::~ProductBase() = default;

// Every earlier state is cleared first, so a second call closes the old handle and forgets the old
// catalogue before anything new is opened.
bool ProductBase::InicializaProdutoTaqel(int if_code)
{
    std::lock_guard<std::mutex> g(m_);
    groups_.reset();
    handle_.reset();
    checked_stamp_ = {};
    catalogue_ = {};
    if_code_ = if_code;
    initialised_ = false;
    // An invalid code leaves initialised_ false, so maintain() does nothing until a valid call.
    if (if_code <= 0) {
        trace_prodtaqel("InicializaProdutoTaqel", "Codigo IF invalido");
        return false;
    }
    initialised_ = true;
    // Cleared before opening, so a failed open here tells the operator again even if an earlier
    // session already did.
    unavailable_ = false;
    std::string why;
    // On failure the group connection is not opened, and lookups fall back to the catalogue until
    // maintain() attaches the database.
    if (prods::BT_ProdsInicializaTaq(handle_, if_code, root_, library_sink(), &why) != prods::kProdsOk)
        drop_locked(why);
    else
        groups_ = prods::GroupDb::open(root_, library_sink());
    // The catalogue is chosen whether or not the database opened, so a false return with an open
    // handle is possible.
    catalogue_ = builtin_catalogue(if_code);
    if (catalogue_.empty()) {
        trace_prodtaqel("InicializaProdutoTaqel", "Falha ao carregar as tabelas");
        return false;
    }
    return true;
}

// Also clears both answer caches and the version, so no answer read from the dropped file outlives
// it.
void ProductBase::drop_locked(const std::string& why)
{
    // The group connection goes first: the handle's close is then the last
    // and checkpoints only into a sound file.
    groups_.reset();
    handle_.reset();
    checked_stamp_ = {};
    records_.clear();
    codes_.clear();
    data_version_ = -1;
    // unavailable_ makes the operator message go out once per loss; maintain() clears it when the
    // database comes back.
    if (unavailable_) return;
    unavailable_ = true;
    tell_operator("InicializaProdutoTaqel", unavailable_text(why, prods::database_path(root_)));
}

// Relies on the flag the library sets during an operation; handle_damaged is called only for its
// reason text.
void ProductBase::drop_if_damaged_locked()
{
    if (!handle_ || !prods::handle_marked_damaged(handle_.get())) return;
    std::string why;
    (void)prods::handle_damaged(handle_.get(), &why);
    drop_locked(why);
}

// The lock is held only for short steps. A stat runs unlocked, the quick check runs under the lock
// only when the file changed, and a reattach opens unlocked and installs the handle under the lock
// after re-checking that nothing changed meanwhile.
Availability ProductBase::maintain()
{
    int if_code = 0;
    const prods::ProdsHandle* checked = nullptr;
    prods::FileStamp last;
    const std::string path = prods::database_path(root_);
    {
        std::lock_guard<std::mutex> g(m_);
        // Before a valid InicializaProdutoTaqel there is nothing to maintain or attach.
        if (!initialised_) return Availability::kUnchanged;
        if (handle_) {
            std::string why;
            if (prods::handle_damaged(handle_.get(), &why)) {
                drop_locked(why);
                return Availability::kLost;
            }
            // The raw pointer is kept only to compare it later, to tell whether the handle was
            // replaced while the lock was released.
            checked = handle_.get();
            last = checked_stamp_;
        }
        if_code = if_code_;
    }
    if (checked) {
        // The file itself: a damaged file is found however much of it the
        // connection still holds in memory. Unchanged since its last check
        // it costs one stat; changed, a header check and a quick check that
        // reads the file again.
        const prods::FileStamp now = prods::file_stamp(path);
        // A default stamp, as after start-up, a drop or a failed stat, never counts as unchanged,
        // so the first call after an attach always runs the full check.
        if (now == last && now != prods::FileStamp{}) return Availability::kUnchanged;
        // Changed: read through the handle, under the lock (lookups wait on
        // the handle's lock meanwhile anyway).
        std::lock_guard<std::mutex> g(m_);
        // The handle may have been dropped or re-initialised while the lock was released; checking
        // a different handle than the one stamped would mix up their states.
        if (handle_.get() != checked) return Availability::kUnchanged;  // dropped or re-initialised meanwhile
        bool busy = false;
        const std::string why = prods::check_handle_file(handle_.get(), kAttachWaitMs, &busy);
        // The stamp is left as it was, so the next call runs the check again.
        if (busy) return Availability::kUnchanged;  // held by another process: checked next time
        if (why.empty()) {
            checked_stamp_ = now;
            return Availability::kUnchanged;
        }
        // Marked damaged before the drop so that closing the handle does not write into the
        // damaged file.
        prods::mark_handle_damaged(handle_.get(), why);  // closed without writing into the file
        drop_locked(why);
        return Availability::kLost;
    }
    // Opened without the lock: lookups go on with the catalogue meanwhile.
    // The attach checks the file: as it was before, it needs no check again.
    const prods::FileStamp before = prods::file_stamp(path);
    // The stamp is taken before the attach, so a change during the attach shows up as a changed
    // file on the next call.
    prods::ProdsHandlePtr h;
    std::string why;
    // A failed attach is silent: the operator was already told of the loss, and the next call
    // retries.
    if (prods::reattach_handle(h, if_code, root_, kAttachWaitMs, library_sink(), &why) != prods::kProdsOk)
        return Availability::kUnchanged;
    std::shared_ptr<prods::GroupDb> groups = prods::GroupDb::open(root_, library_sink());
    std::lock_guard<std::mutex> g(m_);
    // Another thread may have attached or re-initialised while the lock was released; the fresh
    // handle is then discarded by going out of scope.
    if (handle_ || if_code != if_code_) return Availability::kUnchanged;  // re-initialised meanwhile
    handle_ = std::move(h);
    groups_ = std::move(groups);
    checked_stamp_ = before;
    records_.clear();
    codes_.clear();
    data_version_ = -1;
    // Answers kept from before the loss are cleared and the version reset, so the first lookup
    // reads the fresh file.
    unavailable_ = false;
    tell_operator("InicializaProdutoTaqel",
                  "Base de produtos disponivel novamente: " + prods::database_path(root_));
    return Availability::kBack;
}

void ProductBase::set_multi_brand(bool on)
{
    std::lock_guard<std::mutex> g(m_);
    multi_brand_ = on;
}

bool ProductBase::database_open() const
{
    std::lock_guard<std::mutex> g(m_);
    return handle_ != nullptr;
}

int ProductBase::if_code() const
{
    std::lock_guard<std::mutex> g(m_);
    return if_code_;
}

std::shared_ptr<prods::GroupDb> ProductBase::groups() const
{
    std::lock_guard<std::mutex> g(m_);
    return groups_;
}

bool ProductBase::begin_bin_update(std::string_view company, int wait_ms)
{
    std::lock_guard<std::mutex> g(m_);
    // Cached answers are cleared first because the update changes what lookups would return, even
    // if it later fails or rolls back.
    records_.clear();
    codes_.clear();
    if (!handle_) return false;
    const bool ok = prods::BT_ProdsComecaAtualizacaoBins(handle_.get(), company, wait_ms) == prods::kProdsOk;
    // Checked after each operation, so an update that meets a damaged file drops the database at
    // once.
    drop_if_damaged_locked();
    return ok;
}

int ProductBase::add_bin(std::string_view low, std::string_view high, std::string_view issuer, unsigned kind_bits,
                         std::string_view name)
{
    std::lock_guard<std::mutex> g(m_);
    records_.clear();
    codes_.clear();
    if (!handle_) return prods::kProdsNoHandle;
    // The table's kind bits are reduced to a single kind number before the library sees them.
    const int rc = prods::BT_ProdsAdicionaBin(handle_.get(), low, high, issuer, kind_from_bits(kind_bits), name);
    drop_if_damaged_locked();
    return rc;
}

int ProductBase::end_bin_update(bool commit)
{
    std::lock_guard<std::mutex> g(m_);
    records_.clear();
    codes_.clear();
    if (!handle_) return prods::kProdsNoHandle;
    const int rc = prods::BT_ProdsTerminaAtualizacaoBins(handle_.get(), commit);
    drop_if_damaged_locked();
    return rc;
}

namespace {

// NUL separators keep the parts apart, so ("ab","c") and ("a","bc") give different keys.
std::string answer_key(std::string_view issuer, std::string_view low, std::string_view high)
{
    std::string k;
    k.reserve(issuer.size() + low.size() + high.size() + 2);
    k.append(issuer).push_back('\0');
    k.append(low).push_back('\0');
    k.append(high);
    return k;
}

// A lookup's statements (range, issuer, product) read one snapshot under
// one read lock of the database instead of one each.
struct ReadScope {
    // Begins the read in the constructor and ends it in the destructor, so the read lock is
    // released on every path out of the scope.
    explicit ReadScope(prods::ProdsHandle* h) : h_(h) { prods::BT_ProdsComecaLeitura(h_); }
    ~ReadScope() { prods::BT_ProdsEncerraLeitura(h_); }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    prods::ProdsHandle* h_;
};

}  // namespace

bool ProductBase::cache_current_locked()
{
    if (!handle_) return false;
    std::int64_t v = 0;
    if (prods::BT_ProdsVersaoDados(handle_.get(), v) != prods::kProdsOk) v = -1;
    // Both caches are dropped when the version moves, cannot be read, or the caches together
    // exceed kMaxAnswers, which bounds memory without tracking entries one by one.
    if (v != data_version_ || v < 0 || records_.size() + codes_.size() > kMaxAnswers) {
        records_.clear();
        codes_.clear();
        data_version_ = v;
    }
    // Without a handle or version nothing is cached, so every catalogue fallback is computed
    // again.
    return v >= 0;
}

bool ProductBase::product_code(std::string_view issuer, std::string_view low, std::string_view high,
                               std::string& code5)
{
    std::lock_guard<std::mutex> g(m_);
    const bool keep = cache_current_locked();
    std::string key;
    if (keep) {
        key = answer_key(issuer, low, high);
        // A negative answer is cached too, so an unknown BIN costs one version check on repeat.
        if (auto it = codes_.find(key); it != codes_.end()) {
            code5 = it->second.code;
            return it->second.found;
        }
    }
    bool found = false;
    {
        const ReadScope read(handle_.get());
        found = product_code_locked(issuer, low, high, code5);
    }
    drop_if_damaged_locked();
    // Stored after the damage check; the key stays empty and is unused when keep is false.
    if (keep) codes_[key] = Answer{found, {}, code5};
    return found;
}

bool ProductBase::product_code_locked(std::string_view issuer, std::string_view low, std::string_view high,
                                      std::string& code5)
{
    int code = 0;
    // The database is asked first; the catalogue answers by issuer alone, ignoring the range.
    bool found = handle_ && prods::BT_ProdsRetornaCodigoServico1v2(handle_.get(), issuer, low, high, code) ==
                                prods::kProdsOk;
    if (!found) {
        if (const BuiltinProduct* p = find_builtin(catalogue_, issuer)) {
            code = p->service_code;
            found = true;
        }
    }
    // A code outside five digits counts as unknown; for example, 52001 gives "52001" and 7 gives
    // "00007".
    if (!found || code < 0 || code > 99999) {
        code5 = "00000";
        return false;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%05d", code);
    code5 = buf;
    return true;
}

bool ProductBase::product_record(std::string_view issuer, std::string_view low, std::string_view high,
                                 ProductRecord& out)
{
    std::lock_guard<std::mutex> g(m_);
    const bool keep = cache_current_locked();
    std::string key;
    if (keep) {
        key = answer_key(issuer, low, high);
        if (auto it = records_.find(key); it != records_.end()) {
            out = it->second.record;
            return it->second.found;
        }
    }
    bool found = false;
    {
        const ReadScope read(handle_.get());
        found = product_record_locked(issuer, low, high, out);
    }
    drop_if_damaged_locked();
    if (keep) records_[key] = Answer{found, out, {}};
    return found;
}

bool ProductBase::product_record_locked(std::string_view issuer, std::string_view low, std::string_view high,
                                        ProductRecord& out)
{
    // Zeroed first, so a miss returns all zeros and the catalogue path leaves product and flags at
    // zero.
    out.fill(0);
    prods::ProductDescription d;
    if (handle_ && prods::BT_ProdsRetornaProdutov2(handle_.get(), issuer, low, high, d) == prods::kProdsOk) {
        const std::uint32_t user = qx::get_le32(d.data() + prods::desc::kUserCreated);
        const std::uint32_t brand_user = qx::get_le32(d.data() + prods::desc::kBrandUserCreated);
        qx::put_le32(out.data() + record::kBrand, qx::get_le32(d.data() + prods::desc::kBrand));
        qx::put_le16(out.data() + record::kProduct,
                     static_cast<std::uint16_t>(qx::get_le32(d.data() + prods::desc::kProduct)));
        // Bit 0 is set when either the product or its brand was user-created, and bit 1 only for
        // the product.
        out[record::kFlags] = static_cast<std::uint8_t>(((user || brand_user) ? 1 : 0) | (user ? 2 : 0));
        out[record::kType] = static_cast<std::uint8_t>(qx::get_le32(d.data() + prods::desc::kType));
        qx::put_le16(out.data() + record::kSubtype,
                     static_cast<std::uint16_t>(qx::get_le32(d.data() + prods::desc::kSubtype)));
        return true;
    }
    const BuiltinProduct* p = find_builtin(catalogue_, issuer);
    if (!p) return false;
    qx::put_le32(out.data() + record::kBrand, static_cast<std::uint32_t>(p->brand));
    out[record::kType] = static_cast<std::uint8_t>(p->type);
    qx::put_le16(out.data() + record::kSubtype, static_cast<std::uint16_t>(p->subtype));
    return true;
}

// Either the database (IF 5 only) or the catalogue finds the card's product IF, brand class and
// type. The first existing rule file, in the order company, group, switch, is then searched, and
// the first matching rule decides.
Route ProductBase::route(std::string_view company, std::string_view issuer, std::string_view low,
                         std::string_view high)
{
    std::lock_guard<std::mutex> g(m_);
    // 1. The company's group (its own "multibandeira.ini" may live there).
    std::string group;
    if (groups_)
        if (auto grp = groups_->group_of(company)) group = *grp;
    // 2. The card's product: its IF, brand class and type.
    int product_if = 0, brand_class = 0, type = 0;
    bool found = false;
    // Only for IF 5 is the database asked, and then the description's brand field is used as the
    // brand class. Every other IF uses the catalogue, whether or not the database is open.
    if (handle_ && if_code_ == 5) {
        prods::ProductDescription d;
        if (prods::BT_ProdsRetornaProdutov2(handle_.get(), issuer, low, high, d) == prods::kProdsOk) {
            product_if = if_code_;
            brand_class = static_cast<int>(qx::get_le32(d.data() + prods::desc::kBrand));
            type = static_cast<int>(qx::get_le32(d.data() + prods::desc::kType));
            found = true;
        }
    } else {
        if (const BuiltinProduct* p = find_builtin(catalogue_, issuer)) {
            product_if = p->product_if;
            brand_class = p->brand_class;
            type = p->type;
            found = true;
        }
    }
    // A product no source knows gives no target, which serves_card treats like any other negative
    // target.
    if (!found) return {-1, QX_NOTFOUND};
    // 3. Private label stays with the module.
    if (type == static_cast<int>(prods::desc::kPrivateLabelType)) return {if_code_, kRouteOwn};
    // 4. The rules: the company's file, its group's, the switch's.
    const std::string c8(company.substr(0, 8));
    // The company code is cut to eight characters and the group to six to form the directory
    // names.
    std::vector<std::string> candidates = {root_ + "/config/empresas/" + c8 + "/multibandeira.ini"};
    if (!group.empty()) candidates.push_back(root_ + "/config/grupo/" + group.substr(0, 6) + "/multibandeira.ini");
    candidates.push_back(root_ + "/config/multibandeira.ini");
    std::string file;
    // Only the first file that exists is read; a company file with no matching rule does not fall
    // through to the group or switch file.
    for (const std::string& c : candidates)
        if (qx::path_exists(c)) {
            file = c;
            break;
        }
    if (file.empty()) return {-1, kRouteNoRule};
    // 5. The first matching rule gives the target.
    for (const std::string& key : qx::ini::key_names(file, "Bandeiras")) {
        int f[4];
        if (!parse_rule(qx::ini::get_string(file, "Bandeiras", key, "", 256), f)) continue;
        // The rule's IF goes through if_alias before comparing. For example, rule "53;5;0;52"
        // matches a product of IF 52 with class 1, and a module of IF 52 gets {52, kRouteOwn}.
        if (if_alias(f[0]) != product_if || !class_matches(f[1], brand_class)) continue;
        // Target 0 means no target and becomes -1, which gives kRouteRefused.
        const int target = f[3] == 0 ? -1 : f[3];
        // 6. The result.
        if (target == if_code_) return {target, kRouteOwn};
        return {target, target < 0 ? kRouteRefused : kRouteOther};
    }
    return {-1, kRouteNoRule};
}

bool ProductBase::serves_card(const Route& r) const
{
    std::lock_guard<std::mutex> g(m_);
    // With multi-brand on, every negative target is served: not found, no rule and refused alike.
    return r.result == kRouteOwn || (multi_brand_ && r.target < 0);
}

bool ProductBase::load_brands_locked()
{
    // Loaded once per object, even when the file is missing or disabled; a change to the file
    // needs a new object.
    if (brands_loaded_) return brands_enabled_;
    brands_loaded_ = true;
    const std::string path = root_ + "/config/bandeiras.ini";
    // Any value other than "1", including a missing file, disables the table and leaves all lists
    // empty.
    brands_enabled_ = qx::ini::get_string(path, "Geral", "HabilitaBandeira", "0", 2) == "1";
    if (!brands_enabled_) return false;
    auto load = [&](const char* section, std::vector<BrandRange>& out) {
        for (const std::string& key : qx::ini::key_names(path, section)) {
            BrandRange r;
            if (parse_brand_range(key, qx::ini::get_string(path, section, key, "", 64), r)) out.push_back(r);
        }
        // Narrowest ranges first, then by lower bound, so brand_of's first match is the most
        // specific range; stable_sort keeps file order among equal ones.
        std::stable_sort(out.begin(), out.end(), [](const BrandRange& a, const BrandRange& b) {
            // Bounds are 9 validated digits, so stoll cannot throw here.
            const long long wa = std::stoll(a.high) - std::stoll(a.low), wb = std::stoll(b.high) - std::stoll(b.low);
            return wa != wb ? wa < wb : a.low < b.low;
        });
    };
    load("Credito", credit_);
    load("Debito", debit_);
    // A key that does not parse gets code -1; duplicates are kept, and brand_name returns the
    // first.
    for (const std::string& key : qx::ini::key_names(path, "NomeBandeira"))
        brand_names_.emplace_back(qx::ini::parse_int(key, -1), qx::ini::get_string(path, "NomeBandeira", key, "", 32));
    return true;
}

bool ProductBase::load_brand_table()
{
    std::lock_guard<std::mutex> g(m_);
    return load_brands_locked();
}

int ProductBase::brand_of(std::string_view card, unsigned selector)
{
    std::lock_guard<std::mutex> g(m_);
    if (!load_brands_locked()) return kBrandDisabled;
    // The card is reduced to the same 9-digit form as the bounds, so the string comparisons below
    // are numeric.
    const std::string n = card_prefix9(card);
    // Credit is searched before debit, so with both bits set a credit range wins over a debit one.
    for (auto [bit, table] : {std::pair{kBrandCredit, &credit_}, std::pair{kBrandDebit, &debit_}}) {
        if (!(selector & bit)) continue;
        for (const BrandRange& r : *table)
            if (r.low <= n && n <= r.high) return r.brand;
    }
    return kBrandNotFound;
}

std::string ProductBase::brand_name(int brand)
{
    std::lock_guard<std::mutex> g(m_);
    (void)load_brands_locked();  // a disabled table has no names
    // Linear search; an unknown brand or a disabled table gives an empty string.
    for (const auto& [code, name] : brand_names_)
        if (code == brand) return name;
    return {};
}

}  // namespace taq::prodtaqel
