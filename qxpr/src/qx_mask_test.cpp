#include "qx_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A card number of the given length: 4, then 1, 2, 3, ... 9, 0, 1, ...
std::string pan_of(std::size_t length)
{
    std::string p = "4";
    for (std::size_t i = 1; i < length; ++i) p.push_back(static_cast<char>('0' + i % 10));
    return p;
}

// The first six and last four kept, the rest '*'.
std::string shown(const std::string& pan)
{
    return pan.substr(0, 6) + std::string(pan.size() - 10, '*') + pan.substr(pan.size() - 4);
}

// Every length a card number may have, in every form it comes in: at most
// the first six and the last four digits survive.
TEST(CardMasking, EveryLengthInEveryFormKeepsAtMostFirstSixAndLastFour)
{
    for (std::size_t len : {13u, 15u, 16u, 18u, 19u}) {
        const std::string pan = pan_of(len), want = shown(pan);
        SCOPED_TRACE("length " + std::to_string(len));
        // Glued to the digits of earlier message fields: the start of the
        // number is unknown, the nine digits before the last four go.
        std::string glued = pan;
        for (std::size_t k = len - 13; k < len - 4; ++k) glued[k] = '*';
        const struct {
            const char* form;
            std::string in, out;
            bool tracks_only;
        } cases[] = {
            {"PAN in a text", "cartao " + pan + " ok", "cartao " + want + " ok", false},
            {"track 2", ";" + pan + "=2812101?", ";" + want + "=2812101?", true},
            {"track 2 glued to other digits", "0200B2203801" + pan + "=2812101", "0200B2203801" + glued + "=2812101",
             true},
            {"track 1", "%B" + pan + "^SOUZA/MARIA^2812101", "%B" + want + "^SOUZA/MARIA^2812101", true},
            {"track 1 padded with blanks", "B" + pan + "   ^JOSE^2812", "B" + want + "   ^JOSE^2812", true},
            {"track 1 glued to other digits", "B2203801" + pan + "^SOUZA^2812", "B2203801" + glued + "^SOUZA^2812",
             true},
        };
        EXPECT_EQ(want, qx::mask_pan(pan));
        for (const auto& c : cases) {
            EXPECT_EQ(c.out, qx::mask_card_numbers(c.in)) << c.form;
            if (!c.tracks_only) continue;
            std::string t = c.in;
            qx::mask_track_numbers(t.data(), t.size());
            EXPECT_EQ(c.out, t) << c.form << " (tracks only)";
        }
    }
}

// What is not a card number stays, and short values have nothing to show.
TEST(CardMasking, OtherDigitsStayAndShortValuesAreMaskedWhole)
{
    const std::pair<std::string, std::string> texts[] = {
        // In free text a 15-digit code cannot be told from a card number:
        // outputs that know a field holds no card data leave it unmasked.
        {"Estabelecimento 000000000001234 NSU 000042", "Estabelecimento 000000*****1234 NSU 000042"},
        {"12345678901234567890", "12345678901234567890"},  // 20 digits: no card number
        {"VALOR: 000000000150", "VALOR: 000000000150"},
        {"VALOR=150", "VALOR=150"},                         // too few digits for a track
        {"A^B", "A^B"},
        {"", ""},
    };
    for (const auto& [in, out] : texts) EXPECT_EQ(out, qx::mask_card_numbers(in)) << in;
    // Only the track anchors in a trace: an establishment code is kept.
    std::string trace = "Estab 000000000001234 trilha 4111111111111111=2812";
    qx::mask_track_numbers(trace.data(), trace.size());
    EXPECT_EQ("Estab 000000000001234 trilha 411111******1111=2812", trace);

    EXPECT_EQ("123456*8901", qx::mask_pan("12345678901"));
    EXPECT_EQ("**********", qx::mask_pan("1234567890"));
    EXPECT_EQ("*****", qx::mask_pan("12345"));
    EXPECT_EQ("", qx::mask_pan(""));
}

}  // namespace
