// The PIN pads' EMV parameter files of a company, derived from its table
// file: "config/empresas/<code>/TAB_0052.emv" (one record per accepted AID
// and per CA public key, tag lists, the table hash and version) and
// "config/empresas/<code>/geral.emv" (the hash and version alone, beside
// what other modules keep there).
//
// The two files are one pair: both carry the same hash and version, and the
// version changes whenever the content does. Publication stages both files
// (written and flushed under temporary names), renames the table file into
// place, then the version file; when the second rename fails the old table
// file is put back, so a failure at any step leaves the pair as it was. A
// published pair whose bytes are not exactly what the company's tables give
// (a changed byte, a junk head, a version file deleted, zeroed or cut, two
// versions that disagree) is rebuilt under a new version, and the operator
// is told; tables whose pair is in place leave both files and their version
// untouched.
#pragma once

#include "qx_inifile.h"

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
    // The tables file to derive from, below base; empty: the company's
    // "config/valmoro/<code>/valmoro.ini". The loader names its checked
    // "valmoro.tmp" while it closes a load; nobody else reads that file.
    std::string source;
    bool disable_aid_discard = false;
    ProductEnabled product_enabled;   // none: every product is enabled
    std::tm today{};             // local date of the version stamp
};

// GeraParametrosEmv: 0, or a negative result of the list above (each logged).
// The content is built first (kNoAids ... kNoMemory leave the files alone),
// then published (kRenameFailed leaves the pair as it was).
int GeraParametrosEmv(const EmvRequest& req);

// What a company's tables give: the table file without its hash and version,
// and the hash.
struct EmvContent {
    qx::ini::IniDocument table;
    std::string hash;
};
// The first half of GeraParametrosEmv: 0 or kNoAids ... kNoMemory (logged);
// no file is written.
int build_emv_content(const EmvRequest& req, EmvContent& out);
// The second half: publishes content as the company's pair unless the pair
// in place is exactly it. 0 or kRenameFailed (logged).
int publish_emv_content(const EmvRequest& req, const EmvContent& content);
// The bytes of the table file of content under version.
std::string emv_table_bytes(const EmvContent& content, std::string_view version);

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
