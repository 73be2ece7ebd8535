// A table set as the host serves it: the setup records of a company (each a
// table code and its data) and its insurance plans. Kept in a readable text
// file, one record per line:
//   # comment                      ignored, as are empty lines
//   <code><data>                   a setup record, code '0'-'9' or 'S', sent verbatim
//   V<3 digits>                    the insurance version
//   P<22 characters>               an insurance plan
//   !page-size N                   setup characters per page (1-1998; default 1998)
//   !bad-page-number N             setup page N is numbered N + 1 the first time it is sent
//   !deny-page N CODE              setup page N is denied: its answer carries response code CODE
//                                  (2 characters other than 00) and no data
// Lines end in LF or CR LF; nothing else is trimmed (records end in blanks).
// The set is not checked: a broken set is served as written.
#pragma once

#include "qx_status.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace taq::tableset {

constexpr std::size_t kMaxPageSize = 1998;   // bits 62 and 63, 999 characters each
constexpr std::size_t kPlanLength = 22;
constexpr std::size_t kPlansPerPage = 45;    // 5 + 45 * 22 fits bit 62

struct TableSet {
    std::vector<std::string> records;   // code + data
    std::string insurance_version = "000";
    std::vector<std::string> plans;
    std::size_t page_size = kMaxPageSize;
    int bad_page_number = 0;            // 0: none
    int bad_page_times = 1;             // how many times that page comes numbered out of sequence
    int denied_page = 0;                // 0: none
    int silent_page = 0;                // a setup page the host never answers; 0: none
    std::string denied_code;            // response code of the denied page
};

// Parses the text of a table-set file; empty with why in error on a line
// that is none of the above.
std::optional<TableSet> parse(const std::string& text, std::string& error);
std::string format(const TableSet& set);

QxStatus read_file(const std::string& path, TableSet& out, std::string& error);
QxStatus write_file(const std::string& path, const TableSet& set);

// The setup pages: the records one after the other, cut every page_size
// characters.
std::vector<std::string> setup_pages(const TableSet& set);
// The insurance pages: version, count and at most kPlansPerPage plans each;
// one page with a count of 00 when there are no plans.
std::vector<std::string> insurance_pages(const TableSet& set);

// A realistic full table set: products (with their BIN ranges, transaction
// parameters and product transactions), AIDs of the credit and debit
// products, CA keys, EMV tag lists, DUKPT entries, the transaction vector,
// the setup record and insurance plans. The first two products are the
// sample installation's credit (001) and debit (002) products with their
// ranges.
struct Size {
    int products = 2;
    int ranges_per_product = 2;
    int aids = 4;
    int cakeys = 6;
    int plans = 3;
};
TableSet sample(const Size& size = {});

// Records of a sample set, for tests and benchmarks.
std::string sample_aid(int product, int index, int aid_bytes);
std::string sample_cakey(int index);
std::string sample_setup(const std::string& version10);

}  // namespace taq::tableset
