// Arbitrary bytes as a "DPCHIP:" value and as card data, through the chip
// data decoder, the card-data checks, the service-code tests and the text
// helpers. The first byte picks the entry mode and the option values; the
// rest is the peer's text.
#include "emv_util/emv_util.h"

#include "qx_clock.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto ctx = std::make_unique<taq::TransactionContext>();
    auto chip = std::make_unique<taq::ChipResult>();
    taq::ProcessaDPCHIP(text, *ctx, *chip);

    static const char kModes[] = {'1', '2', 0, 'X'};
    std::string_view message;
    taq::CardDataParts parts;
    taq::check_card_data(text, kModes[pick & 3], message, &parts);
    taq::FixedText<19> number;
    taq::card_number(text, number);
    char mode = 0;
    taq::default_entry_mode(mode, text);
    taq::chip_service_code(text);
    taq::pin_by_service_code(text.substr(0, 2), text.size() > 2 ? text.substr(2) : std::string_view{});

    std::string_view cursor = text;
    std::array<char, 8> token{};
    while (!cursor.empty()) taq::split_token(cursor, std::span<char>(token.data(), pick % token.size()), ';');

    std::array<char, 12> answer{};
    taq::read_question_answer(text, std::span<char>(answer.data(), pick % answer.size()), pick & 1 ? -2 : 502,
                              pick >> 4);

    if (text.size() >= 10) {
        static const qx::ManualClock clock(std::chrono::system_clock::from_time_t(1700000000));
        taq::FixedText<10> utc;
        taq::local_to_utc(text.substr(0, 4), text.substr(4, 6), clock, utc);
    }
    int day = static_cast<std::int8_t>(pick), month = pick % 14, year = 2000 + pick;
    taq::previous_day(day, month, year);
    return 0;
}
