// The PIN pads' EMV parameter files of a company, derived from its table
// file: "config/empresas/<code>/TAB_0052.emv" (one record per accepted AID
// and per CA public key, tag lists, the table hash and version) and
// "config/empresas/<code>/geral.emv" (the hash and version alone).
//
// Publication: the new table file is written to a temporary file beside it
// (flushed), renamed over "TAB_0052.emv" in one step, and only then is
// "geral.emv" rewritten, so a reader finds either the
// old or the new pair, never a missing file. Tables whose hash equals the
// published one leave both files (and their version) untouched.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace taq::emv {

// Results of GeraParametrosEmv.
constexpr int kOk = 0;
constexpr int kNoAids = -1;
constexpr int kAidMissing = -2;
constexpr int kNoCaKeys = -3;
constexpr int kCaKeyMissing = -4;
constexpr int kRenameFailed = -5;
constexpr int kNoSource = -6;
constexpr int kNoMemory = -7;

constexpr std::size_t kAidRecordLength = 284;
constexpr std::size_t kCaKeyRecordLength = 611;
constexpr std::size_t kMaxAidList = 999;

// Whether a product (3-digit code) is enabled for a company.
using ProductEnabled = std::function<bool(std::string_view company, std::string_view product)>;

struct EmvRequest {
    std::string base;            // base directory ("" or "."; paths below it)
    std::string company;         // 8 characters
    bool disable_aid_discard = false;
    ProductEnabled product_enabled;   // none: every product is enabled
    std::tm today{};             // local date of the version stamp
};

// GeraParametrosEmv: 0, or a negative result of the list above (each logged).
int GeraParametrosEmv(const EmvRequest& req);

// The published record of a stored AID value (325 characters) and of a
// stored CA key value (570 characters); shorter values read as blanks.
std::string aid_record(std::string_view stored);
std::string cakey_record(std::string_view stored);

// VerificaSeAidDuplicado: true when aid (its first 32 characters) is already
// in list; otherwise it is added (while the list holds fewer than
// kMaxAidList) and false is returned.
bool VerificaSeAidDuplicado(std::string_view aid, std::vector<std::string>& list);

// The version after previous for today (DDMMYYYY + two digits): the
// sequence goes on from a version of today, else starts at 01.
std::string next_version(std::string_view previous, const std::tm& today);

// Paths below base.
std::string tab_path(std::string_view base, std::string_view company);
std::string general_path(std::string_view base, std::string_view company);

}  // namespace taq::emv
