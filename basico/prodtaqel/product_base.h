// The module's view of the switch's product database: the product handle
// opened at start-up for the module's IF code, the BIN update of a table
// load, the product code and product record of a card, multi-brand routing
// ("multibandeira.ini") and the brand table ("bandeiras.ini").
//
// Without the database (missing file, failed open) the product code, the
// product record and the route come from the module's built-in catalogue
// (builtin_catalogue.h), so the module keeps serving cards. A database that
// cannot be opened, or that turns out damaged, deleted or replaced while in
// use, is dropped and the operator told once; maintain() attaches it again
// once it can be opened and passes its quick check. Every call runs
// under the object's lock, so table loads and card lookups from different
// threads are serialised; one object serves the whole process.
//
// Answers from the database are kept until the database changes (its data
// version moves when any other connection commits; this object's own BIN
// updates drop them), so repeated lookups of a BIN cost one version check.
#pragma once

#include "prods/group_db.h"
#include "prodtaqel/builtin_catalogue.h"
#include "prods/lib_taqprods.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace taq::prodtaqel {

constexpr const char* kProdTaqelContext = "PRODTAQEL";

// The 10-byte product record the module keeps for a card.
namespace record {
constexpr std::size_t kBrand = 0;     // le32
constexpr std::size_t kProduct = 4;   // le16
constexpr std::size_t kFlags = 6;     // bit 0: brand or product created by the user; bit 1: product by the user
constexpr std::size_t kType = 7;
constexpr std::size_t kSubtype = 8;   // le16
constexpr std::size_t kSize = 10;
}  // namespace record
using ProductRecord = std::array<std::uint8_t, record::kSize>;

// Results of a route.
constexpr int kRouteOwn = 0;          // the module serves the card
constexpr int kRouteNoRule = 2;       // no "multibandeira.ini" or no rule for the card
constexpr int kRouteOther = 13;       // another IF serves it
constexpr int kRouteRefused = 67;     // a rule sends it nowhere
struct Route {
    int target = -1;
    int result = 0;
};

// The card kind (1-6) of a table's kind bits: 0x20 -> 6, 0x10 -> 5, 0x08 -> 4,
// 0x04 -> 3, 0x02 -> 2, otherwise bit 0x01.
int kind_from_bits(unsigned bits);
// IF codes that rules may name by an older number.
int if_alias(int if_code);

// How often the module's main loop calls ProductBase::maintain.
constexpr int kAttachRetrySeconds = 5;
// The longest maintain() waits on the database's locks while it attaches it.
constexpr int kAttachWaitMs = 200;

// The operator message of a database that cannot be used: why (at most
// kReasonMax characters of it), what to do, then the path.
constexpr std::size_t kReasonMax = 60;
std::string unavailable_text(const std::string& why, const std::string& path);

// What maintain() found.
enum class Availability {
    kUnchanged,   // as it was (attached, or still unavailable)
    kLost,        // it was attached and has been dropped
    kBack,        // it was unavailable and is attached again
};

// Brand lookup results.
constexpr int kBrandDisabled = -1;    // "HabilitaBandeira" is not "1" or the file is missing
constexpr int kBrandNotFound = -2;
constexpr unsigned kBrandCredit = 0x1;
constexpr unsigned kBrandDebit = 0x2;

// One range of "bandeiras.ini".
struct BrandRange {
    std::string low, high;   // 9 digits
    int brand = 0;
};
// Parses a line "low-high" = "brand"; false for a faulty line.
bool parse_brand_range(std::string_view key, std::string_view value, BrandRange& out);

class ProductBase {
public:
    // root: the switch's base directory ("." once start-up made it current).
    explicit ProductBase(std::string root = ".");
    ~ProductBase();
    ProductBase(const ProductBase&) = delete;
    ProductBase& operator=(const ProductBase&) = delete;

    // Opens the product handle for the IF code (closing an open one),
    // selects the built-in catalogue and opens the group connection. False
    // when the IF code is invalid or has no built-in tables (the database
    // may still have opened); every problem is traced.
    bool InicializaProdutoTaqel(int if_code);
    void set_multi_brand(bool on);
    bool database_open() const;
    // For the module's main loop, outside the module lock (an attach or a
    // check may wait up to kAttachWaitMs on the database's locks and reads
    // the whole file for its quick check). Attached: drops the database when its file
    // was deleted or replaced, an operation found it damaged, or the file
    // fails prods::check_handle_file (run when the file changed since it
    // was last found sound: zeroed, cut, a changed page or header; lookups
    // wait for it meanwhile). Not
    // attached (after InicializaProdutoTaqel): tries to attach it again.
    // The operator hears "Base de produtos nao disponivel" once when it is
    // lost and "Base de produtos disponivel novamente" once it is back.
    Availability maintain();
    int if_code() const;
    // The group connection shared with the company directory; none without
    // the database.
    std::shared_ptr<prods::GroupDb> groups() const;

    // BIN update of a company (a table load): begin replaces the company's
    // ranges as a whole, add inserts one, end commits or rolls back. Without
    // the database they do nothing (begin false, add 6, end 6). wait_ms
    // bounds begin's wait for the database's write lock (-1: its busy
    // time-out). An update that meets a damaged, deleted or replaced file
    // fails and the database is dropped (see maintain).
    bool begin_bin_update(std::string_view company, int wait_ms = -1);
    int add_bin(std::string_view low, std::string_view high, std::string_view issuer, unsigned kind_bits,
                std::string_view name);
    int end_bin_update(bool commit);

    // Service code of the card's product as 5 digits; false and "00000"
    // when neither the database nor the catalogue knows it.
    bool product_code(std::string_view issuer, std::string_view low, std::string_view high, std::string& code5);
    // The product record of a card; false and all zero when unknown.
    bool product_record(std::string_view issuer, std::string_view low, std::string_view high, ProductRecord& out);
    // Multi-brand route of a company's card.
    Route route(std::string_view company, std::string_view issuer, std::string_view low, std::string_view high);
    // Whether the module serves a card with this route itself.
    bool serves_card(const Route& r) const;

    // Brand of a card number from "bandeiras.ini" (loaded on first use):
    // "Credito" when selector has bit 0x1, then "Debito" for bit 0x2.
    int brand_of(std::string_view card, unsigned selector);
    // Loads the brand table now (start-up); false when it is not enabled.
    bool load_brand_table();
    std::string brand_name(int brand);

private:
    bool load_brands_locked();
    // Drops the handle and tells the operator (once).
    void drop_locked(const std::string& why);
    // Drops the handle when an operation found the database damaged.
    void drop_if_damaged_locked();
    // Drops the kept answers when the database changed; false without it.
    bool cache_current_locked();
    bool product_code_locked(std::string_view issuer, std::string_view low, std::string_view high, std::string& code5);
    bool product_record_locked(std::string_view issuer, std::string_view low, std::string_view high,
                               ProductRecord& out);
    struct Answer {
        bool found = false;
        ProductRecord record{};
        std::string code;
    };
    static constexpr std::size_t kMaxAnswers = 4096;
    std::unordered_map<std::string, Answer> records_, codes_;
    std::int64_t data_version_ = -1;
    std::string root_;
    mutable std::mutex m_;
    prods::ProdsHandlePtr handle_;
    std::shared_ptr<prods::GroupDb> groups_;    // declared after handle_: closed before it
    prods::FileStamp checked_stamp_;            // the file as maintain() last found it sound
    std::span<const BuiltinProduct> catalogue_;
    int if_code_ = 0;
    bool multi_brand_ = false;
    bool initialised_ = false;    // InicializaProdutoTaqel ran with a valid IF code
    bool unavailable_ = false;    // the operator was told it is not available
    bool brands_loaded_ = false;
    bool brands_enabled_ = false;
    std::vector<BrandRange> credit_, debit_;
    std::vector<std::pair<int, std::string>> brand_names_;
};

}  // namespace taq::prodtaqel
