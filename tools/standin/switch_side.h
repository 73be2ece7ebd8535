// The switch's PDV side for the switch stand-in and the sale benchmark: PDV
// request records, reply parsing, the scenario text format and the load run.
#pragma once

#include "msgqueue/msgqueue.h"
#include "core/pdv_record.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace taq::standin {

// One PDV request record: header, then the fields, each followed by NUL.
// Terminal and company are blank-padded or cut to 8 characters. Empty when
// the fields do not fit the record.
std::optional<PdvRequest> build_request(const std::vector<std::string>& fields, std::uint8_t type, std::uint8_t subtype,
                         const std::string& terminal, const std::string& company, std::uint8_t sequence);

// A PDV reply as it arrives on the reply queue (2-byte prefix, record).
struct PdvReply {
    std::uint8_t result = 0;
    std::uint8_t code = 0;
    std::string terminal;
    std::uint8_t sequence = 0;
    std::string company;
    std::vector<std::pair<char, std::string>> items;  // tag, value; 'X' items skipped
    // The value of the first item with this tag, or none.
    std::optional<std::string> item(char tag) const;
};
// Parses a reply frame. Empty when it is shorter than the record header;
// items that run past the area end the list.
std::optional<PdvReply> parse_reply(const std::uint8_t* frame, std::size_t n);
// A display the module shows a terminal while it works for it ("Aguarde
// processamento" during a table load): 'D' items only, no response block.
// It is not the answer to a request.
bool is_display(const PdvReply& reply);

// One line of a scenario file. Format (one request per line, '#' starts a
// comment, fields separated by '|'):
//   sale TERMINAL COMPANY FIELDS [expect ...]         type 1, subtype 56
//   send TERMINAL COMPANY TYPE SUBTYPE [FIELDS] [expect ...]
//   confirm TERMINAL COMPANY [expect ...]             type 128, previous 'Z'
//   nonconfirm TERMINAL COMPANY [expect ...]          type 129, previous 'Z'
//   undo TERMINAL COMPANY [expect ...]                type 2
//   wait MILLISECONDS
// expect RESULT ["DISPLAY"]: the reply's result byte and optionally its
// display item 'D' (trailing blanks not compared); expect none: no reply.
struct ScenarioStep {
    enum class Kind { Send, Confirm, NonConfirm, Wait };
    Kind kind = Kind::Send;
    int line = 0;
    std::string terminal, company;
    std::uint8_t type = 0, subtype = 0;
    std::vector<std::string> fields;
    int wait_ms = 0;
    bool has_expect = false;
    bool expect_none = false;
    int expect_result = 0;
    std::optional<std::string> expect_display;
};

// Parses a scenario text; on error returns empty and sets error to
// "line N: why".
std::optional<std::vector<ScenarioStep>> parse_scenario(const std::string& text, std::string& error);

// Splits "a|b||c" into its fields ("" for an empty text: no fields).
std::vector<std::string> split_fields(const std::string& text);

// The outcome of checking a reply (or its absence) against a step. Empty
// when it holds, else what differs.
std::string check_expectation(const ScenarioStep& step, const std::optional<PdvReply>& reply);

// The text with every run of 13 to 19 digits (a card number) masked to
// its first 6 and last 4 digits.
std::string mask_card_numbers(const std::string& text);
// A reply item's value as printed: card numbers masked, except in the
// response block ('H'), whose fields carry no card data (response code,
// date, time, NSUs, the 15-digit establishment code, authorization code,
// product name) and would otherwise look like one.
std::string item_for_print(char tag, const std::string& value);

// A reply record (without the queue's 2-byte prefix) described for an
// operator, one line per item: a BIN list (subtype 254) as its credit and
// debit ranges; any other reply as its items and service blocks by name,
// decoded (card record, transaction flags, key slots with the keys hidden,
// field list, script blocks, capture flags, card-data encryption with the
// card data hidden, chip parameter blocks, response code). Card numbers
// never appear in clear.
std::vector<std::string> describe_reply(const std::uint8_t* record, std::size_t n);
// True when the reply record is a BIN list for the switch's PDV manager.
bool is_bin_list(const std::uint8_t* record, std::size_t n);

// Latency percentile (0-100) of sorted samples in microseconds; 0 when none.
double percentile(const std::vector<double>& sorted, double pct);

// Load run: `requests` sale requests from `terminals` terminals at once,
// each terminal one request at a time, through the request queue
// request_name; replies are read from `reply` (a server handle the caller
// created) and matched to terminals by their terminal code.
//
// With `rate` above 0 the run is open-loop instead: request k is sent at
// start + k / rate seconds, whether or not earlier ones were answered,
// from terminal k modulo `terminals`, and its latency counts from that
// scheduled time (a sender that falls behind, or a module that queues,
// shows in the latency instead of slowing the offered load). A request
// still unanswered when its terminal's turn comes again, or reply_timeout_ms
// after the last send, counts as lost.
struct LoadResult {
    int sent = 0, replies = 0, approved = 0, lost = 0;
    double offered_per_second = 0;   // open-loop: the rate actually offered
    double seconds = 0;
    std::vector<double> latency_us;  // sorted
    double per_second() const { return seconds > 0 ? replies / seconds : 0; }
};
// A closed-loop run can also tell, one line per event, what the PDVs were
// told and what they did after (the witness), for a test that checks the
// module's log against it:
//   sale TERMINAL SEQUENCE RESULT MMDD NSU CODE   a sale's reply as received
//   confirm TERMINAL MMDD NSU                     confirmation sent (type 128)
//   nonconfirm TERMINAL MMDD NSU                  non-confirmation (129), about to leave
//   undo TERMINAL MMDD NSU                        terminal undo (type 2), about to leave
//   undone TERMINAL MMDD NSU RESULT               the terminal undo's reply
// MMDD and NSU come from the reply's 'Z' item, CODE is the response block's
// ('H') first two characters; "-" stands for what the reply did not carry.
// A reply's line is handed over once it came; an undo's before it leaves (the
// module may act on it however soon the sender dies); a confirmation's once
// it left.
struct LoadOptions {
    int requests = 1000;
    int terminals = 10;
    std::string company = "EMPRESA1";
    std::vector<std::string> fields = {"1", "3", "4111111111111111=28121011234", "150", "1", "", "", "", "", ""};
    int reply_timeout_ms = 5000;
    bool confirm = false;  // confirm each approved sale (no reply expected)
    std::string terminal_prefix = "T";
    double rate = 0;        // requests per second offered open-loop; 0: closed loop
    // Closed loop only: every undo_every-th approved sale is undone instead
    // of confirmed, by a non-confirmation and by a terminal undo in turn
    // (0: none).
    int undo_every = 0;
    std::function<void(const std::string& line)> witness;  // closed loop only; may be empty
};
LoadResult run_load(QX_MSGQUEUE reply, const std::string& request_name, const LoadOptions& options);

}  // namespace taq::standin
