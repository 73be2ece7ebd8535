// The transaction context: the per-request work area that the prefix reader
// and validation fill and the host message builder reads. It lives in the
// module object and is touched only under the module lock.
//
// The context holds card data, the PIN block and key material, so it is
// plain bytes only (fixed texts, numbers, flags): clear() overwrites the whole
// object, and a wiped context equals a freshly constructed one.
#pragma once

#include "qx_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace taq {

// A text of at most N characters kept in N + 1 bytes, always terminated.
template <std::size_t N>
struct FixedText {
    std::array<char, N + 1> buf{};

    static constexpr std::size_t capacity() { return N; }
    std::size_t size() const
    {
        std::size_t n = 0;
        while (n < N && buf[n] != '\0') ++n;
        return n;
    }
    bool empty() const { return buf[0] == '\0'; }
    std::string_view view() const { return {buf.data(), size()}; }
    // Copies at most N characters of v (up to an embedded NUL) and zeroes the
    // rest of the buffer, so no byte of an earlier value stays behind.
    void set(std::string_view v)
    {
        std::size_t n = 0;
        while (n < N && n < v.size() && v[n] != '\0') {
            buf[n] = v[n];
            ++n;
        }
        for (; n <= N; ++n) buf[n] = '\0';
    }
    void reset() { set({}); }
};

// Entry mode given by "ENTRYMD:" when it is neither '1' nor '2'; validation
// refuses it.
constexpr char kEntryModeInvalid = 'X';

// Longest "DPCHIP:" value a request can carry: a 1500-byte request less its
// 30-byte header.
constexpr std::size_t kChipPrefixMax = 1470;

// Client software version reported to the host ("VRSCLI:"/"CPLCLI:").
struct ClientVersion {
    char kind = 0;               // 'C', 'M', or 0/' ' when none was reported
    FixedText<6> version;        // "181" or "%03d%03d" of major and minor
};

struct TransactionContext {
    // Chosen by validation.
    std::uint8_t trn_code = 0;           // selects the host message template
    FixedText<6> processing_code;
    int product_index = 0;               // from the matching BIN range

    // Card. Secret: card_data, track1, pin_block, security_code.
    FixedText<40> card_data;             // track 2 or typed card number
    FixedText<100> track1;
    FixedText<2> card_type;              // "01", "02" or "FF"
    char entry_mode = 0;                 // 0 not given, '1' read, '2' typed, kEntryModeInvalid
    FixedText<4> expiry;                 // MMYY
    FixedText<16> pin_block;             // "SNH:", 16 hexadecimal characters or empty
    FixedText<5> security_code;          // "CSEG:"

    // Amount and terms.
    FixedText<12> amount;
    FixedText<2> installments;
    char credit_kind = 0;                // "CTRN:" '1'-'3'
    FixedText<9> document;               // host NSU referred to by a cancellation or completion
    FixedText<4> document_date;          // DDMM

    // PDV data from prefix fields. Secret: dukpt, key_serial, crypto_info.
    std::int64_t pdv_trn_number = 0;     // "TRN:"
    std::array<FixedText<20>, 5> dukpt;  // "DPIN:" subfields (the second at most 4 characters)
    FixedText<20> key_serial;            // "KSNKC:" key serial number of the card-data key
    FixedText<4> script1;                // "TMSCRIPT:" item of the first terminal script
    FixedText<4> script2;                // "TMSCRIPT:" item of the second terminal script
    FixedText<16> crypto_info;           // "BLCRP:" encryption information of the card block
    FixedText<3> master_key_index;       // "MKQX:", "000" by default
    char pin_protection = 0;             // "TCRIP:" first character
    char data_protection = 0;            // "TCRIP:" second character
    ClientVersion client;
    FixedText<11> cpf_answer;            // "LPERG:" question 502, or "Invalido"
    FixedText<3> insurance_answer;       // "LPERG:" question -2

    // Chip. The "DPCHIP:" value is kept for the chip-data parser, which
    // decodes it into the flags and decisions below.
    std::uint16_t chip = 0;              // "EMV:" or "DPCHIP:" present
    std::uint16_t chip_data = 0;         // "DPCHIP:" present
    std::uint16_t fallback = 0;          // chip fell back to the stripe
    std::uint16_t pin_verified = 0;      // PIN verified by the chip
    std::uint16_t chip_denied = 0;       // transaction denied by the chip
    char offline_decision1 = 0;          // the two offline indicators ('0', '1', '2')
    char offline_decision2 = 0;
    FixedText<kChipPrefixMax> chip_prefix;

    // Switches that make the host message carry bit-48 subfields.
    bool send_sf002 = false;
    bool send_sf021 = false;
    bool send_sf013 = false;
    bool send_sf017 = false;
    bool send_sf004 = false;

    // Bit-48 data supplied with the request. Secret: encrypted_block.
    FixedText<20> adm_sf013;             // "Adm:" header values sent as subfields 013,
    FixedText<20> adm_sf002;             // 002 and 021 when their switches are set
    FixedText<20> adm_sf021;
    FixedText<41> encrypted_block;       // "BLCRP:" encrypted card block (subfield 034)
    FixedText<10> authorization_code;    // authorization code supplied with the request (subfield 043)

    // Overwrites every byte of the context, secrets included.
    void clear() { qx::secure_zero(this, sizeof(*this)); }
};

// clear() wipes the object's bytes: every member must be plain data whose
// all-zero state is its initial state.
static_assert(std::is_trivially_copyable_v<TransactionContext>);
static_assert(std::is_trivially_destructible_v<TransactionContext>);

// ---------------------------------------------------------------------------
// "DPCHIP:" chip data, as decoded from the request
// ---------------------------------------------------------------------------

// Longest data of one "DPCHIP:" entry (its length has three digits).
constexpr std::size_t kChipEntryMax = 999;

// The chip's decision as entry 4 or entry 5 carries it. Plain data: the
// all-zero state is the initial one, "not received".
struct ChipDecision {
    bool present = false;                 // the entry was received
    char decision = 0;                    // '0', '1' or '2'; 0 when absent or not one of them
    // The entry's switches in order (entry 4 has three, entry 5 four): 1 when
    // the digit is above 0.
    std::array<std::uint8_t, 4> switches{};
    bool has_number = false;              // the single-digit number was a digit
    std::uint8_t number = 0;
};

// Entry 3: chip status and what follows it. Plain data, all-zero when not
// received.
struct ChipStatus {
    bool present = false;
    FixedText<2> status;                  // the two status characters
    char marker = 0;                      // the third character
    int mapped = 0;                       // 00 -> 2, 03 -> 6, 05 -> 18, 06 -> 22, 99 -> 1; 0 otherwise
    char indicator = 0;                   // '0', '1' or '2'; 0 otherwise
    std::array<bool, 3> has_number{};     // each two-digit number was two digits
    std::array<std::uint8_t, 3> numbers{};
    std::array<char, 2> tail{};           // the two closing characters
};

// Everything "DPCHIP:" decodes that the transaction context has no room for.
// The flags and the two offline decisions also go to the context
// (fallback, pin_verified, chip_denied, offline_decision1/2).
//
// Holds chip data (which may carry the card number), so like the transaction
// context it is plain bytes: clear() overwrites the whole object and must be
// called when it is released; a wiped result equals a value-initialised one
// (ChipResult{}), so it can live inside the context.
struct ChipResult {
    FixedText<kChipEntryMax> bit55;       // chip TLV for host bit 55 (entry 1 or 2, the last one)
    FixedText<kChipEntryMax> entry1;      // copy of entry 1
    ChipDecision decision1;               // entry 4, decoded
    FixedText<kChipEntryMax> entry2;      // copy of entry 2
    ChipDecision decision2;               // entry 5, decoded
    ChipStatus status;                    // entry 3, decoded

    void clear() { qx::secure_zero(this, sizeof(*this)); }
};

static_assert(std::is_trivially_copyable_v<ChipResult>);
static_assert(std::is_trivially_destructible_v<ChipResult>);

}  // namespace taq
