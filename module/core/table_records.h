// A company's parameter tables as the module keeps them in memory: fixed-width
// record lists loaded from the per-company tables file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taq {

using IntegrityAccumulator = std::array<std::uint8_t, 32>;

// count records of width bytes, each terminated inside its width.
class TableList {
public:
    TableList() = default;
    explicit TableList(std::size_t width) : width_(width) {}
    std::size_t width() const { return width_; }
    std::size_t count() const { return count_; }
    // The record's text (up to its terminator); empty past the count.
    std::string_view record(std::size_t i) const;
    // Sets the count, every record empty.
    void resize(std::size_t count);
    // Stores text cut to width - 1.
    void set(std::size_t i, std::string_view text);
    // Puts the records in the given order (a permutation of 0 .. count - 1).
    void reorder(const std::vector<std::size_t>& order);

private:
    std::size_t width_ = 0;
    std::size_t count_ = 0;
    std::string data_;   // count_ * width_ bytes
};

// The tables of one company, replaced as a whole by each successful load.
struct CompanyTables {
    std::string setup;                  // "dadossetup"
    TableList products{41};             // "produto_%03d"
    TableList ranges{24};               // "range_%03d", narrowest interval first
    TableList aids{326};                // "aid_%03d"
    TableList cakeys{571};              // "cakey_%03d"
    std::string insurance_header;       // "dadosseguro"
    TableList insurance{23};            // "seguro_%03d"
    TableList trn_params{60};           // "par_transacao_%03d"
    std::string transaction_vector;     // "transacao"
    TableList dukpt{6};                 // "chave_dukpt_%03d"
    TableList tags_1st{107};            // "tags_emv_1fst_%03d"
    TableList tags_2nd{107};            // "tags_emv_2nd_%03d", with the first-generation count
    TableList product_trns{105};        // "trn_produto_%03d"
    std::string last_init_date;         // "DataUltimaInicializacao"
    std::string last_init_time;         // "HorarioUltimaInicializacao"
    std::string setup_version;          // "versaosetup"
    std::string table_version;          // "versaotabela"
    std::string insurance_version;      // "versaoseguro"
    IntegrityAccumulator integrity{};   // the accumulator that matched "ht"
};

// Flag byte of a transaction parameter record (characters 6-7).
namespace trnflag {
constexpr unsigned kEnabled = 0x80;
constexpr unsigned kTypedAllowed = 0x08;
constexpr unsigned kCpfRequired = 0x10;
constexpr unsigned kSend002 = 0x04;
constexpr unsigned kSend021 = 0x02;
constexpr unsigned kSend013 = 0x01;
}  // namespace trnflag

// Flag byte of a product record (characters 37-38).
namespace prodflag {
constexpr unsigned kPinTyped = 0x80;
constexpr unsigned kCvvRequired = 0x40;
constexpr unsigned kSend017 = 0x20;
constexpr unsigned kFallbackRead = 0x10;
constexpr unsigned kFallbackTyped = 0x08;
constexpr unsigned kCheckExpiry = 0x04;
constexpr unsigned kKeepTrack1 = 0x02;
constexpr unsigned kPinByServiceCode = 0x01;
}  // namespace prodflag

// Flag byte written as two hexadecimal characters; nothing when it is not.
std::optional<unsigned> hex_flag(std::string_view text);

}  // namespace taq
