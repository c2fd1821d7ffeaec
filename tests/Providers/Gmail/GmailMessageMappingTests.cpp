#include "Providers/Gmail/Base64.h"
#include "Providers/Gmail/GmailMessageMapping.h"

#include <gtest/gtest.h>

#include "MailProviderIMAP/HeaderDecodingCases.h"

namespace qh {
namespace {

using namespace GmailMessageMapping;

struct AddressCase {
    const char* name;
    const char* raw;
    const char* address;
    std::optional<std::string> displayName;
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class ParseAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ParseAddressTest, Parses) {
    EmailAddress parsed = parseAddress(GetParam().raw);
    EXPECT_EQ(parsed.address, GetParam().address);
    EXPECT_EQ(parsed.displayName, GetParam().displayName);
}

INSTANTIATE_TEST_SUITE_P(
    Mapping, ParseAddressTest,
    ::testing::Values(AddressCase{"QuotedName", "\"Ann Lee\" <Ann@Example.COM>", "ann@example.com", "Ann Lee"},
                      AddressCase{"PlainName", "  Ann Lee   <ann@example.com>", "ann@example.com", "Ann Lee"},
                      AddressCase{"BareAddress", "\tBob@Example.com ", "bob@example.com", std::nullopt},
                      AddressCase{"NothingBeforeBrackets", "<bob@example.com>", "bob@example.com", std::nullopt},
                      AddressCase{"BlanksInsideBrackets", "Bob < bob@x.org >", " bob@x.org ", "Bob"},
                      AddressCase{"BracketsReversed", "Bob> <bob", "bob> <bob", std::nullopt},
                      AddressCase{"SingleQuoteMark", "\" <a@b.c>", "a@b.c", std::nullopt},
                      AddressCase{"Empty", "", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

GmailWireMessage wireMessage(std::vector<GmailWireHeader> headers, std::optional<std::string> internalDate = "0") {
    GmailWireMessage m;
    m.id = "18c2";
    m.internalDate = std::move(internalDate);
    m.payload.mimeType = "text/plain";
    m.payload.headers = std::move(headers);
    return m;
}

TEST(GmailMessageMappingTest, ReadsTopLevelHeaders) {
    UUID account = UUID::random();
    auto message = makeMessage(wireMessage({{"from", "\"Ann\" <ANN@x.org>"},
                                            {"SUBJECT", "  Hello  "},
                                            {"Subject", "second"},
                                            {"To", "a@x.org, \"Lee, Bob\" <b@y.org>,, ,"}}),
                               account);
    EXPECT_EQ(message.id, (MessageID{ProviderKind::gmail, "18c2"}));
    EXPECT_EQ(message.accountID, account);
    EXPECT_EQ(message.from, EmailAddress::make("ann@x.org", "Ann"));
    EXPECT_EQ(message.subject, "  Hello  ");
    // Split at every comma, even inside the quoted name; empty pieces dropped, a blank piece kept.
    std::vector<EmailAddress> to = {EmailAddress::make("a@x.org"), EmailAddress::make("\"lee"),
                                    EmailAddress::make("b@y.org", "Bob\""), EmailAddress::make("")};
    EXPECT_EQ(message.to, to);

    auto bare = makeMessage(wireMessage({}), account);
    EXPECT_EQ(bare.from, EmailAddress::make(""));
    EXPECT_TRUE(bare.to.empty());
    EXPECT_EQ(bare.subject, "");
    EXPECT_EQ(bare.bodyText, "");
}

// Header values come as the message carries them, RFC 2047 encoded-words included; names are
// decoded after the address list is split, so an encoded comma splits nothing.
struct EncodedHeaderCase {
    const char* name;
    std::string from;
    std::string to;
    std::string subject;
    EmailAddress decodedFrom;
    std::vector<EmailAddress> decodedTo;
    std::string decodedSubject;
};

void PrintTo(const EncodedHeaderCase& c, std::ostream* out) { *out << c.name; }

class EncodedHeaderTest : public ::testing::TestWithParam<EncodedHeaderCase> {};

TEST_P(EncodedHeaderTest, DecodesSubjectAndNames) {
    const auto& c = GetParam();
    auto message = makeMessage(wireMessage({{"From", c.from}, {"To", c.to}, {"Subject", c.subject}}), UUID::random());
    EXPECT_EQ(message.from, c.decodedFrom);
    EXPECT_EQ(message.to, c.decodedTo);
    EXPECT_EQ(message.subject, c.decodedSubject);
}

INSTANTIATE_TEST_SUITE_P(
    Mapping, EncodedHeaderTest,
    ::testing::Values(
        EncodedHeaderCase{"SplitWords",
                          "=?utf-8?b?Tmd1eeE=?= =?utf-8?b?u4VuIFbEg24gQW4gQsOsbmg=?= <An@Example.VN>",
                          "=?utf-8?q?M=C3=BCller=2C_Hans?= <h@x.org>, \"=?utf-8?b?5bCP5p6X?=\" <k@y.jp>",
                          "=?utf-8?b?SGksIA==?= =?utf-8?b?dGhlcmU=?=",
                          EmailAddress::make("an@example.vn", "Nguyễn Văn An Bình"),
                          {EmailAddress::make("h@x.org", "Müller, Hans"), EmailAddress::make("k@y.jp", "小林")},
                          "Hi, there"},
        EncodedHeaderCase{"OtherCharsets", "\"=?windows-1251?b?z/Do4uXy?=\" <p@x.ru>",
                          "=?iso-8859-7?q?=C3=E5=E9=DC?= <g@x.gr>, plain@x.org",
                          "=?iso-8859-1?q?K=F6ln?= und =?gb18030?b?xA==?= =?gb18030?b?47rD?=",
                          EmailAddress::make("p@x.ru", "Привет"),
                          {EmailAddress::make("g@x.gr", "Γειά"), EmailAddress::make("plain@x.org")}, "Köln und 你好"},
        EncodedHeaderCase{"AlreadyDecoded", "Zoë Ünal <zoe@x.org>", "=?utf-8?q?" "?= <a@b.c>", "  Grüße  ",
                          EmailAddress::make("zoe@x.org", "Zoë Ünal"), {EmailAddress::make("a@b.c")}, "  Grüße  "},
        EncodedHeaderCase{"Malformed", "=?utf-8?x?abc?= <a@b.c>", "", "=?utf-8?q?open",
                          EmailAddress::make("a@b.c", "=?utf-8?x?abc?="), {}, "=?utf-8?q?open"}),
    [](const auto& info) { return std::string(info.param.name); });

// A subject reads as it does over IMAP.
class SubjectDecodingTest : public ::testing::TestWithParam<test::HeaderCase> {};

TEST_P(SubjectDecodingTest, DecodesLikeIMAP) {
    auto message = makeMessage(wireMessage({{"Subject", GetParam().raw}}), UUID::random());
    EXPECT_EQ(message.subject, GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(Mapping, SubjectDecodingTest, ::testing::ValuesIn(test::headerDecodingCases()),
                         [](const auto& info) { return info.param.label; });

TEST(GmailMessageMappingTest, ReadsInternalDate) {
    const Date now = Date::fromUnix(5000);
    struct Case {
        std::optional<std::string> text;
        double unixSeconds;
    };
    const std::vector<Case> cases = {{"250", 0.25},
                                     {"+1000", 1.0},
                                     {"-1500", -1.5},
                                     {"1733000000123", 1733000000.123},
                                     {std::nullopt, 5000},
                                     {"", 5000},
                                     {"-", 5000},
                                     {"12 3", 5000},
                                     {"12a", 5000},
                                     {"99999999999999999999", 5000},
                                     {"9223372036854775807", 9223372036854775.807}};
    for (const auto& c : cases) {
        auto message = makeMessage(wireMessage({}, c.text), UUID::random(), now);
        EXPECT_DOUBLE_EQ(message.receivedAt.toUnix(), c.unixSeconds) << c.text.value_or("(missing)");
    }
}

GmailWirePayload leaf(const char* type, std::optional<std::string> text) {
    GmailWirePayload p;
    p.mimeType = type;
    GmailWireBody body;
    if (text) body.data = base64URLEncodeUnpadded(*text);
    p.body = body;
    return p;
}

GmailWirePayload multipart(std::vector<GmailWirePayload> parts) {
    GmailWirePayload p;
    p.mimeType = "multipart/mixed";
    p.parts = std::move(parts);
    return p;
}

TEST(GmailMessageMappingTest, ExtractsBodyText) {
    // Plain text wins over HTML at any depth; an attachment reference without data does not end the search.
    EXPECT_EQ(extractBodyText(multipart({leaf("text/plain", "plain"), leaf("text/html", "<b>html</b>")})), "plain");
    EXPECT_EQ(extractBodyText(multipart({leaf("text/html", "<p>x</p>"), multipart({leaf("text/plain", "deep")})})),
              "deep");
    EXPECT_EQ(extractBodyText(multipart({leaf("text/plain", std::nullopt), leaf("text/plain", "second")})), "second");
    EXPECT_EQ(extractBodyText(leaf("text/html", "<p>Hello <b>you</b></p>")), "Hello you");
    EXPECT_EQ(extractBodyText(leaf("text/plain", "")), "");
    EXPECT_FALSE(extractBodyText(multipart({leaf("image/png", "x")})));
    EXPECT_FALSE(extractBodyText(leaf("TEXT/PLAIN", "case matters")));

    // Not UTF-8: no body, and no fall-back to the HTML part.
    EXPECT_FALSE(extractBodyText(multipart({leaf("text/plain", std::string("\xff\xfe", 2)), leaf("text/html", "h")})));
    EXPECT_EQ(extractBodyText(leaf("text/html", std::string("\xff", 1))), "");
}

TEST(GmailMessageMappingTest, DecodesURLSafeBase64) {
    GmailWirePayload p = leaf("text/plain", std::nullopt);
    auto bodyOf = [&](const std::string& data) {
        p.body->data = data;
        return extractBodyText(p);
    };
    EXPECT_EQ(bodyOf("aGk"), "hi");          // padding added
    EXPECT_EQ(bodyOf("aGk="), "hi");         // padding already there
    EXPECT_EQ(bodyOf("Pz8_Pj4-"), "?" "?" "?>>>"); // URL-safe alphabet
    EXPECT_EQ(bodyOf("-_8"), std::nullopt);  // decodes to bytes that are not UTF-8
    EXPECT_EQ(bodyOf("aGVsbG8"), "hello");
    EXPECT_EQ(bodyOf("aGVsb"), "");          // one more than a multiple of four
    EXPECT_EQ(bodyOf("aGVs\nbG8"), "");      // line breaks are not tolerated
}

} // namespace
} // namespace qh
