// Internals of the host message builder: the per-build state, the value
// encoders, the bit builders and the template tables. Only the montamsg unit
// files and their tests include this header.
#pragma once

#include "montamsg/field_table.h"
#include "montamsg/montamsg.h"
#include "rot_arqs/trace.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

namespace taq::hostmsg {

// Build results.
constexpr int kOk = 0;
constexpr int kUndefinedTransaction = 2;   // "TRN INDEFINIDA"
constexpr int kUndefinedField = 3;         // "CAMPO INDEFINIDO"
constexpr int kInconsistentData = 5;       // "DADOS INCONSISTENTES"
constexpr int kWrongSize = 6;              // "TAMANHO ERRADO"
constexpr int kUndefinedConfirmation = 9;  // "CONFIRMACAO INDEFINIDA"

// Which record a build reads its transaction data from.
enum class Flavor : std::uint8_t {
    kRequest,       // a request from the transaction context
    kCancellation,  // 0400: the context plus the cancelled record
    kReversal,      // 0420: the undo record
    kConfirmation,  // 0202/0402: the current record
    kAnswer0610,    // 0610: the received 0600
};

struct Build;
// Fills one bit. Returns 0 (also after clearing the bit) or a build result.
using BitBuilder = int (*)(Build&, int bit);

struct TemplateEntry {
    std::uint8_t bit;
    std::uint8_t flag;   // always 1: the builder takes no input from the caller
    BitBuilder build;
};

struct Template {
    std::uint8_t key;                 // transaction code; 0 for lookups by type only
    const char* type;                 // "0200"
    const char* default_processing;   // "" when validation supplies it
    Flavor flavor;
    std::uint8_t count;
    std::array<TemplateEntry, 32> entries;
};

// Template lookups: the first template whose key, or whose type, matches.
const Template* find_template(std::uint8_t key);
const Template* find_template(std::string_view type);
// Confirmation template for a transaction code: "0402" for cancellations,
// "0202" otherwise.
const Template* find_confirmation_template(std::uint8_t trn_code);

// Everything one build reads and writes. The state is reset by every build.
struct Build {
    Build(Module& module, const BuildSources& sources, const Template& t);

    Module& m;
    const BuildSources& src;
    const Template& tpl;
    CompanySlot* company = nullptr;           // the current company, when any
    std::FILE* console = nullptr;             // consistency dumps go here when set

    // Output: m.out.bytes; pos is the write position and the running length.
    std::size_t pos = 0;
    std::array<std::uint8_t, 16> bitmap{};
    bool secondary = false;
    std::array<MaskRange, kMaxMaskRanges> spans{};
    std::size_t span_count = 0;
    // Effective processing code of this message (bit 3's value).
    FixedText<6> processing;
    // Card number taken from the last track written (before '=').
    FixedText<19> track_card;

    std::span<std::uint8_t> out() { return {m.out.bytes.data(), m.out.bytes.size()}; }
    void set_bit(int bit) { bitmap[(bit - 1) / 8] |= static_cast<std::uint8_t>(0x80u >> ((bit - 1) % 8)); }
    void clear_bit(int bit) { bitmap[(bit - 1) / 8] &= static_cast<std::uint8_t>(~(0x80u >> ((bit - 1) % 8))); }
    // Registers output bytes [offset, offset + length) as card or PIN data.
    void add_span(std::size_t offset, std::size_t length);
};

// Encoders: write data for a field of the given form and maximum at b.pos.
// 0, 5 (character not allowed) or 6 (too long, or no room in the buffer).
// The data must not be empty (an empty value clears the bit instead; see
// put_field).
int encode_numeric(Build& b, std::string_view data, std::uint8_t form, std::size_t max);
int encode_alpha(Build& b, std::string_view data, std::uint8_t form, std::size_t max);
int encode_alnum_sign(Build& b, std::string_view data, std::uint8_t form, std::size_t max);
int encode_any(Build& b, std::string_view data, std::uint8_t form, std::size_t max);
int encode_track(Build& b, std::string_view data, std::uint8_t form, std::size_t max);
int encode_binary(Build& b, std::string_view data, std::uint8_t form, std::size_t max);

// Encodes data into bit's field with the encoder of its row. Empty data
// clears the bit. data_offset, when given, receives the output offset where
// the data (after any length prefix) begins. sensitive: a rejected value is
// dumped with its digits hidden.
int put_field(Build& b, int bit, std::string_view data, std::size_t* data_offset = nullptr,
              bool sensitive = false);

// Prints "Erro Consistencia: <label>" and the offending bytes on the build's
// console (digits shown as '*' when sensitive).
void consistency_error(const Build& b, std::string_view label, std::string_view data, bool sensitive);

// Writes text into a record field: at most width - 1 characters, the rest of
// the field zeroed (terminated texts).
void put_record_text(std::span<std::uint8_t> rec, txrec::Field f, std::string_view text);

// Runs a template over a build: type, bitmap placeholder, every entry, the
// bitmap text. Also hands the sensitive spans to the audit.
int run_template(Build& b);

// Bit builders shared by the templates (bit_builders.cpp, bit48.cpp,
// crypto_fields.cpp).
namespace bits {
int secondary_bitmap(Build&, int);
int card_number(Build&, int);
int card_number_unmasked(Build&, int);
int processing_code(Build&, int);
int amount(Build&, int);
int transmission_utc(Build&, int);
int nsu_placeholder(Build&, int);
int time_placeholder(Build&, int);
int date_placeholder(Build&, int);
int expiry(Build&, int);
int expiry_cancelled(Build&, int);
int merchant_category(Build&, int);
int entry_mode(Build&, int);
int card_sequence(Build&, int);
int acquirer(Build&, int);
int acquirer_0800(Build&, int);
int track2(Build&, int);
int track2_unmasked(Build&, int);
int terminal(Build&, int);
int establishment(Build&, int);
int track1(Build&, int);
int bit48_sale(Build&, int);
int bit48_enrollment(Build&, int);
int bit48_cancellation(Build&, int);
int bit48_reversal(Build&, int);
int bit48_preauth(Build&, int);
int currency(Build&, int);
int pin_block(Build&, int);
int crypto_info(Build&, int);        // MontaInfoCripto
int chip_data(Build&, int);
int bin(Build&, int);
int bit61(Build&, int);
int installments(Build&, int);
int management_code(Build&, int);    // MontaCodigoGerenc
int page_indicator(Build&, int);
int original_data_cancellation(Build&, int);
int original_data_reversal(Build&, int);
int terminal_software(Build&, int);  // bit 122
int last_summary(Build&, int);
// 0420.
int processing_code_undo(Build&, int);
int amount_undo(Build&, int);
int transmission_local(Build&, int);
int nsu_undo(Build&, int);
int time_local(Build&, int);
int date_local(Build&, int);
int terminal_undo(Build&, int);
int establishment_undo(Build&, int);
// Confirmations.
int processing_code_record(Build&, int);
int amount_record(Build&, int);
int nsu_record(Build&, int);
int time_record(Build&, int);
int date_record(Build&, int);
int response_record(Build&, int);
int terminal_record(Build&, int);
int establishment_record(Build&, int);
int chip_response(Build&, int);
int bin_record(Build&, int);
int original_data_confirmation(Build&, int);
int host_nsu_record(Build&, int);
// 0610 echoes.
int echo(Build&, int);
int echo_or_local_time(Build&, int);
int answer_code(Build&, int);
}  // namespace bits

}  // namespace taq::hostmsg
