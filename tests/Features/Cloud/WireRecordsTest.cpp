#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Features/Cloud/APIWireRecords.h"

namespace qh {
namespace {

using namespace api;

constexpr const char* accountID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

Json accountRecord() {
    return Json::parse(R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","provider":"imap",
        "emailAddress":"a@example.com","displayName":"A","status":"active","pollingIntervalSeconds":300,
        "createdAt":"2024-05-01T12:00:00Z","updatedAt":"2024-05-01T14:00:00+02:00"})");
}

struct DecodeCase {
    std::string name;
    std::function<void()> decode;
    bool succeeds;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class WireDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WireDecoding, DecodesOrFailsAsTheWireRulesSay) {
    const auto& c = GetParam();
    if (c.succeeds)
        EXPECT_NO_THROW(c.decode());
    else
        EXPECT_THROW(c.decode(), DecodingError);
}

template <class T>
std::function<void()> decoding(std::string text) {
    return [text] { (void)decodeJsonText<T>(text, JsonStyle::server); };
}

template <class T>
std::function<void()> decodingJson(Json json) {
    return [json] { (void)fromJson<T>(json, JsonStyle::server); };
}

Json without(Json json, const std::string& key) {
    json.erase(key);
    return json;
}
Json with(Json json, const std::string& key, Json value) {
    json[key] = std::move(value);
    return json;
}

std::vector<DecodeCase> decodeCases() {
    std::vector<DecodeCase> cases = {
        {"UserWithEmail",
         decoding<UserResponse>(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","email":"a@b.c"})"), true},
        {"UserWithoutEmail", decoding<UserResponse>(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})"),
         true},
        {"UserWithNullEmail",
         decoding<UserResponse>(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","email":null})"), true},
        {"UserWithoutID", decoding<UserResponse>(R"({"email":"a@b.c"})"), false},
        {"UserWithNullID", decoding<UserResponse>(R"({"id":null})"), false},
        {"UserWithNumericID", decoding<UserResponse>(R"({"id":42})"), false},
        {"UserWithEmailOfWrongType",
         decoding<UserResponse>(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","email":7})"), false},
        {"UserWithExtraKey",
         decoding<UserResponse>(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","plan":"pro"})"), true},
        {"Account", decodingJson<AccountResponse>(accountRecord()), true},
        {"AccountWithExtraKey", decodingJson<AccountResponse>(with(accountRecord(), "color", "red")), true},
        {"AccountWithFractionalSeconds",
         decodingJson<AccountResponse>(with(accountRecord(), "createdAt", "2024-05-01T12:00:00.5Z")), false},
        {"AccountWithoutZone",
         decodingJson<AccountResponse>(with(accountRecord(), "createdAt", "2024-05-01T12:00:00")), false},
        {"AccountWithTextInterval",
         decodingJson<AccountResponse>(with(accountRecord(), "pollingIntervalSeconds", "300")), false},
        {"AccountWithFractionalInterval",
         decodingJson<AccountResponse>(with(accountRecord(), "pollingIntervalSeconds", 300.5)), false},
        {"AccountWithNullStatus", decodingJson<AccountResponse>(with(accountRecord(), "status", nullptr)),
         false},
        {"AccountListWithOneBadElement",
         decodingJson<std::vector<AccountResponse>>(
             Json::array({accountRecord(), without(accountRecord(), "status")})),
         false},
        {"AccountListThatIsAnObject", decodingJson<std::vector<AccountResponse>>(accountRecord()), false},
        {"SignInStart",
         decoding<StartAppleSignInResponse>(R"({"authURL":"https://a.example/x","state":"s"})"), true},
        {"SignInStartWithoutState",
         decoding<StartAppleSignInResponse>(R"({"authURL":"https://a.example/x"})"), false},
        {"GmailStartWithoutURL", decoding<StartGmailOAuthResponse>(R"({"state":"s"})"), false},
        {"SignInAnswerWithNestedUser",
         decoding<SignInWithAppleResponseBody>(
             R"({"sessionToken":"t","user":{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}})"),
         true},
        {"SignInAnswerWithoutUser", decoding<SignInWithAppleResponseBody>(R"({"sessionToken":"t"})"), false},
        {"PreviewWithoutCount", decoding<PreviewRuleResponse>(R"({"total":3})"), false},
        {"PreviewCount", decoding<PreviewRuleResponse>(R"({"count":3})"), true},
        {"BodyAnswer", decoding<FetchBodyResponseBody>(R"({"body":"hello"})"), true},
        {"EmptyText", decoding<UserResponse>(""), false},
    };
    for (const char* key : {"id", "provider", "emailAddress", "displayName", "status",
                            "pollingIntervalSeconds", "createdAt", "updatedAt"})
        cases.push_back({std::string("AccountWithout_") + key,
                         decodingJson<AccountResponse>(without(accountRecord(), key)), false});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Records, WireDecoding, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return info.param.name; });

TEST(WireRecords, AccountDecodesEveryFieldWithZoneOffsets) {
    const auto record = fromJson<AccountResponse>(accountRecord(), JsonStyle::server);
    EXPECT_EQ(record.id.uuidString(), accountID);
    EXPECT_EQ(record.provider, "imap");
    EXPECT_EQ(record.pollingIntervalSeconds, 300);
    EXPECT_EQ(*record.createdAt.iso8601(), "2024-05-01T12:00:00Z");
    EXPECT_EQ(*record.updatedAt.iso8601(), "2024-05-01T12:00:00Z");
}

struct EncodeCase {
    std::string name;
    std::function<Json()> encode;
    std::string expected;
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

class WireEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(WireEncoding, WritesExactlyTheseKeys) {
    EXPECT_EQ(Json(GetParam().encode()), Json::parse(GetParam().expected));
}

const UUID messageAccount = *UUID::fromString(accountID);

std::vector<EncodeCase> encodeCases() {
    const Rule rule{*UUID::fromString("00000000-0000-0000-0000-0000000000AA"),
                    messageAccount,
                    Combinator::all,
                    {RuleClause::subjectContains("sale")},
                    Date{0},
                    MessageID{ProviderKind::imap, "42"},
                    RuleDestination::folder("Deals"),
                    3};
    return {
        {"EmptyBody", [] { return toJson(EmptyBody{}, JsonStyle::server); }, "{}"},
        {"SignInWithoutDeviceLabel",
         [] {
             return toJson(SignInWithAppleRequestBody{"id-token", std::nullopt}, JsonStyle::server);
         },
         R"({"identityToken":"id-token"})"},
        {"SignInWithDeviceLabel",
         [] {
             return toJson(SignInWithAppleRequestBody{"id-token", "Mac"}, JsonStyle::server);
         },
         R"({"identityToken":"id-token","deviceLabel":"Mac"})"},
        {"CreateAccountWithoutInterval",
         [] {
             return toJson(CreateAccountRequestBody{"gmail", "a@b.c", "A", std::nullopt,
                                                    StoredCredentialsPayload::gmail("r", "t", Date{60})},
                           JsonStyle::server);
         },
         R"({"provider":"gmail","emailAddress":"a@b.c","displayName":"A","credentials":{"type":"gmail",
             "refreshToken":"r","accessToken":"t","expiresAt":"2001-01-01T00:01:00Z"}})"},
        {"CreateRuleWithoutSourceMessage",
         [rule] {
             return toJson(
                 CreateRuleRequestBody{rule.combinator, rule.clauses, rule.destination, std::nullopt, 3},
                 JsonStyle::server);
         },
         R"({"combinator":"all","clauses":[{"kind":"subjectContains","value":"sale"}],
             "destination":{"folder":{"name":"Deals"}},"position":3})"},
        {"CreateRuleWithSourceMessage",
         [rule] {
             return toJson(CreateRuleRequestBody{rule.combinator, rule.clauses, rule.destination,
                                                 rule.createdFromMessageID, 3},
                           JsonStyle::server);
         },
         R"({"combinator":"all","clauses":[{"kind":"subjectContains","value":"sale"}],
             "destination":{"folder":{"name":"Deals"}},"createdFromMessageID":{"provider":"imap","value":"42"},
             "position":3})"},
        {"UpdateRule",
         [rule] {
             return toJson(UpdateRuleRequestBody{rule.combinator, rule.clauses, rule.destination, 3},
                           JsonStyle::server);
         },
         R"({"combinator":"all","clauses":[{"kind":"subjectContains","value":"sale"}],
             "destination":{"folder":{"name":"Deals"}},"position":3})"},
        {"PreviewHoldsTheWholeRule", [rule] { return toJson(PreviewRuleBody{rule}, JsonStyle::server); },
         R"({"rule":{"id":"00000000-0000-0000-0000-0000000000AA","accountID":"6F9619FF-8B86-D011-B42D-00C04FC964FF",
             "combinator":"all","clauses":[{"kind":"subjectContains","value":"sale"}],"createdAt":"2001-01-01T00:00:00Z",
             "createdFromMessageID":{"provider":"imap","value":"42"},"destination":{"folder":{"name":"Deals"}},
             "position":3}})"},
        {"CreateFolder", [] { return toJson(CreateFolderBody{"Receipts"}, JsonStyle::server); },
         R"({"name":"Receipts"})"},
    };
}

INSTANTIATE_TEST_SUITE_P(Records, WireEncoding, ::testing::ValuesIn(encodeCases()),
                         [](const auto& info) { return info.param.name; });

TEST(WireRecords, EmptyBodyIsExactlyTwoBytes) {
    EXPECT_EQ(toJson(EmptyBody{}, JsonStyle::server).dump(), "{}");
}

}  // namespace
}  // namespace qh
