#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Core/EscapeReader.h"

namespace qh {
namespace {

struct EscapeCase {
    std::string text;
    // None when the text holds no \u escape; otherwise its length and scalar (none: half a pair).
    std::optional<std::pair<size_t, std::optional<char32_t>>> read;
};

// The one reading of \u escapes that the JSON checks and the scrubber share.
TEST(UnicodeEscapes, ReadOneUnitOrAWholeSurrogatePair) {
    const std::vector<EscapeCase> cases{
        {R"(\u0041)", {{6, U'A'}}},
        {R"(\u00e4 and \u00E4)", {{6, U'\u00e4'}}},
        {R"(\ud83d\ude00)", {{12, U'\U0001F600'}}},
        {R"(\uD83D\uDE00)", {{12, U'\U0001F600'}}},
        {R"(\ud83d)", {{6, std::nullopt}}},
        {R"(\ud83d\u0041)", {{6, std::nullopt}}},
        {R"(\ud83d\ud83d)", {{6, std::nullopt}}},
        {R"(\ude00\ud83d)", {{6, std::nullopt}}},
        {R"(\ud83d\ude0)", {{6, std::nullopt}}},
        {R"(\u004)", std::nullopt},
        {R"(\u00g1)", std::nullopt},
        {R"(\n0041)", std::nullopt},
        {R"(u0041)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto escape = unicodeEscapeAt(c.text, 0);
        ASSERT_EQ(escape.has_value(), c.read.has_value()) << c.text;
        if (!escape) continue;
        EXPECT_EQ(escape->length, c.read->first) << c.text;
        EXPECT_EQ(escape->scalar, c.read->second) << c.text;
    }
}

TEST(HexDigits, ReadInEitherCaseAndOnlyWhenAllThere) {
    EXPECT_EQ(hexValueAt("x1fA9", 1, 4), 0x1FA9u);
    EXPECT_EQ(hexValueAt("%2f", 1, 2), 0x2Fu);
    EXPECT_EQ(hexValueAt("%2", 1, 2), std::nullopt);
    EXPECT_EQ(hexValueAt("%2g", 1, 2), std::nullopt);
    EXPECT_EQ(hexValueAt("ab", 3, 0), std::nullopt);
    EXPECT_EQ(hexDigitValue('F'), 15);
    EXPECT_EQ(hexDigitValue('G'), -1);
}

}  // namespace
}  // namespace qh
