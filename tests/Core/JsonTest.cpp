#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Account.h"
#include "Core/AutoMoveLogEntry.h"
#include "Core/CredentialStores.h"
#include "Core/MigrationSnapshot.h"
#include "Core/Rule.h"

namespace qh {
namespace {

const UUID accountID = *UUID::fromString("0A1B2C3D-0000-4000-8000-00000000000A");
const UUID ruleID = *UUID::fromString("0A1B2C3D-0000-4000-8000-00000000000B");
const Date when = Date::fromUnix(1'714'564'800);  // 2024-05-01T12:00:00Z

Rule sampleRule() {
    return Rule::make(ruleID, accountID, Combinator::all,
                      {RuleClause::from(AddressMatch::makeDomain("Shop.Example")),
                       RuleClause::subjectContains("Big SALE")},
                      when, MessageID{ProviderKind::gmail, "18f"}, RuleDestination::folder("Deals"), 3);
}

AutoMoveLogEntry sampleEntry(std::optional<UUID> rule) {
    return AutoMoveLogEntry{UUID::random(),
                            accountID,
                            MessageID{ProviderKind::imap, "42"},
                            MessageSnapshot{EmailAddress::make("A@Shop.example", "Ä Shop"), "Sale", when - 30},
                            rule,
                            when,
                            false,
                            RuleDestination::hide()};
}

MigrationSnapshot sampleSnapshot() {
    MigrationSnapshot s;
    s.accounts.push_back(AccountWithCredentials{
        AccountSnapshot{accountID, ProviderKind::gmail, "ana@gmail.com", "Ana", 180, "history-123", when},
        StoredCredentialsPayload::gmail("1//refresh", "ya29.access", when + 3600)});
    s.accounts.push_back(AccountWithCredentials{
        AccountSnapshot{UUID::random(), ProviderKind::imap, "bo@fastmail.example", "Bo", 120, std::nullopt, when},
        StoredCredentialsPayload::imap("imap.fastmail.example", 993, "bo@fastmail.example", "app-pass")});
    s.accounts.push_back(AccountWithCredentials{
        AccountSnapshot{UUID::random(), ProviderKind::imap, "cy@x.example", "Cy", 60, std::nullopt, when},
        std::nullopt});
    // What the export writes for an interval too large for an integer.
    s.accounts.push_back(AccountWithCredentials{
        AccountSnapshot{UUID::random(), ProviderKind::imap, "dee@x.example", "Dee",
                        std::numeric_limits<int64_t>::max(), std::nullopt, when},
        std::nullopt});
    s.rules.push_back(sampleRule());
    s.logEntries.push_back(sampleEntry(ruleID));
    s.logEntries.push_back(sampleEntry(std::nullopt));
    return s;
}

template <class T>
void expectRoundTrip(const T& value) {
    for (auto style : {JsonStyle::local, JsonStyle::server}) {
        const auto text = encodeJsonText(value, style);
        EXPECT_EQ(decodeJsonText<T>(text, style), value) << text;
    }
}

TEST(JsonRoundTrip, EveryValueComesBackEqualInBothStyles) {
    expectRoundTrip(EmailAddress::make("X@Y.z"));
    expectRoundTrip(EmailAddress::make("x@y.z", "Zoë"));
    expectRoundTrip(Message{MessageID{ProviderKind::imap, "7"}, accountID, EmailAddress::make("a@b.c", "A"),
                            {}, "", "", when});
    expectRoundTrip(sampleRule());
    auto plainRule = sampleRule();
    plainRule.createdFromMessageID.reset();
    plainRule.destination = RuleDestination::spam();
    expectRoundTrip(plainRule);
    expectRoundTrip(RuleApplyResult{ruleID, 2, {UUID::random(), UUID::random()}});
    expectRoundTrip(Account{accountID, ProviderKind::imap, "a@b.c", "A", AccountStatus::syncing, 12.5, std::nullopt});
    expectRoundTrip(Account{accountID, ProviderKind::gmail, "a@b.c", "A", AccountStatus::needsReauth, 180, ""});
    expectRoundTrip(sampleEntry(ruleID));
    expectRoundTrip(sampleEntry(std::nullopt));
    expectRoundTrip(TokenSet{"access", "", when});
    expectRoundTrip(IMAPCredentialBundle{"imap.example.com", 993, "user", "pw"});
    expectRoundTrip(sampleSnapshot());
    expectRoundTrip(MigrationResult{1, 2, 3, 4});
}

TEST(JsonRoundTrip, LocalDatesKeepFractionsExactly) {
    const TokenSet tokens{"a", "r", Date{737'000'000.123456789}};
    EXPECT_EQ(decodeJsonText<TokenSet>(encodeJsonText(tokens)), tokens);
}

struct EncodingCase {
    const char* name;
    std::function<Json()> encode;
    const char* expected;
};

void PrintTo(const EncodingCase& c, std::ostream* out) { *out << c.name; }

class JsonEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(JsonEncoding, WritesKeysInDeclarationOrderAndLeavesOutAbsentOptionals) {
    EXPECT_EQ(GetParam().encode().dump(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, JsonEncoding,
    testing::Values(
        EncodingCase{"AddressWithoutName", [] { return toJson(EmailAddress::make("A@B.C")); }, R"({"address":"a@b.c"})"},
        EncodingCase{"AddressWithName", [] { return toJson(EmailAddress::make("a@b.c", "Ann")); },
                     R"({"address":"a@b.c","displayName":"Ann"})"},
        EncodingCase{"MessageID", [] { return toJson(MessageID{ProviderKind::gmail, "x"}); },
                     R"({"provider":"gmail","value":"x"})"},
        EncodingCase{"DomainClause",
                     [] { return toJson(RuleClause::from(AddressMatch::makeDomain("EXAMPLE.com"))); },
                     R"({"kind":"from","value":{"kind":"domain","value":"example.com"}})"},
        EncodingCase{"DirectDomainKeepsCase", [] { return toJson(AddressMatch::domain("EXAMPLE.com")); },
                     R"({"kind":"domain","value":"EXAMPLE.com"})"},
        EncodingCase{"PhraseClauseKeepsCase", [] { return toJson(RuleClause::subjectContains(" Big SALE ")); },
                     R"({"kind":"subjectContains","value":" Big SALE "})"},
        EncodingCase{"Spam", [] { return toJson(RuleDestination::spam()); }, R"({"spam":{}})"},
        EncodingCase{"Folder", [] { return toJson(RuleDestination::folder("")); }, R"({"folder":{"name":""}})"},
        EncodingCase{"Hide", [] { return toJson(RuleDestination::hide()); }, R"({"hide":{}})"},
        EncodingCase{"RuleServerStyle", [] { return toJson(sampleRule(), JsonStyle::server); },
                     R"({"id":"0A1B2C3D-0000-4000-8000-00000000000B","accountID":"0A1B2C3D-0000-4000-8000-00000000000A",)"
                     R"("combinator":"all","clauses":[{"kind":"from","value":{"kind":"domain","value":"shop.example"}},)"
                     R"({"kind":"subjectContains","value":"Big SALE"}],"createdAt":"2024-05-01T12:00:00Z",)"
                     R"("createdFromMessageID":{"provider":"gmail","value":"18f"},"destination":{"folder":{"name":"Deals"}},)"
                     R"("position":3})"},
        EncodingCase{"AccountWithoutCursor",
                     [] {
                         return toJson(Account{accountID, ProviderKind::imap, "a@b.c", "A", AccountStatus::needsReauth,
                                               120, std::nullopt});
                     },
                     R"({"id":"0A1B2C3D-0000-4000-8000-00000000000A","provider":"imap","emailAddress":"a@b.c",)"
                     R"("displayName":"A","status":"needsReauth","pollingInterval":120.0})"},
        EncodingCase{"TokenSetLocalDate", [] { return toJson(TokenSet{"a", "", Date{0.5}}); },
                     R"({"accessToken":"a","refreshToken":"","expiresAt":0.5})"},
        EncodingCase{"BundlePortIsInteger", [] { return toJson(IMAPCredentialBundle{"h", 993, "u", "p"}); },
                     R"({"host":"h","port":993,"username":"u","password":"p"})"},
        EncodingCase{"EmptySnapshot", [] { return toJson(MigrationSnapshot{}, JsonStyle::server); },
                     R"({"schemaVersion":1,"accounts":[],"rules":[],"logEntries":[]})"},
        EncodingCase{"FlatGmailCredentials",
                     [] { return toJson(StoredCredentialsPayload::gmail("r", "a", when), JsonStyle::server); },
                     R"({"type":"gmail","refreshToken":"r","accessToken":"a","expiresAt":"2024-05-01T12:00:00Z"})"},
        EncodingCase{"AccountWithoutCredentialsOrCursor",
                     [] {
                         return toJson(AccountWithCredentials{AccountSnapshot{accountID, ProviderKind::imap, "a@b.c", "A",
                                                                              60, std::nullopt, when},
                                                              std::nullopt},
                                       JsonStyle::server);
                     },
                     R"({"account":{"id":"0A1B2C3D-0000-4000-8000-00000000000A","provider":"imap","emailAddress":"a@b.c",)"
                     R"("displayName":"A","pollingIntervalSeconds":60,"createdAt":"2024-05-01T12:00:00Z"}})"},
        EncodingCase{"LargestInterval",
                     [] {
                         return toJson(AccountSnapshot{accountID, ProviderKind::imap, "a@b.c", "A",
                                                       std::numeric_limits<int64_t>::max(), std::nullopt, when},
                                       JsonStyle::server);
                     },
                     R"({"id":"0A1B2C3D-0000-4000-8000-00000000000A","provider":"imap","emailAddress":"a@b.c",)"
                     R"("displayName":"A","pollingIntervalSeconds":9223372036854775807,"createdAt":"2024-05-01T12:00:00Z"})"},
        EncodingCase{"MigrationResult", [] { return toJson(MigrationResult{1, 0, 5, 7}); },
                     R"({"accountsCreated":1,"accountsUpdated":0,"rulesImported":5,"logEntriesImported":7})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonDecoding, OptionalKeysAcceptNullAndMissing) {
    EXPECT_EQ(decodeJsonText<EmailAddress>(R"({"address":"A@B.C","displayName":null,"extra":1})"),
              (EmailAddress{"A@B.C", std::nullopt}));  // decoding keeps the letter case
    const auto account = decodeJsonText<Account>(
        R"({"id":"0a1b2c3d-0000-4000-8000-00000000000a","provider":"gmail","emailAddress":"e","displayName":"d",)"
        R"("status":"active","pollingInterval":120,"syncCursorRaw":null})");
    EXPECT_EQ(account.pollingInterval, 120.0);
    EXPECT_EQ(account.syncCursorRaw, std::nullopt);
    EXPECT_EQ(account.id, accountID);
    const auto credentials = decodeJsonText<AccountWithCredentials>(
        R"({"account":{"id":"0A1B2C3D-0000-4000-8000-00000000000A","provider":"imap","emailAddress":"a","displayName":"A",)"
        R"("pollingIntervalSeconds":60,"syncCursor":null,"createdAt":"2024-05-01T12:00:00Z"},"credentials":null})",
        JsonStyle::server);
    EXPECT_EQ(credentials.credentials, std::nullopt);
    EXPECT_EQ(credentials.account.syncCursor, std::nullopt);
}

TEST(JsonDecoding, ValuesThatAreNormalisedOrKeptOnReading) {
    EXPECT_EQ(decodeJsonText<AddressMatch>(R"({"kind":"exact","value":"Ann@Example.COM"})").value, "ann@example.com");
    EXPECT_EQ(decodeJsonText<RuleClause>(R"({"kind":"bodyContains","value":""})"), RuleClause::bodyContains(""));
    EXPECT_EQ(decodeJsonText<RuleDestination>(R"({"spam":{},"unrelated":5})"), RuleDestination::spam());
    EXPECT_EQ(decodeJsonText<RuleDestination>(R"({"folder":{"name":" Trimmed? no "}})"),
              RuleDestination::folder(" Trimmed? no "));
    auto rule = decodeJsonText<Rule>(
        R"({"id":"0A1B2C3D-0000-4000-8000-00000000000B","accountID":"0A1B2C3D-0000-4000-8000-00000000000A",)"
        R"("combinator":"any","clauses":[],"createdAt":1.5,"createdFromMessageID":null,"destination":{"hide":{}},"position":-1})");
    EXPECT_TRUE(rule.clauses.empty());  // decoding skips the initialiser's check
    EXPECT_EQ(rule.createdFromMessageID, std::nullopt);
    const auto gmail = decodeJsonText<StoredCredentialsPayload>(
        R"({"type":"gmail","refreshToken":"r","accessToken":"a","expiresAt":"2024-05-01T12:00:00Z","host":"h","port":1})",
        JsonStyle::server);
    EXPECT_EQ(gmail, StoredCredentialsPayload::gmail("r", "a", when));
    EXPECT_EQ(decodeJsonText<MigrationSnapshot>(R"({"schemaVersion":2,"accounts":[],"rules":[],"logEntries":[]})")
                  .schemaVersion,
              2);
}

struct FailureCase {
    const char* name;
    std::function<void()> decode;
    DecodingError::Kind kind;
    const char* debugDescription;  // empty: not checked
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class JsonDecodingFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(JsonDecodingFailure, FailsWithTheDecodingError) {
    const auto& c = GetParam();
    try {
        c.decode();
        FAIL() << "decoding succeeded";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), c.kind) << e.description();
        if (*c.debugDescription) {
            EXPECT_EQ(e.debugDescription(), c.debugDescription);
        }
    }
}

template <class T>
std::function<void()> decoding(const char* text, JsonStyle style = JsonStyle::local) {
    return [=] { decodeJsonText<T>(text, style); };
}

// An array nested `depth` deep under the key "a" of an object, with a key after it.
std::string nestedArrays(size_t depth) {
    return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"b":1})";
}
const std::string deeplyNested = nestedArrays(15'000);

using K = DecodingError::Kind;
const char* const validAccountSnapshot =
    R"("account":{"id":"0A1B2C3D-0000-4000-8000-00000000000A","provider":"imap","emailAddress":"a","displayName":"A","pollingIntervalSeconds":60,"createdAt":"2024-05-01T12:00:00Z"})";

INSTANTIATE_TEST_SUITE_P(
    Values, JsonDecodingFailure,
    testing::Values(
        FailureCase{"NotJson", decoding<EmailAddress>("{"), K::dataCorrupted, "The given data was not valid JSON."},
        FailureCase{"NestedTooDeepSnapshot", decoding<MigrationSnapshot>(deeplyNested.c_str()), K::dataCorrupted, ""},
        FailureCase{"NestedTooDeepTokens", decoding<TokenSet>(deeplyNested.c_str()), K::dataCorrupted, ""},
        FailureCase{"ProviderKindCase", decoding<ProviderKind>(R"("Gmail")"), K::dataCorrupted,
                    "Cannot initialize ProviderKind from invalid String value Gmail"},
        FailureCase{"StatusCase", decoding<AccountStatus>(R"("needsreauth")"), K::dataCorrupted, ""},
        FailureCase{"CombinatorText", decoding<Combinator>(R"("ANY")"), K::dataCorrupted, ""},
        FailureCase{"ClauseKind", decoding<RuleClause>(R"({"kind":"cc","value":"x"})"), K::dataCorrupted, ""},
        FailureCase{"MatchKind", decoding<AddressMatch>(R"({"kind":"Domain","value":"x"})"), K::dataCorrupted, ""},
        FailureCase{"MissingAddress", decoding<EmailAddress>(R"({"displayName":"x"})"), K::keyNotFound, ""},
        FailureCase{"NullRequired", decoding<EmailAddress>(R"({"address":null})"), K::valueNotFound, ""},
        FailureCase{"AddressNotString", decoding<EmailAddress>(R"({"address":5})"), K::typeMismatch, ""},
        FailureCase{"MessageWithoutTo",
                    decoding<Message>(R"({"id":{"provider":"imap","value":"1"},"accountID":"0A1B2C3D-0000-4000-8000-00000000000A",)"
                                      R"("from":{"address":"a"},"subject":"","bodyText":"","receivedAt":0})"),
                    K::keyNotFound, ""},
        FailureCase{"DestinationTwoKeys", decoding<RuleDestination>(R"({"spam":{},"hide":{}})"), K::typeMismatch,
                    "Invalid number of keys found, expected one."},
        FailureCase{"DestinationNoKeys", decoding<RuleDestination>(R"({})"), K::typeMismatch,
                    "Invalid number of keys found, expected one."},
        FailureCase{"FolderWithoutName", decoding<RuleDestination>(R"({"folder":{}})"), K::keyNotFound, ""},
        FailureCase{"SpamNotObject", decoding<RuleDestination>(R"({"spam":true})"), K::typeMismatch, ""},
        FailureCase{"RuleWithoutPosition",
                    decoding<Rule>(R"({"id":"0A1B2C3D-0000-4000-8000-00000000000B","accountID":"0A1B2C3D-0000-4000-8000-00000000000A",)"
                                   R"("combinator":"any","clauses":[],"createdAt":1,"destination":{"hide":{}}})"),
                    K::keyNotFound, ""},
        FailureCase{"PositionAsFloat",
                    decoding<Rule>(R"({"id":"0A1B2C3D-0000-4000-8000-00000000000B","accountID":"0A1B2C3D-0000-4000-8000-00000000000A",)"
                                   R"("combinator":"any","clauses":[],"createdAt":1,"destination":{"hide":{}},"position":1.0})"),
                    K::dataCorrupted, ""},
        FailureCase{"PositionTooLarge",
                    decoding<Rule>(R"({"id":"0A1B2C3D-0000-4000-8000-00000000000B","accountID":"0A1B2C3D-0000-4000-8000-00000000000A",)"
                                   R"("combinator":"any","clauses":[],"createdAt":1,"destination":{"hide":{}},"position":9223372036854775808})"),
                    K::dataCorrupted, ""},
        FailureCase{"BadUUID",
                    decoding<RuleApplyResult>(R"({"ruleID":"not-a-uuid","movedCount":0,"logEntryIDs":[]})"),
                    K::dataCorrupted, ""},
        FailureCase{"AccountWithoutInterval",
                    decoding<Account>(R"({"id":"0A1B2C3D-0000-4000-8000-00000000000A","provider":"imap","emailAddress":"e",)"
                                      R"("displayName":"d","status":"active"})"),
                    K::keyNotFound, ""},
        FailureCase{"IntervalAsText",
                    decoding<Account>(R"({"id":"0A1B2C3D-0000-4000-8000-00000000000A","provider":"imap","emailAddress":"e",)"
                                      R"("displayName":"d","status":"active","pollingInterval":"120"})"),
                    K::typeMismatch, ""},
        FailureCase{"EntryWithoutRestored",
                    decoding<AutoMoveLogEntry>(
                        R"({"id":"0A1B2C3D-0000-4000-8000-00000000000B","accountID":"0A1B2C3D-0000-4000-8000-00000000000A",)"
                        R"("messageID":{"provider":"imap","value":"1"},"messageSnapshot":{"from":{"address":"a"},"subject":"s",)"
                        R"("receivedAt":0},"movedAt":0,"destination":{"spam":{}}})"),
                    K::keyNotFound, ""},
        FailureCase{"TokenWithoutRefresh", decoding<TokenSet>(R"({"accessToken":"a","expiresAt":0})"), K::keyNotFound,
                    ""},
        FailureCase{"LocalDateAsText", decoding<TokenSet>(R"({"accessToken":"a","refreshToken":"","expiresAt":"x"})"),
                    K::typeMismatch, ""},
        FailureCase{"ServerDateNotIso",
                    decoding<TokenSet>(R"({"accessToken":"a","refreshToken":"","expiresAt":"yesterday"})",
                                       JsonStyle::server),
                    K::dataCorrupted, ""},
        FailureCase{"PortAsText", decoding<IMAPCredentialBundle>(R"({"host":"h","port":"993","username":"u","password":"p"})"),
                    K::typeMismatch, ""},
        FailureCase{"CredentialTypeCase",
                    decoding<StoredCredentialsPayload>(R"({"type":"Gmail","refreshToken":"r"})", JsonStyle::server),
                    K::dataCorrupted, "Unknown credential type: Gmail"},
        FailureCase{"CredentialTypeEmpty", decoding<StoredCredentialsPayload>(R"({"type":""})", JsonStyle::server),
                    K::dataCorrupted, "Unknown credential type: "},
        FailureCase{"ImapPortAsText",
                    decoding<StoredCredentialsPayload>(
                        R"({"type":"imap","host":"h","port":"993","username":"u","password":"p"})", JsonStyle::server),
                    K::typeMismatch, ""},
        FailureCase{"SnapshotWithoutRules",
                    decoding<MigrationSnapshot>(R"({"schemaVersion":1,"accounts":[],"logEntries":[]})",
                                                JsonStyle::server),
                    K::keyNotFound, ""},
        FailureCase{"SnapshotNestedFailureFailsWhole",
                    [] {
                        decodeJsonText<MigrationSnapshot>(std::string(R"({"schemaVersion":1,"accounts":[{)") +
                                                              validAccountSnapshot +
                                                              R"(,"credentials":{"type":"pop3"}}],"rules":[],"logEntries":[]})",
                                                          JsonStyle::server);
                    },
                    K::dataCorrupted, "Unknown credential type: pop3"},
        FailureCase{"ResultCountAsFloat",
                    decoding<MigrationResult>(
                        R"({"accountsCreated":1.5,"accountsUpdated":0,"rulesImported":0,"logEntriesImported":0})"),
                    K::dataCorrupted, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit counts arrays and objects, not brackets inside texts, and leaves real documents alone.
TEST(JsonDecoding, NestingIsLimitedToTheMaximumDepth) {
    EXPECT_NO_THROW(parseJson(nestedArrays(jsonMaximumDepth - 1)));
    EXPECT_THROW(parseJson(nestedArrays(jsonMaximumDepth)), DecodingError);
    const std::string brackets(20'000, '[');
    EXPECT_EQ(parseJson(R"(["\")" + brackets + R"("])").at(0).get<std::string>(), "\"" + brackets);
    EXPECT_THROW(parseJson(R"(["\\",)" + brackets + std::string(brackets.size(), ']') + "]"), DecodingError);
}

// Half a surrogate pair, as a server that cuts an emoji writes it, reads as U+FFFD wherever it
// stands; whole pairs and escaped backslashes read as they always did.
TEST(JsonDecoding, ALoneSurrogateReadsAsTheReplacementCharacter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(["cut \ud83d"])", "cut \uFFFD"},
        {R"(["\ud83dcut"])", "\uFFFDcut"},
        {R"(["\uDE00 low alone"])", "\uFFFD low alone"},
        {R"(["\ud83d\ud83d\ude00"])", "\uFFFD\U0001F600"},
        {R"(["\ud83d\n"])", "\uFFFD\n"},
        {R"(["\ud83d\u0041"])", "\uFFFDA"},
        {R"(["\ude00\ud83d"])", "\uFFFD\uFFFD"},
        {R"(["\ud83d\ude00 whole"])", "\U0001F600 whole"},
        {R"(["\\ud800 is text"])", "\\ud800 is text"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        Json json;
        ASSERT_NO_THROW(json = parseJson(text, 100));
        EXPECT_EQ(json.at(0).get<std::string>(), expected);
    }
    // In a key too, and in a decoded record.
    EXPECT_EQ(parseJson(R"({"k\udc00":1})").begin().key(), "k\uFFFD");
    EXPECT_EQ(
        decodeJsonText<Account>(
            R"({"id":"0A0B0C0D-1111-2222-3333-444455556666","provider":"imap","emailAddress":"a@example.com",)"
            R"("displayName":"Ann \ud83d","status":"active","pollingInterval":60})")
            .displayName,
        "Ann \uFFFD");
    // And in a text read a list element at a time.
    Json rest;
    std::vector<Json> elements;
    rest = parseJsonByElement(
        R"({"a":["cut \ud83d"],"b":"\udc00"})", 100, 100,
        [&](const std::string&, size_t, const Json& element) { elements.push_back(element); });
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].get<std::string>(), "cut \uFFFD");
    EXPECT_EQ(rest.at("b").get<std::string>(), "\uFFFD");
}

// ---- reading a list element at a time ----

struct Element {
    std::string key;
    size_t index;
    Json value;
};

std::vector<Element> elementsOf(std::string_view text, Json& rest, size_t maximumNodes = 1000,
                                size_t maximumHeld = 1000) {
    std::vector<Element> seen;
    rest = parseJsonByElement(text, maximumNodes, maximumHeld,
                              [&](const std::string& key, size_t index, const Json& element) {
                                  seen.push_back({key, index, element});
                              });
    return seen;
}

// The elements of the top-level object's lists come one by one, in order, and the rest of the
// tree keeps everything else: put back, they make the tree the whole text parses to.
TEST(JsonByElement, HandsOverTheTopLevelListsElementsAndKeepsTheRest) {
    const std::vector<std::string> texts{
        R"({"a":[1,{"b":[2,3]},[4,[5]],"x",null],"c":{"d":[6]},"e":[],"f":7})",
        R"({"a":[[]],"b":[{}],"a2":[true,false]})",
        R"({})",
        R"([[1,2],[3]])",
        R"("text")",
        R"({"a":{"b":[1,2]},"c":[{"d":[{"e":[1]}]}]})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        Json rest;
        const auto seen = elementsOf(text, rest);
        std::map<std::string, size_t> next;
        for (const auto& element : seen) {
            EXPECT_EQ(element.index, next[element.key]++);
            ASSERT_TRUE(rest.contains(element.key));
            EXPECT_TRUE(rest[element.key].is_array());
        }
        for (const auto& [key, count] : next) EXPECT_TRUE(rest[key].empty()) << key;
        for (const auto& element : seen) rest[element.key].push_back(element.value);
        EXPECT_EQ(rest, parseJson(text));
    }
    Json rest;
    EXPECT_EQ(elementsOf(R"({"a":[1,{"b":[2,3]},[4]]})", rest).size(), 3u);
}

// Values held at once count the rest of the tree and the element being read, never the elements
// already handed over; every value of the text counts against the other bound.
TEST(JsonByElement, BoundsTheValuesHeldAtOnceAndTheValuesInAll) {
    // The object, its key and its list: 3; each element [1,2]: 3 more.
    const std::string pairs = R"({"a":[[1,2],[3,4],[5,6],[7,8]]})";
    Json rest;
    EXPECT_EQ(elementsOf(pairs, rest, 15, 6).size(), 4u);
    struct Case {
        std::string text;
        size_t maximumNodes;
        size_t maximumHeld;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {R"({"a":[[1,2],[3,4,5]]})", 100, 6,
         "The given data holds more than 6 JSON values and keys to read at once."},
        {R"({"a":[1],"b":{"c":[1,2,3]}})", 100, 6,
         "The given data holds more than 6 JSON values and keys to read at once."},
        {pairs, 14, 100, "The given data holds more than 14 JSON values and keys."},
        {R"({"a":[1,2)", 100, 100, "The given data was not valid JSON."},
        {R"({"a":[1,2]} x)", 100, 100, "The given data was not valid JSON."},
        {nestedArrays(jsonMaximumDepth), 100'000, 100'000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        try {
            elementsOf(c.text, rest, c.maximumNodes, c.maximumHeld);
            ADD_FAILURE() << "accepted";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
            if (!c.refusal.empty()) {
                EXPECT_EQ(error.debugDescription(), c.refusal);
            }
        }
    }
}

// Hands its text over in pieces of the given sizes, in turn, so that pieces end anywhere: inside an
// escape, or between the halves of a surrogate pair.
class TextInPieces final : public JsonTextSource {
  public:
    TextInPieces(std::string_view text, std::vector<size_t> sizes) : text_(text), sizes_(std::move(sizes)) {}
    void rewind() override { at_ = turn_ = 0; }
    size_t read(char* buffer, size_t size) override {
        const size_t count = std::min({size, sizes_[turn_++ % sizes_.size()], text_.size() - at_});
        std::copy_n(text_.data() + at_, count, buffer);
        at_ += count;
        return count;
    }

  private:
    std::string_view text_;
    std::vector<size_t> sizes_;
    size_t at_ = 0;
    size_t turn_ = 0;
};

// What reading gives: the elements and the rest, or the refusal.
std::string readingOf(const std::function<Json(const JsonElementSink&)>& read) {
    Json elements = Json::array();
    try {
        const Json rest = read([&](const std::string& key, size_t index, const Json& element) {
            elements.push_back({key, index, element});
        });
        return Json{elements, rest}.dump();
    } catch (const DecodingError& error) {
        return error.debugDescription();
    }
}

// However its text comes in pieces, a text reads as it does whole: a surrogate pair cut between
// pieces stays whole, half of one still reads as U+FFFD, and bounds and faults are found alike.
TEST(JsonByElement, TextInPiecesReadsAsTheWholeText) {
    const std::vector<std::string> texts{
        R"({"a":["cut \ud83d","\ud83d\ude00 whole","\\ud800 is text","\\\ud83d\ude00"],"b":"\udc00 \n\u0041"})",
        R"({"a":[1,{"b":[2,3]},[4,[5]],"x",null],"c":{"d":[6]},"e":[],"f":7.5e-3})",
        R"({"a":[[1,2],[3,4,5,6,7,8]]})",
        R"({"a":[1,2)",
        nestedArrays(jsonMaximumDepth),
    };
    for (const auto& text : texts) {
        const std::string whole =
            readingOf([&](const JsonElementSink& sink) { return parseJsonByElement(text, 1000, 8, sink); });
        for (const std::vector<size_t>& sizes :
             std::vector<std::vector<size_t>>{{1}, {2}, {5}, {7, 3}, {11}, {12}, {13, 1}}) {
            SCOPED_TRACE(text.substr(0, 40) + " in pieces of " + Json(sizes).dump());
            TextInPieces pieces(text, sizes);
            EXPECT_EQ(readingOf([&](const JsonElementSink& sink) {
                          return parseJsonByElement(pieces, 1000, 8, sink);
                      }),
                      whole);
        }
    }
    const Json elements = Json::array({{"a", 0, "cut \uFFFD"},
                                       {"a", 1, "\U0001F600 whole"},
                                       {"a", 2, "\\ud800 is text"},
                                       {"a", 3, "\\\U0001F600"}});
    EXPECT_EQ(
        readingOf([&](const JsonElementSink& sink) { return parseJsonByElement(texts[0], 1000, 8, sink); }),
        Json::array({elements, {{"a", Json::array()}, {"b", "\uFFFD \nA"}}}).dump());
    // Long texts come in pieces too: a pair stays whole wherever one ends.
    for (size_t length = 64 * 1024 - 16; length <= 64 * 1024 + 16; ++length) {
        const std::string text = R"({"a":[")" + std::string(length, 'x') + R"(\ud83d\ude00"]})";
        std::string read;
        parseJsonByElement(text, 10, 10, [&](const std::string&, size_t, const Json& element) {
            read = element.get<std::string>();
        });
        ASSERT_EQ(read, std::string(length, 'x') + "\U0001F600") << length;
    }
}

// A snapshot written and read a list element at a time is the one its tree gives, and the same
// faults fail it at the same place.
TEST(JsonByElement, SnapshotTextIsTheTreesTextAndReadsBackTheSame) {
    const auto snapshot = sampleSnapshot();
    const auto unbounded = std::numeric_limits<size_t>::max();
    for (auto style : {JsonStyle::local, JsonStyle::server}) {
        const auto text = encodeMigrationSnapshotText(snapshot, style);
        EXPECT_EQ(text, encodeJsonText(snapshot, style));
        EXPECT_EQ(decodeMigrationSnapshotText(text, style, unbounded, unbounded), snapshot);
    }
    const std::vector<std::string> faulty{
        R"({"schemaVersion":1,"accounts":[],"rules":[]})",
        R"({"schemaVersion":1,"accounts":[],"rules":{},"logEntries":[]})",
        R"({"accounts":[],"rules":[],"logEntries":[]})",
        R"({"schemaVersion":1,"accounts":[],"rules":[],"logEntries":[{"id":"x"}]})",
        R"({"schemaVersion":1,"accounts":[],"rules":[],"logEntries":[7]})",
        R"([])",
    };
    for (const auto& text : faulty) {
        SCOPED_TRACE(text);
        std::optional<DecodingError> fromTree;
        try {
            decodeJsonText<MigrationSnapshot>(text, JsonStyle::server);
        } catch (const DecodingError& error) {
            fromTree = error;
        }
        ASSERT_TRUE(fromTree);
        try {
            decodeMigrationSnapshotText(text, JsonStyle::server, unbounded, unbounded);
            ADD_FAILURE() << "accepted";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.description(), fromTree->description());
        }
    }
}

// A server can send megabytes where a known text belongs; the error quotes only its head, marked.
TEST(JsonDecoding, InvalidValuesAreQuotedAsAShortMarkedExcerpt) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> decode;
        std::string message;
    };
    const std::vector<Case> cases{
        {"ProviderKind", [](const std::string& v) { fromJson<ProviderKind>(Json(v)); },
         "Cannot initialize ProviderKind from invalid String value "},
        {"Combinator", [](const std::string& v) { fromJson<Combinator>(Json(v)); },
         "Cannot initialize Combinator from invalid String value "},
        {"AccountStatus", [](const std::string& v) { fromJson<AccountStatus>(Json(v)); },
         "Cannot initialize AccountStatus from invalid String value "},
        {"CredentialType",
         [](const std::string& v) { fromJson<StoredCredentialsPayload>(Json{{"type", v}}, JsonStyle::server); },
         "Unknown credential type: "},
    };
    // The cut falls inside the "é", so it backs off before it; a value of the limit is quoted whole.
    const std::string huge = std::string(invalidValueExcerptBytes - 1, 'v') + "\xc3\xa9" + std::string(10 << 20, 'v');
    const std::string whole = std::string(invalidValueExcerptBytes - 2, 'v') + "\xc3\xa9";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [value, quoted] : std::vector<std::pair<std::string, std::string>>{
                 {huge, std::string(invalidValueExcerptBytes - 1, 'v') + "\u2026 [cut, " + std::to_string(huge.size()) +
                            " bytes in all]"},
                 {whole, whole}}) {
            try {
                c.decode(value);
                ADD_FAILURE() << "decoded";
            } catch (const DecodingError& e) {
                EXPECT_EQ(e.debugDescription(), c.message + quoted);
                EXPECT_LE(e.description().size(), 256u);
            }
        }
    }
}

TEST(JsonDecoding, ErrorsNameThePathOfTheFailingValue) {
    try {
        decodeJsonText<MigrationSnapshot>(std::string(R"({"schemaVersion":1,"accounts":[{)") + validAccountSnapshot +
                                              R"(,"credentials":{"type":"x"}}],"rules":[],"logEntries":[]})",
                                          JsonStyle::server);
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.codingPath(), "accounts[0].credentials.type");
        EXPECT_NE(e.description().find("dataCorrupted"), std::string::npos);
    }
}

TEST(JsonEncodingFailure, NonFiniteNumbersAndUnwritableDatesAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(toJson(Account{accountID, ProviderKind::imap, "", "", AccountStatus::active, nan, {}}),
                 EncodingError);
    EXPECT_THROW(toJson(TokenSet{"a", "r", Date{std::numeric_limits<double>::infinity()}}), EncodingError);
    EXPECT_THROW(toJson(TokenSet{"a", "r", Date{1e20}}, JsonStyle::server), EncodingError);
}

TEST(Rule, CheckedInitialiserRequiresAClause) {
    EXPECT_THROW(Rule::make(ruleID, accountID, Combinator::all, {}, when, std::nullopt, RuleDestination::spam(), 0),
                 RuleValidationError);
    try {
        Rule::make(ruleID, accountID, Combinator::any, {}, when, std::nullopt, RuleDestination::spam(), 0);
    } catch (const RuleValidationError& e) {
        EXPECT_EQ(e.description(), "noClauses");
    }
    for (auto combinator : {Combinator::any, Combinator::all})
        EXPECT_NO_THROW(Rule::make(ruleID, accountID, combinator, {RuleClause::bodyContains("")}, when, std::nullopt,
                                   RuleDestination::folder(""), -5));
}

TEST(Values, EqualityFollowsEveryField) {
    EXPECT_NE(EmailAddress::make("a@b.c"), EmailAddress::make("a@b.c", ""));
    EXPECT_NE((MessageID{ProviderKind::gmail, "x"}), (MessageID{ProviderKind::imap, "x"}));
    EXPECT_NE((MessageID{ProviderKind::gmail, "x"}), (MessageID{ProviderKind::gmail, "X"}));
    EXPECT_EQ(RuleDestination::folder("A"), RuleDestination::folder("A"));
    EXPECT_NE(RuleDestination::folder("A"), RuleDestination::folder("a"));
    Account a{accountID, ProviderKind::imap, "e", "d", AccountStatus::active, 1, std::nullopt};
    Account b = a;
    b.syncCursorRaw = "";
    EXPECT_NE(a, b);
    auto restored = sampleEntry(ruleID);
    auto notRestored = restored;
    restored.restored = true;
    EXPECT_NE(restored, notRestored);
    EXPECT_EQ(MigrationError::unsupportedSchemaVersion(2).localizedDescription(),
              "Unsupported migration schema version: 2. Only version 1 is supported.");
    EXPECT_EQ(MigrationError::unsupportedSchemaVersion(2).description(), "unsupportedSchemaVersion(2)");
}

TEST(Values, AddressBuildingAndDomain) {
    const auto address = EmailAddress::make(" Ünïcode@EXAMPLE.com ", "Ann LEE");
    EXPECT_EQ(address.address, " ünïcode@example.com ");
    EXPECT_EQ(address.displayName, "Ann LEE");
    struct Case {
        const char* address;
        const char* domain;
    };
    const std::vector<Case> cases{
        {"a@b.c", "b.c"}, {"no-at-sign", ""}, {"ends@", ""}, {"a@b@c.d", "b@c.d"}, {"X@Upper.COM", "Upper.COM"}};
    for (const auto& c : cases) EXPECT_EQ(EmailAddress(c.address, std::nullopt).domain(), c.domain) << c.address;
    EXPECT_EQ(AddressMatch::makeDomain("ExAmple.COM").value, "example.com");
    EXPECT_EQ(AddressMatch::domain("ExAmple.COM").value, "ExAmple.COM");
    EXPECT_EQ(providerKindFromString("Gmail"), std::nullopt);
    EXPECT_EQ(accountStatusFromString("needsReauth"), AccountStatus::needsReauth);
    EXPECT_EQ(accountStatusFromString(""), std::nullopt);
    EXPECT_EQ(combinatorFromString("all"), Combinator::all);
}

}  // namespace
}  // namespace qh
