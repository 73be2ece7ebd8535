// The host side of the Valmoro messages for the host stand-in: a message
// composer from (bit, value) pairs, the answers the stand-in gives and the
// 0600 it can send.
#pragma once

#include "montamsg/montamsg.h"
#include "tables/table_set.h"

#include <map>
#include <optional>
#include <string>

namespace taq::standin {

// A message of the given type with the given fields, framed by the field
// format table (bit 1 and the secondary bitmap when a bit above 64 is set).
std::string compose_message(const std::string& type, const std::map<int, std::string>& fields);

// Table code announced in bit 71 by --announce-tables: a load of table set 1.
inline constexpr const char* kAnnouncedTableCode = "00000001";

// Serves a company's table set page by page: the 0810 of each load request
// (bit 70 "701" setup pages, "770" insurance pages) carries the next page in
// bits 62 and 63 and, while more pages of its kind follow, its page
// indicator in bit 81 ("0000000" and the page number in three digits). A
// page the set denies is answered with its response code and no data; the
// set's silent page is never answered.
class TablePager {
public:
    explicit TablePager(tableset::TableSet set);
    // The fields of the answer to a load request; none when in is not one.
    std::optional<std::map<int, std::string>> page_for(const ReceivedFields& in);
    // The load request in asks for the set's silent page: no answer.
    bool leaves_unanswered(const ReceivedFields& in) const;
    // True once the last insurance page has been served.
    bool served_completely() const { return complete_; }
    std::size_t setup_page_count() const { return setup_.size(); }

private:
    // The page number a load request asks for, within pages (1 first).
    static int requested_page(const ReceivedFields& in, std::size_t pages);

    tableset::TableSet set_;
    std::vector<std::string> setup_, insurance_;
    int bad_numbers_sent_ = 0;
    bool complete_ = false;
};

// How the stand-in answers.
struct HostBehaviour {
    std::string sale_code = "00";  // response code of 0100/0200/0400/0500 answers
    std::string opening_code = "00";  // response code of 0810 answers
    bool receipt = true;            // approvals carry a receipt (bit 62)
    bool silent = false;            // never answer
    bool silent_reversals = false;  // leave 0420 advices unanswered
    bool announce_tables = false;   // bit 71 in every answer type that carries it
    // Serves load requests from a table set; with announce_tables the
    // announcement stops once the set has been served completely.
    TablePager* tables = nullptr;
    // Bit 62 of opening answers (0810 to an 0800 that is not a load page):
    // the company's working keys; empty: none sent.
    std::string working_keys;
};

// Working keys sent by taqhost --working-keys: a single-length PIN key
// (class 1, selector 1, usage 03) and a double-length card-data key
// (class 2, selector 2, usage 03), each with its check value. Fixed test
// values, never real keys.
inline constexpr const char* kSampleWorkingKeys =
    "WK128" "0011" "03" "A1B2C3" "0123456789ABCDEF"
    "WK244" "0022" "03" "D4E5F6" "FEDCBA9876543210FEDCBA9876543210";

// The answer to one message from the module, or none (confirmations,
// unknown types, silence). now_mmdd / now_hhmmss stamp the answer;
// host_nsu is the host's own number for it. Each answer carries only the
// bits its type admits (0110 and 0510 have no amount or authorization code,
// 0410 no authorization code, 0430 no table announcement).
std::optional<std::string> answer_for(const std::string& type, const ReceivedFields& in,
                                      const HostBehaviour& how, const std::string& now_mmdd,
                                      const std::string& now_hhmmss, unsigned host_nsu);

// What a 0600 asks about: the module's NSU of the transaction (1 to 6
// digits), its date MMDD and the establishment (1 to 15 digits).
struct Query0600 {
    std::string nsu;
    std::string mmdd;
    std::string establishment;
};

// Parses "NSU[,MMDD]" (default_mmdd when the date is left out). Empty
// optional for anything else: an NSU of 1-6 digits, a valid month and day.
std::optional<Query0600> parse_query_0600(const std::string& text, const std::string& default_mmdd);

// The host's 0600 about q, with its own stamp and host NSU.
std::string query_message(const Query0600& q, const std::string& now_mmdd, const std::string& now_hhmmss,
                          unsigned host_nsu);

// Card number as the stand-ins may print it: first 6 and last 4 digits,
// the rest as '*'; numbers of fewer than 11 digits are fully masked.
std::string mask_pan(const std::string& pan);

// One line per present bit ("  bit 003 = 003000"); in the card-bearing bits
// (2, 35, 36, 45, 48) every run of 13 to 19 digits is masked; the PIN block
// and chip data are not shown; with working_keys, neither is bit 62 (an
// opening answer's keys).
std::string describe_fields(const ReceivedFields& fields, bool working_keys = false);

}  // namespace taq::standin
