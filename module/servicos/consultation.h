// The service blocks of the card consultation reply and the readers of the
// PDV capability prefixes that decide them: key slots and working keys
// ("Q023"), the field list (item '4'), the terminal script ("Q031"), the
// capture flags (item '5'), the card-data encryption request ("Q094"), the
// chip parameter blocks ("R21"), the card record (item '1') and the
// transaction flags (item '2'); and the "BLCRP:" and "Adm:" readers used by
// the dispatch of a transaction.
//
// Character positions are 0-based. Records of the company tables are read
// with bounds: a position a record does not reach reads as absent.
#pragma once

#include "core/companies.h"
#include "core/context.h"
#include "core/pdv_record.h"
#include "core/table_records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taq::consulta {

// ---------------------------------------------------------------------------
// Company data
// ---------------------------------------------------------------------------

// The flag byte of the product record (0 when absent or not hexadecimal).
unsigned product_flags(std::string_view product_record);
// The product record whose first three characters are code; none.
std::optional<std::string_view> find_product(const CompanyTables& t, std::string_view code3);

// The flags of the transaction parameter named at position of the company's
// transaction vector (the parameter record whose characters 3-4 hold the
// two characters found there); none when the vector or the record is
// missing.
std::optional<unsigned> transaction_flags(const CompanyTables& t, std::size_t position);
// True when that transaction exists and has the enabled bit.
bool transaction_enabled(const CompanyTables& t, std::size_t position);

// Working-key search: the first entry whose six leading characters are type,
// key class, selector and usage; returns the key (characters 12 on, 16 or 32
// hexadecimal characters by class); none when absent or too short.
std::optional<std::string_view> find_working_key(const std::vector<std::string>& keys, std::string_view type,
                                                 char key_class, char selector, std::string_view usage);

// ---------------------------------------------------------------------------
// Builders (each returns the entry's data, the name or tag included; empty
// when the entry is not sent)
// ---------------------------------------------------------------------------

// Key slots. key_use is the request's "MKQX:" value (k1, k2, k3; missing
// switches count as '0'); encrypted is set when the reply carries "Q094".
// The PIN slot comes from the first DUKPT entry whose character 2 is '1'
// ("1033" + its characters 3-4), else "103322" (traced). The data key
// ("135110"/"119003") is left out by the brand variant. Returns "Q023" and
// the pieces.
std::string MontaServicoQ023(const CompanySlot& slot, std::string_view key_use, bool encrypted);
std::string MontaServicoQ023_Bandeiras(const CompanySlot& slot, std::string_view key_use, bool encrypted);

// Field list: '4' followed by the numbers of the enabled transactions.
std::string field_list(const CompanyTables& t);

// What the script and the chip blocks need to know of the card.
struct CardTraits {
    unsigned product_flags = 0;
    bool pin_by_service_code = false;  // the card's PIN rule (pin_by_service_code of emv_util) asks for one
    bool chip_without_fallback = false;
    bool chip_service_code = false;    // the service code marks a chip card
};

// Terminal script "Q031" (empty when every block is empty).
std::string script_q031(const CompanyTables& t, const CardTraits& card);

// Capture flags: '5' and the flags; trn is the request's "TRN:" value.
std::string capture_flags(std::int64_t trn);

// Card-data encryption methods and modes.
constexpr int kMethodCardData = 0x10000;
constexpr int kMethodCardData2 = 0x20000;

// "TRAT:" membership: its ';'-separated list holds value, or a prefix
// field "TRAT:" + value exists.
bool trat_contains(const PdvRequest& req, std::string_view value);
// Capability reader: kMethodCardData when "TratGerPdv:" (hexadecimal) has
// bit 0 set and "TRAT:" contains "5"; 0 when the PDV has no method. A
// "TratGerPdv:" value that is not hexadecimal is a read failure: none.
std::optional<int> card_encryption_method(const PdvRequest& req);

// "Q094" data for the card number: the method character ('0' for
// kMethodCardData, '1' for kMethodCardData2, 'F' otherwise), ',', the key
// identifier, ',', the card number without its first six digits padded
// with 'F' to 16 characters (its first 16 when longer). data_offset
// receives the position of the card part in the returned text. None for a
// key identifier that is neither empty nor 16 characters, or a card number
// of six digits or fewer.
std::optional<std::string> q094_data(int method, std::string_view key_id, std::string_view card_number,
                                     std::size_t& data_offset);

// The card's chip parameter blocks ("R21"): the first block, then one for
// each of "089", "032", "114", "115" whose transaction is enabled when the
// service code asks for a PIN. aid is the stored AID record of the card's
// product (empty when none), tags its first-generation tag list.
std::vector<std::string> r21_blocks(const CompanyTables& t, const CardTraits& card, std::string_view aid,
                                    std::string_view tags);
// The stored AID record whose characters 5-7 are the product code; empty.
std::string_view aid_of_product(const CompanyTables& t, std::string_view product_code);
// The tag text of the first first-generation tag list record (identifier,
// three-digit length, text); empty when there is none or it is malformed.
std::string_view first_generation_tags(const CompanyTables& t);

// Item '1': the 43-character card record with its tag.
struct CardRecordInput {
    std::string_view product_data;  // 5 characters: brand code or product data
    std::string_view card_number;   // the card number (before '=' of a track)
    bool credit = false;
    std::string_view setup;         // the company's setup record
    CardTraits card;
};
std::string card_record(const CardRecordInput& in);

// Item '2': the transaction flags (11 characters for credit, 10 for debit).
std::string transaction_flags_item(const CompanyTables& t, bool credit);

// ---------------------------------------------------------------------------
// Request readers
// ---------------------------------------------------------------------------

// "BLCRP:" block n: method, mode, encrypted block and key serial number.
struct EncryptedCardBlock {
    int method = 0;
    int mode = 0;
    FixedText<41> block;
    FixedText<20> ksn;
    void clear() { qx::secure_zero(this, sizeof(*this)); }
};
constexpr int kBlcrpBadMessage = 74;
// 0 with out filled; kBlcrpBadMessage when the block's first field is not a
// known method and mode or the block does not exist; -1 when the request
// carries no "BLCRP:" (nothing to read).
int read_blcrp(const PdvRequest& req, int n, EncryptedCardBlock& out);

// "Adm:" administrative header of a record that is text: the 8 characters
// after "Adm:", the 6 between the ';' at 12 and 19, and up to three further
// ';'-separated values of at most 20 characters (bit-48 subfields 013, 002,
// 021). False when the record is not such a header.
struct AdmHeader {
    std::string first8;
    std::string second6;
    std::string sf013, sf002, sf021;
};
bool read_adm_header(std::span<const std::uint8_t> record, AdmHeader& out);

// ---------------------------------------------------------------------------
// Reply assembly
// ---------------------------------------------------------------------------

// Appends entries to a reply whose header is built, never past its end: an
// entry that does not fit is left out with a trace line naming it.
class BoundedReply {
public:
    explicit BoundedReply(PdvReply& reply) : reply_(reply) {}
    // Appends data in the short or long form; the position of its data in
    // the reply, or none when it was left out.
    std::optional<std::size_t> add(std::string_view data);
    // Appends data in the long form.
    std::optional<std::size_t> add_long(std::string_view data);
    std::size_t omitted() const { return omitted_; }

private:
    std::optional<std::size_t> put(std::string_view data, bool long_form);
    PdvReply& reply_;
    std::size_t omitted_ = 0;
};

}  // namespace taq::consulta
