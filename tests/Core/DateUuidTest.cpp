#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "Core/Date.h"
#include "Core/UUID.h"

namespace qh {
namespace {

struct IsoCase {
    double unix;
    const char* text;
};

void PrintTo(const IsoCase& c, std::ostream* out) { *out << c.text; }

class Iso8601 : public testing::TestWithParam<IsoCase> {};

TEST_P(Iso8601, FormatsAndParsesWholeSeconds) {
    const auto& c = GetParam();
    const auto date = Date::fromUnix(c.unix);
    EXPECT_EQ(date.iso8601(), std::string(c.text));
    const auto parsed = Date::fromISO8601(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, date);
}

INSTANTIATE_TEST_SUITE_P(Dates, Iso8601,
                         testing::Values(IsoCase{0, "1970-01-01T00:00:00Z"},
                                         IsoCase{Date::unixOffset, "2001-01-01T00:00:00Z"},
                                         IsoCase{951782400, "2000-02-29T00:00:00Z"},
                                         IsoCase{1704067199, "2023-12-31T23:59:59Z"},
                                         IsoCase{-86400, "1969-12-31T00:00:00Z"},
                                         IsoCase{-62135596800, "0001-01-01T00:00:00Z"},
                                         IsoCase{253402300799, "9999-12-31T23:59:59Z"}));

TEST(Date, FormattingDropsFractionsOfASecond) {
    EXPECT_EQ(Date::fromUnix(1.75).iso8601(), "1970-01-01T00:00:01Z");
    EXPECT_EQ(Date::fromUnix(-0.25).iso8601(), "1969-12-31T23:59:59Z");
}

TEST(Date, TimesThatCannotBeWrittenGiveNone) {
    for (double seconds : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300, -1e300, 253402300800.0 - Date::unixOffset})
        EXPECT_EQ(Date{seconds}.iso8601(), std::nullopt) << seconds;
}

TEST(Date, ParsesOffsetsAndRejectsMalformedText) {
    EXPECT_EQ(Date::fromISO8601("2024-05-01T14:00:00+02:00"), Date::fromISO8601("2024-05-01T12:00:00Z"));
    EXPECT_EQ(Date::fromISO8601("2024-05-01T10:30:00-01:30"), Date::fromISO8601("2024-05-01T12:00:00Z"));
    for (const char* bad : {"", "2024-05-01", "2024-05-01T12:00:00", "2024-13-01T12:00:00Z", "2023-02-29T12:00:00Z",
                            "2100-02-29T12:00:00Z",
                            "2024-05-01T24:00:00Z", "2024-05-01T12:00:00.5Z", "2024-05-01 12:00:00Z",
                            "2024-05-01T12:00:00+0200", "20x4-05-01T12:00:00Z", "2024-05-01T12:00:00Zjunk"})
        EXPECT_EQ(Date::fromISO8601(bad), std::nullopt) << bad;
}

TEST(UUID, RandomIsVersion4AndUnique) {
    std::set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = UUID::random();
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        EXPECT_EQ(id.bytes[8] >> 6, 2);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUID, TextIsUpperCaseAndParsingAcceptsEitherCase) {
    const auto id = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::fromString(id->uuidString()), id);
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            "E621E1F8-C36C-495A-93FC_0C247A3E6E5F"})
        EXPECT_EQ(UUID::fromString(bad), std::nullopt) << bad;
}

TEST(UUID, ByteOrderMatchesTextOrder) {
    for (int i = 0; i < 200; ++i) {
        const auto a = UUID::random();
        const auto b = UUID::random();
        EXPECT_EQ(a < b, a.uuidString() < b.uuidString());
    }
}

}  // namespace
}  // namespace qh
