#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "CloudFake/FakeCloudServer.h"
#include "CloudFake/SlowHTTPServer.h"
#include "CloudTestSupport.h"
#include "Common/StallingServer.h"
#include "Common/TempDir.h"
#include "Common/TimeScale.h"
#include "Core/Text.h"
#include "Features/Cloud/APIClient.h"
#include "Providers/Gmail/Base64.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

namespace qh {
namespace {

using test::CloudReply;
using test::FakeCloudServer;
using test::ServerAccount;

const UUID accountA = *UUID::fromString("0a0b0c0d-1111-2222-3333-444455556666");
const UUID ruleR = *UUID::fromString("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
const std::string upperA = "0A0B0C0D-1111-2222-3333-444455556666";
const std::string upperR = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

Rule sampleRule() {
    return Rule{ruleR,
                accountA,
                Combinator::any,
                {RuleClause::from(AddressMatch::domain("shop.example"))},
                Date{86400},
                std::nullopt,
                RuleDestination::spam(),
                0};
}

class APIClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The client's own settings decide its previews; the log keeps debug lines by the same.
        setStandardSettings(settings);
        server.start();
        token = server.issueSessionToken();
        server.putAccount(
            ServerAccount{accountA, "imap", "a@example.com", "A", "active", 300, Date{0}, Date{0}});
        server.putRule(sampleRule());
        server.putMessage(Message{MessageID{ProviderKind::imap, "a b;c%/d"},
                                  accountA,
                                  EmailAddress::make("deals@shop.example"),
                                  {},
                                  "Sale",
                                  "",
                                  Date{3600}},
                          "the body");
        server.putFolder(accountA, "Receipts");
    }

    APIClient::Configuration configuration(std::string base = {}) const {
        return {base.empty() ? server.baseURL() : base, test::scaledSeconds(10), test::scaledSeconds(60),
                downloads.path()};
    }
    APIClient makeClient(std::string base = {}) { return makeClient(configuration(std::move(base))); }
    APIClient makeClient(APIClient::Configuration config) {
        return APIClient(
            std::move(config), nullptr,
            [this]() -> std::optional<std::string> {
                ++tokenRequests;
                return token;
            },
            settings);
    }

    void TearDown() override { setStandardSettings(nullptr); }

    FakeCloudServer server;
    test::TempDir downloads{"qh-cloud-downloads"};
    std::optional<std::string> token;
    std::atomic<int> tokenRequests{0};
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
};

// ---- the endpoint table ----

struct Endpoint {
    std::string name;
    std::function<void(APIClient&)> call;
    std::string method;
    std::string target;
    std::optional<std::string> body;  // exact JSON; none: no body at all
};

void PrintTo(const Endpoint& e, std::ostream* os) {
    *os << e.name;
}

class Endpoints : public APIClientTest, public ::testing::WithParamInterface<Endpoint> {};

TEST_P(Endpoints, SendsExactlyOneRequestOfThisShape) {
    const auto& e = GetParam();
    auto client = makeClient();
    ASSERT_NO_THROW(e.call(client));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests.front();
    EXPECT_EQ(r.method, e.method);
    EXPECT_EQ(r.target, e.target);
    if (e.body) {
        EXPECT_EQ(Json::parse(r.body), Json::parse(*e.body)) << r.body;
    } else {
        EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + *token);
}

std::vector<Endpoint> endpoints() {
    const std::string ruleBody =
        R"({"combinator":"any","clauses":[{"kind":"from","value":{"kind":"domain","value":"shop.example"}}],
            "destination":{"spam":{}},"position":0})";
    return {
        {"signInWithApple", [](APIClient& c) { c.signInWithApple("identity", std::string("Mac")); }, "POST",
         "/v1/auth/apple", R"({"identityToken":"identity","deviceLabel":"Mac"})"},
        {"startAppleSignIn", [](APIClient& c) { c.startAppleSignIn(); }, "POST", "/v1/auth/apple/start",
         "{}"},
        {"getMe", [](APIClient& c) { c.getMe(); }, "GET", "/v1/me", std::nullopt},
        {"listAccounts", [](APIClient& c) { EXPECT_EQ(c.listAccounts().size(), 1u); }, "GET", "/v1/accounts",
         std::nullopt},
        {"createAccount",
         [](APIClient& c) {
             c.createAccount("imap", "b@example.com", "B", std::nullopt,
                             StoredCredentialsPayload::imap("imap.example.com", 993, "b", "pw"));
         },
         "POST", "/v1/accounts",
         R"({"provider":"imap","emailAddress":"b@example.com","displayName":"B","credentials":{"type":"imap",
             "host":"imap.example.com","port":993,"username":"b","password":"pw"}})"},
        {"deleteAccount", [](APIClient& c) { c.deleteAccount(accountA); }, "DELETE", "/v1/accounts/" + upperA,
         std::nullopt},
        {"startGmailOAuth", [](APIClient& c) { c.startGmailOAuth(); }, "POST", "/v1/oauth/gmail/start", "{}"},
        {"listRules", [](APIClient& c) { EXPECT_EQ(c.listRules(accountA), std::vector<Rule>{sampleRule()}); },
         "GET", "/v1/accounts/" + upperA + "/rules", std::nullopt},
        {"createRule",
         [](APIClient& c) {
             const auto r = sampleRule();
             c.createRule(accountA, r.combinator, r.clauses, r.destination, std::nullopt, 0);
         },
         "POST", "/v1/accounts/" + upperA + "/rules", ruleBody},
        {"updateRule",
         [](APIClient& c) {
             const auto r = sampleRule();
             c.updateRule(ruleR, r.combinator, r.clauses, r.destination, 0);
         },
         "PUT", "/v1/rules/" + upperR, ruleBody},
        {"deleteRule", [](APIClient& c) { c.deleteRule(ruleR); }, "DELETE", "/v1/rules/" + upperR,
         std::nullopt},
        {"applyRuleNow", [](APIClient& c) { EXPECT_EQ(c.applyRuleNow(ruleR).movedCount, 1); }, "POST",
         "/v1/rules/" + upperR + "/apply", "{}"},
        {"previewRule", [](APIClient& c) { EXPECT_EQ(c.previewRule(sampleRule()), 1); }, "POST",
         "/v1/rules/preview",
         R"({"rule":{"id":")" + upperR + R"(","accountID":")" + upperA +
             R"(","combinator":"any","clauses":[{"kind":"from","value":{"kind":"domain","value":"shop.example"}}],
             "createdAt":"2001-01-02T00:00:00Z","destination":{"spam":{}},"position":0}})"},
        {"fetchInbox", [](APIClient& c) { EXPECT_EQ(c.fetchInbox(accountA, 50).size(), 1u); }, "GET",
         "/v1/accounts/" + upperA + "/inbox?limit=50", std::nullopt},
        {"fetchInboxLimitZero", [](APIClient& c) { c.fetchInbox(accountA, 0); }, "GET",
         "/v1/accounts/" + upperA + "/inbox?limit=0", std::nullopt},
        {"fetchBody",
         [](APIClient& c) {
             EXPECT_EQ(c.fetchBody(accountA, MessageID{ProviderKind::imap, "a b;c%/d"}), "the body");
         },
         "GET", "/v1/accounts/" + upperA + "/messages/a%20b%3Bc%25%2Fd/body", std::nullopt},
        {"listFolders",
         [](APIClient& c) { EXPECT_EQ(c.listFolders(accountA), std::vector<std::string>{"Receipts"}); },
         "GET", "/v1/accounts/" + upperA + "/folders", std::nullopt},
        {"createFolder", [](APIClient& c) { c.createFolder(accountA, "Travel"); }, "POST",
         "/v1/accounts/" + upperA + "/folders", R"({"name":"Travel"})"},
        {"fetchLog", [](APIClient& c) { c.fetchLog(accountA, 1000); }, "GET",
         "/v1/accounts/" + upperA + "/log?limit=1000", std::nullopt},
        {"downloadSnapshot", [](APIClient& c) { EXPECT_EQ(c.downloadSnapshot().rules.size(), 1u); }, "GET",
         "/v1/migrate/snapshot", std::nullopt},
        {"uploadSnapshot",
         [](APIClient& c) { EXPECT_EQ(c.uploadSnapshot(MigrationSnapshot{}), MigrationResult{}); }, "POST",
         "/v1/migrate/upload", R"({"schemaVersion":1,"accounts":[],"rules":[],"logEntries":[]})"},
    };
}

INSTANTIATE_TEST_SUITE_P(All, Endpoints, ::testing::ValuesIn(endpoints()),
                         [](const auto& info) { return info.param.name; });

// ---- the request pipeline ----

TEST_F(APIClientTest, WithoutTokenNoAuthorizationIsSentAndA401IsNotAuthenticated) {
    token.reset();
    auto client = makeClient();
    try {
        client.getMe();
        FAIL() << "expected notAuthenticated";
    } catch (const APIClientError& error) {
        EXPECT_EQ(error, APIClientError::notAuthenticated());
    }
    EXPECT_FALSE(server.requests().front().header("Authorization").has_value());
    const auto lines = test::logMessages("apiclient");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "→ GET " + server.baseURL() + "/v1/me tokenLen=0 bodyBytes=0");
}

// Requests a server can have us repeat by the thousand log the first lines of each kind only (ids
// in the path make no kind of their own); the rest are counted once the minute is over.
TEST_F(APIClientTest, RequestLinesAreLimitedPerKindOfRequest) {
    auto client = makeClient();
    const size_t requests = 70;
    for (size_t i = 0; i < requests; ++i) {
        try {
            client.listFolders(i % 2 ? accountA : UUID::random());
        } catch (const APIClientError&) {
            // An account the server does not know: its lines count all the same.
        }
        client.getMe();
    }
    size_t folderLines = 0;
    size_t userLines = 0;
    for (const auto& line : test::logMessages("apiclient")) {
        folderLines += line.find("/folders ") != std::string::npos ? 1 : 0;
        userLines += line.find("/v1/me ") != std::string::npos ? 1 : 0;
    }
    // A request and its answer: two lines each, for the first 60 of each kind.
    EXPECT_EQ(folderLines, 120u);
    EXPECT_EQ(userLines, 120u);
    EXPECT_EQ(server.requests().size(), 2 * requests);
}

// Failures are limited apart from the request lines: once a kind's request lines have run out,
// its failures still get their first lines (at error level), and a flood of them no more.
TEST_F(APIClientTest, FailuresAreLoggedApartFromTheRequestLinesOfTheirKind) {
    auto client = makeClient();
    const size_t perMinute = 60;
    for (size_t i = 0; i < perMinute; ++i) client.getMe();
    server.stop();
    for (size_t i = 0; i < perMinute + 10; ++i) EXPECT_THROW(client.getMe(), APIClientError);
    size_t requestLines = 0;
    size_t errorLines = 0;
    for (const auto& line : test::logLines("apiclient")) {
        if (line.level == static_cast<int>(LogLevel::error)) {
            EXPECT_EQ(line.message.rfind("transport error GET " + server.baseURL() + "/v1/me: ", 0), 0u);
            ++errorLines;
        } else {
            ++requestLines;
        }
    }
    EXPECT_EQ(requestLines, 2 * perMinute);
    EXPECT_EQ(errorLines, perMinute);
}

TEST_F(APIClientTest, RequestAndResponseLinesCountTokenAndBodyButNeverShowTheToken) {
    const std::string longToken(40, 'k');
    const std::string answer = R"({"authURL":"https://x.example","state":"s"})";
    server.setOverride([answer](const test::CloudRequest&) { return CloudReply{200, answer}; });
    token = longToken;
    auto client = makeClient();
    client.startGmailOAuth();
    const auto lines = test::logMessages("apiclient");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "→ POST " + server.baseURL() + "/v1/oauth/gmail/start tokenLen=40 bodyBytes=2");
    EXPECT_EQ(lines[1], "← POST " + server.baseURL() +
                            "/v1/oauth/gmail/start status=200 bytes=" + std::to_string(answer.size()));
    EXPECT_FALSE(test::anyLogContains(longToken));
}

TEST_F(APIClientTest, ABaseURLWithAPathOfItsOwnLosesIt) {
    auto client = makeClient(server.baseURL() + "/api/");
    client.getMe();
    EXPECT_EQ(server.requests().front().target, "/v1/me");
}

TEST_F(APIClientTest, StatusesOutside2xxOtherThan401AreHttpErrorsWithTheBody) {
    auto client = makeClient();
    for (int status : {403, 404, 500}) {
        server.scriptStatus("GET", "/v1/me", status, "nope " + std::to_string(status));
        try {
            client.getMe();
            FAIL() << status;
        } catch (const APIClientError& error) {
            EXPECT_EQ(error, APIClientError::httpError(status, "nope " + std::to_string(status)));
        }
    }
    server.scriptStatus("GET", "/v1/me", 500, "\xff\xfe");
    try {
        client.getMe();
        FAIL();
    } catch (const APIClientError& error) {
        EXPECT_EQ(error, APIClientError::httpError(500, ""));
    }
}

struct ErrorBodyCase {
    std::string name;
    std::function<void(APIClient&)> call;
    std::string method;
    std::string path;
    std::string body;
    std::string expected;
};

TEST_F(APIClientTest, AnErrorKeepsAShortRedactedExcerptAndNothingOfPrivateAnswers) {
    const std::string huge = R"({"detail":")" + std::string(10 * 1024 * 1024, 'a') + R"("})";
    const std::string echoed = R"({"error":"bad","sessionToken":"s3cr3t-session","password":"hunter2"})";
    // A password the request carries, echoed as it stands or in base64 where the excerpt's bound cuts it:
    // inside its "ß" (byte 21 of its 23) or right after it, inside a group of its base64 or after one.
    const std::string password = "P\u00e4ssw\u00f6rd-\u03c2\u00b5&<x>/\u00df9";
    const std::string password64 = base64Encode(password);
    const auto addAccount = [&password](APIClient& c) {
        c.createAccount("imap", "b@example.com", "B", std::nullopt,
                        StoredCredentialsPayload::imap("imap.example.com", 993, "b", password));
    };
    const auto echoCutAt = [](const std::string& secret, size_t bytesIn) {
        return std::string(1024 - bytesIn, ' ') + secret + std::string(100, ' ');
    };
    const auto redactedAtTheCut = [](size_t bytesIn) {
        return std::string(1024 - bytesIn, ' ') + "<redacted>\xe2\x80\xa6 [cut, " + std::to_string(1024 - bytesIn + 100 + 23) +
               " bytes in all]";
    };
    const std::vector<ErrorBodyCase> cases{
        {"SecretCutInsideACharacter", addAccount, "POST", "/v1/accounts", echoCutAt(password, 21),
         redactedAtTheCut(21)},
        {"SecretCutAfterACharacter", addAccount, "POST", "/v1/accounts", echoCutAt(password, 22),
         redactedAtTheCut(22)},
        {"Base64CutInsideAGroup", addAccount, "POST", "/v1/accounts", echoCutAt(password64, 10),
         std::string(1014, ' ') + "<redacted>\xe2\x80\xa6 [cut, 1146 bytes in all]"},
        {"Base64CutAfterAGroup", addAccount, "POST", "/v1/accounts", echoCutAt(password64, 12),
         std::string(1012, ' ') + "<redacted>\xe2\x80\xa6 [cut, 1144 bytes in all]"},
        {"Redacted", [](APIClient& c) { c.getMe(); }, "GET", "/v1/me",
         R"({"error":"denied","password":"hunter2", "token" : {"a":"b"},"n":1})",
         R"({"error":"denied","password":"<redacted>", "token" : "<redacted>","n":1})"},
        {"CutShort", [](APIClient& c) { c.listAccounts(); }, "GET", "/v1/accounts", huge,
         huge.substr(0, 1024) + "\xe2\x80\xa6 [cut, " + std::to_string(huge.size()) + " bytes in all]"},
        {"SecretCutInItsValue", [](APIClient& c) { c.getMe(); }, "GET", "/v1/me",
         std::string(1000, ' ') + R"({"password":"hunter2-and-then-some-more-of-it"})",
         std::string(1000, ' ') + R"({"password":"<redacted>")" + "\xe2\x80\xa6 [cut, 1047 bytes in all]"},
        {"SignIn", [](APIClient& c) { c.startAppleSignIn(); }, "POST", "/v1/auth/apple/start", echoed, ""},
        {"MigrationUpload", [](APIClient& c) { c.uploadSnapshot(MigrationSnapshot{}); }, "POST",
         "/v1/migrate/upload", echoed, ""},
        {"MessageBody",
         [](APIClient& c) {
             c.fetchBody(accountA, MessageID{ProviderKind::imap, "7"});
         },
         "GET", "/v1/accounts/" + upperA + "/messages/7/body", echoed, ""},
    };
    auto client = makeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.scriptStatus(c.method, c.path, 500, c.body);
        try {
            c.call(client);
            ADD_FAILURE();
        } catch (const APIClientError& error) {
            EXPECT_EQ(error.errorCase(), APIClientError::Case::httpError);
            EXPECT_EQ(error.text(), c.expected);
            EXPECT_LE(error.description().size(), 2048u);
        }
    }
    for (const std::string& secret : {std::string("hunter2"), std::string("s3cr3t-session"),
                                      std::string("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
                                      std::string("P\u00e4ssw\u00f6rd"), password64.substr(0, 12)})
        EXPECT_FALSE(test::anyLogContains(secret)) << secret;
}

TEST_F(APIClientTest, AnAnswerThatTricklesInFailsAtTheDeadlineAsATransportError) {
    // Bytes keep coming, so the silence limit never fires; only the whole exchange's deadline does.
    const std::string body = "[" + std::string(38, ' ') + "]";
    test::SlowHTTPServer slow("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n",
                              body, std::chrono::milliseconds(100));
    APIClient client(
        APIClient::Configuration{slow.baseURL(), 10, 0.5}, nullptr,
        []() -> std::optional<std::string> { return std::nullopt; }, settings);
    try {
        client.listAccounts();
        FAIL() << "the whole answer was awaited";
    } catch (const APIClientError& error) {
        EXPECT_EQ(error.errorCase(), APIClientError::Case::transportError);
    }
    EXPECT_TRUE(test::anyLogContains("transport error GET " + slow.baseURL() + "/v1/accounts: "));
}

TEST_F(APIClientTest, AnEmptySuccessBodyFailsDecodingButSatisfiesTheOperationsThatIgnoreIt) {
    auto client = makeClient();
    server.scriptStatus("GET", "/v1/me", 200, "");
    try {
        client.getMe();
        FAIL();
    } catch (const APIClientError& error) {
        EXPECT_EQ(error.errorCase(), APIClientError::Case::decodingFailed);
    }
    server.scriptStatus("DELETE", "/v1/rules/" + upperR, 204);
    EXPECT_NO_THROW(client.deleteRule(ruleR));
    server.scriptStatus("POST", "/v1/accounts/" + upperA + "/folders", 200, "not json at all");
    EXPECT_NO_THROW(client.createFolder(accountA, "X"));
    server.scriptStatus("DELETE", "/v1/rules/" + upperR, 404, "gone");
    EXPECT_THROW(client.deleteRule(ruleR), APIClientError);
}

TEST_F(APIClientTest, AListWithOneBadElementFailsWhole) {
    server.setOverride([](const test::CloudRequest&) {
        return CloudReply{
            200, R"([{"id":"0A0B0C0D-1111-2222-3333-444455556666","provider":"imap","emailAddress":"a",
            "displayName":"A","status":"active","pollingIntervalSeconds":1,"createdAt":"2024-01-01T00:00:00Z",
            "updatedAt":"2024-01-01T00:00:00Z"},{"id":"0A0B0C0D-1111-2222-3333-444455556666"}])"};
    });
    auto client = makeClient();
    try {
        client.listAccounts();
        FAIL();
    } catch (const APIClientError& error) {
        EXPECT_EQ(error.errorCase(), APIClientError::Case::decodingFailed);
    }
}

// ---- answer limits ----

// One endpoint with the limit its answers get; `answer(n)` is a valid answer that holds at least n
// further JSON values (under a key the client does not know, or as more elements).
struct AnswerLimitCase {
    std::string name;
    std::function<void(APIClient&)> call;
    std::string path;
    AnswerLimit limit;
    std::function<Json(size_t)> answer;
};

void PrintTo(const AnswerLimitCase& c, std::ostream* os) {
    *os << c.name;
}

Json withExtra(Json record, size_t values) {
    record["unknownKey"] = Json::array();
    for (size_t i = 0; i < values; ++i) record["unknownKey"].push_back(0);
    return record;
}

template <class Record>
std::function<Json(size_t)> recordAnswer(Record record) {
    return [record](size_t values) { return withExtra(toJson(record, JsonStyle::server), values); };
}

template <class Record>
std::function<Json(size_t)> listAnswer(Record record) {
    return [record](size_t values) {
        return Json::array({withExtra(toJson(record, JsonStyle::server), values)});
    };
}

std::vector<AnswerLimitCase> answerLimitCases() {
    Message message{
        MessageID{ProviderKind::imap, "m1"}, accountA, EmailAddress::make("a@x.com"), {}, "s", "t", Date{60}};
    MigrationSnapshot snapshot;
    snapshot.rules = {sampleRule()};
    return {
        {"getMe", [](APIClient& c) { c.getMe(); }, "/v1/me", answerLimits::record,
         recordAnswer(api::UserResponse{accountA, std::string("u@example.com")})},
        {"createRule",
         [](APIClient& c) {
             const auto r = sampleRule();
             c.createRule(accountA, r.combinator, r.clauses, r.destination, std::nullopt, 0);
         },
         "/v1/accounts/" + upperA + "/rules", answerLimits::record, recordAnswer(sampleRule())},
        {"listAccounts", [](APIClient& c) { c.listAccounts(); }, "/v1/accounts", answerLimits::accounts,
         listAnswer(
             api::AccountResponse{accountA, "imap", "a@example.com", "A", "active", 300, Date{0}, Date{0}})},
        {"listRules", [](APIClient& c) { c.listRules(accountA); }, "/v1/accounts/" + upperA + "/rules",
         answerLimits::rules, listAnswer(sampleRule())},
        {"listFolders", [](APIClient& c) { c.listFolders(accountA); }, "/v1/accounts/" + upperA + "/folders",
         answerLimits::folders,
         [](size_t values) { return Json(std::vector<std::string>(values + 1, "f")); }},
        {"fetchInbox", [](APIClient& c) { c.fetchInbox(accountA, 500); }, "/v1/accounts/" + upperA + "/inbox",
         answerLimits::inbox, listAnswer(message)},
        {"fetchBody",
         [](APIClient& c) {
             c.fetchBody(accountA, MessageID{ProviderKind::imap, "m1"});
         },
         "/v1/accounts/" + upperA + "/messages/m1/body", answerLimits::body,
         recordAnswer(api::FetchBodyResponseBody{"the body"})},
        {"fetchLog", [](APIClient& c) { c.fetchLog(accountA, 1000); }, "/v1/accounts/" + upperA + "/log",
         answerLimits::logPage, listAnswer(test::makeLogEntry(accountA, 100))},
        // The snapshot's limit is the client's own, and its row gets a small one: the real one is
        // hundreds of megabytes.
        {"downloadSnapshot", [](APIClient& c) { c.downloadSnapshot(); }, "/v1/migrate/snapshot",
         AnswerLimit{1024 * 1024, 1024 * 1024 / 8}, recordAnswer(snapshot)},
    };
}

class AnswerLimits : public APIClientTest, public ::testing::WithParamInterface<AnswerLimitCase> {
  protected:
    // Serves `body` for the case's path (any method), the fake's own answers elsewhere.
    void serve(std::string body, int status) {
        // Shared, since the fake copies its hook for every request.
        server.setOverride([path = GetParam().path, body = std::make_shared<const std::string>(std::move(body)),
                            status](const test::CloudRequest& request) -> std::optional<CloudReply> {
            if (request.path != path) return std::nullopt;
            return CloudReply{status, *body};
        });
    }

    std::optional<APIClientError> failureOf(std::string body, int status = 200) {
        serve(std::move(body), status);
        auto config = configuration();
        // Answers of tens of megabytes, each copied a few times by the fake server before its first
        // byte goes out: on a loaded machine that takes far longer than the usual idle limit, and
        // only the limits on what an answer holds are tested here.
        config.timeout = config.deadline;
        config.snapshotLimit = GetParam().limit;
        auto client = makeClient(config);
        try {
            GetParam().call(client);
        } catch (const APIClientError& error) {
            return error;
        }
        return std::nullopt;
    }
};

// A hostile answer of many small values would otherwise become a tree some twenty times its size.
TEST_P(AnswerLimits, AnswersOverTheEndpointsLimitFailClearlyAndAnswersUnderItSucceed) {
    const auto& c = GetParam();
    const std::string small = c.answer(0).dump();
    ASSERT_LT(small.size(), c.limit.bytes);
    auto padded = [&](size_t size) { return small + std::string(size - small.size(), ' '); };

    if (const auto failure = failureOf(padded(c.limit.bytes)))
        ADD_FAILURE() << "an answer of exactly the limit failed: " << failure->description();
    if (const auto failure = failureOf(c.answer(c.limit.nodes / 2).dump()))
        ADD_FAILURE() << "many values within the budget failed: " << failure->description();

    const auto tooLong = failureOf(padded(c.limit.bytes + 1));
    ASSERT_TRUE(tooLong) << "an answer one byte over the limit was accepted";
    EXPECT_EQ(tooLong->errorCase(), APIClientError::Case::transportError) << tooLong->description();
    EXPECT_EQ(tooLong->text(),
              "response body exceeds the limit of " + std::to_string(c.limit.bytes) + " bytes");

    const std::string crowded = c.answer(c.limit.nodes).dump();
    ASSERT_LE(crowded.size(), c.limit.bytes);
    const auto tooMany = failureOf(crowded);
    ASSERT_TRUE(tooMany) << "an answer over the value budget was accepted";
    EXPECT_EQ(tooMany->errorCase(), APIClientError::Case::decodingFailed) << tooMany->description();
    EXPECT_NE(tooMany->text().find("more than " + std::to_string(c.limit.nodes) + " JSON values"),
              std::string::npos)
        << tooMany->text();

    // Refused as quickly: a budget's worth of objects in one array.
    std::string objects = "[";
    for (size_t i = 0; i < c.limit.nodes; ++i) objects += "{},";
    const auto crowdedObjects = failureOf(objects + "{}]");
    ASSERT_TRUE(crowdedObjects) << "an array of objects over the value budget was accepted";
    EXPECT_EQ(crowdedObjects->errorCase(), APIClientError::Case::decodingFailed)
        << crowdedObjects->description();

    // Of an error answer only the head is read, and its status still counts.
    const auto longError = failureOf(padded(c.limit.bytes + 1), 503);
    ASSERT_TRUE(longError);
    EXPECT_EQ(longError->errorCase(), APIClientError::Case::httpError) << longError->description();
    EXPECT_EQ(longError->statusCode(), 503) << longError->description();
    const auto unauthorised = failureOf(padded(c.limit.bytes + 1), 401);
    EXPECT_EQ(unauthorised, APIClientError::notAuthenticated())
        << (unauthorised ? unauthorised->description() : "no failure");
}

INSTANTIATE_TEST_SUITE_P(Endpoints, AnswerLimits, ::testing::ValuesIn(answerLimitCases()),
                         [](const auto& info) { return info.param.name; });

// A snapshot is read a list element at a time, so its many entries are held one by one; one
// element, or what stands outside the lists, may hold only so much.
TEST_F(APIClientTest, ASnapshotHoldsOnlySoManyValuesAtOnce) {
    std::string padding = "[0";
    for (size_t i = 0; i < answerLimits::snapshotHeld; ++i) padding += ",0";
    padding += "]";
    Json entry = toJson(test::makeLogEntry(accountA, 100), JsonStyle::server);
    entry["unknownKey"] = Json::array();
    const std::string crowdedEntry = entry.dump();
    const std::string head = R"({"schemaVersion":1,"accounts":[],"rules":[],)";
    for (const auto& body :
         {head + R"("logEntries":[)" + crowdedEntry.substr(0, crowdedEntry.size() - 3) + padding + "}]}",
          head + R"("logEntries":[],"unknownKey":{"list":)" + padding + "}}"}) {
        ASSERT_LT(body.size(), answerLimits::snapshot.bytes);
        server.setOverride([&](const test::CloudRequest& r) -> std::optional<CloudReply> {
            if (r.path != "/v1/migrate/snapshot") return std::nullopt;
            return CloudReply{200, body};
        });
        auto client = makeClient();
        try {
            client.downloadSnapshot();
            ADD_FAILURE() << "a snapshot holding too much at once was accepted";
        } catch (const APIClientError& error) {
            EXPECT_EQ(error.errorCase(), APIClientError::Case::decodingFailed);
            EXPECT_NE(error.text().find("more than " + std::to_string(answerLimits::snapshotHeld) +
                                        " JSON values and keys to read at once"),
                      std::string::npos)
                << error.text();
        }
    }
}

// What an upload may hold is what a download takes back: past any of the snapshot's bounds an
// upload fails before anything is sent or asked for, and at them it goes and comes back whole. The
// download leaves nothing in its folder, taken or refused.
TEST(SnapshotBounds, AnUploadHoldsNoMoreThanTheDownloadTakesBack) {
    FakeCloudServer server;
    server.start();
    const std::string token = server.issueSessionToken();
    test::TempDir downloads{"qh-cloud-downloads"};
    auto settings = std::make_shared<InMemorySettingsStore>();
    MigrationSnapshot snapshot;
    for (int i = 0; i < 20; ++i) snapshot.logEntries.push_back(test::makeLogEntry(accountA, 100 + i));
    snapshot.logEntries[3].ruleID = ruleR;  // the entry with the most values
    snapshot.logEntries[7].messageSnapshot.subject = std::string(300, 's');

    size_t largestEntry = 0;
    for (const auto& entry : snapshot.logEntries)
        largestEntry = std::max(largestEntry, jsonValueCount(toJson(entry, JsonStyle::server)));
    // Each bound just holds the snapshot: the whole text, its every value, and its largest entry
    // with what stands outside the lists.
    APIClient::Configuration exact{server.baseURL(), 10, 60, downloads.path()};
    exact.snapshotLimit = {encodeMigrationSnapshotText(snapshot, JsonStyle::server).size(),
                           jsonValueCount(toJson(snapshot, JsonStyle::server))};
    exact.snapshotHeld = jsonValueCount(toJson(MigrationSnapshot{}, JsonStyle::server)) + largestEntry;
    int tokensAsked = 0;
    auto client = [&](APIClient::Configuration config) {
        return APIClient(
            std::move(config), nullptr,
            [&]() -> std::optional<std::string> {
                ++tokensAsked;
                return token;
            },
            settings);
    };

    const std::vector<std::pair<std::string, std::function<void(APIClient::Configuration&)>>> tighterBounds{
        {"bytes", [](APIClient::Configuration& c) { --c.snapshotLimit.bytes; }},
        {"values", [](APIClient::Configuration& c) { --c.snapshotLimit.nodes; }},
        {"held at once", [](APIClient::Configuration& c) { --c.snapshotHeld; }},
    };
    for (const auto& [name, tighten] : tighterBounds) {
        SCOPED_TRACE(name);
        APIClient::Configuration tight = exact;
        tighten(tight);
        server.clearRequests();
        tokensAsked = 0;
        try {
            client(tight).uploadSnapshot(snapshot);
            ADD_FAILURE() << "an upload the download could not take back was sent";
        } catch (const APIClientError& error) {
            EXPECT_EQ(error.errorCase(), APIClientError::Case::encodingFailed);
            EXPECT_NE(error.text().find("can be pulled back"), std::string::npos) << error.text();
        }
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(tokensAsked, 0);

        EXPECT_EQ(client(exact).uploadSnapshot(snapshot).logEntriesImported, 20);
        EXPECT_EQ(client(exact).downloadSnapshot(), snapshot);
        EXPECT_THROW(client(tight).downloadSnapshot(), APIClientError);
        EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
    }
}

// Notes how each request's body was handed over, then sends it.
class BodyHandOver : public HTTPClient {
  public:
    HTTPResult send(const HTTPRequest& request) override {
        {
            std::lock_guard lock(mutex_);
            ways_.push_back(request.requestBodyFile ? "file" : request.body ? "memory" : "none");
        }
        return transport_.send(request);
    }
    std::vector<std::string> ways() const {
        std::lock_guard lock(mutex_);
        return ways_;
    }

  private:
    URLSessionHTTPClient transport_;
    mutable std::mutex mutex_;
    std::vector<std::string> ways_;
};

// A snapshot goes up from a file, never whole in memory, and arrives byte for byte as its text:
// empty, with credentials and text beyond ASCII, and long enough to take many writes to the file.
// The file is gone afterwards.
TEST_F(APIClientTest, ASnapshotGoesUpFromAFileAndArrivesByteForByte) {
    MigrationSnapshot withCredentials;
    withCredentials.accounts.push_back(AccountWithCredentials{
        AccountSnapshot{accountA, ProviderKind::imap, "a@example.com", "Zo\u00eb \"\\", 300, std::nullopt,
                        Date{0}},
        StoredCredentialsPayload::imap("imap.example", 993, "a", "pass-w\u00f6rd-secret")});
    withCredentials.rules.push_back(sampleRule());
    withCredentials.logEntries.push_back(test::makeLogEntry(accountA, 100));
    withCredentials.logEntries.back().messageSnapshot.subject = "\u2603 \U0001F600 \\ \" \n";
    MigrationSnapshot longLog;
    for (int i = 0; i < 3000; ++i) {
        longLog.logEntries.push_back(test::makeLogEntry(accountA, 100 + i));
        longLog.logEntries.back().messageSnapshot.subject = std::string(300, 's');
    }
    const std::vector<std::pair<std::string, MigrationSnapshot>> cases{
        {"empty", MigrationSnapshot{}}, {"credentials", withCredentials}, {"long log", longLog}};
    auto transport = std::make_shared<BodyHandOver>();
    APIClient client(configuration(), transport, [this] { return token; }, settings);
    for (const auto& [name, snapshot] : cases) {
        SCOPED_TRACE(name);
        server.clearRequests();
        client.uploadSnapshot(snapshot);
        const auto uploads = server.requests("POST", "/v1/migrate/upload");
        ASSERT_EQ(uploads.size(), 1u);
        const std::string text = encodeMigrationSnapshotText(snapshot, JsonStyle::server);
        EXPECT_TRUE(uploads[0].body == text) << uploads[0].body.size() << " of " << text.size() << " bytes";
        EXPECT_EQ(transport->ways().back(), "file");
    }
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
}

TEST_F(APIClientTest, ARecordThatCannotBeEncodedFailsBeforeAnythingIsSentOrAsked) {
    auto rule = sampleRule();
    rule.createdAt = Date{std::numeric_limits<double>::quiet_NaN()};
    auto client = makeClient();
    try {
        client.previewRule(rule);
        FAIL();
    } catch (const APIClientError& error) {
        EXPECT_EQ(error.errorCase(), APIClientError::Case::encodingFailed);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(tokenRequests.load(), 0);
}

TEST_F(APIClientTest, AnInvalidPathIsATransportErrorWithNothingSentOrLogged) {
    auto client = makeClient();
    try {
        client.send("GET", "/v1/has space", std::nullopt);
        FAIL();
    } catch (const APIClientError& error) {
        EXPECT_EQ(error, APIClientError::transportError("Invalid URL path: /v1/has space"));
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(test::logMessages("apiclient").empty());
}

TEST_F(APIClientTest, AnUnreachableServerIsATransportErrorWithAnErrorLine) {
    auto client = makeClient();
    server.stop();
    try {
        client.getMe();
        FAIL();
    } catch (const APIClientError& error) {
        EXPECT_EQ(error.errorCase(), APIClientError::Case::transportError);
    }
    const auto lines = test::logLines("apiclient");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, static_cast<int>(LogLevel::error));
    EXPECT_EQ(lines[1].message.rfind("transport error GET " + server.baseURL() + "/v1/me: ", 0), 0u);
}

TEST_F(APIClientTest, TheCandidateTokenOfGetMeReplacesTheProvidersForThatRequestOnly) {
    const auto other = server.issueSessionToken();
    token.reset();
    auto client = makeClient();
    client.getMe(other);
    EXPECT_EQ(server.requests().front().header("Authorization"), "Bearer " + other);
    EXPECT_EQ(tokenRequests.load(), 0);
}

// ---- verbose previews ----

std::vector<std::string> previews() {
    std::vector<std::string> out;
    for (const auto& line : test::logMessages("apiclient"))
        if (line.rfind("body preview: ", 0) == 0) out.push_back(line.substr(14));
    return out;
}

TEST_F(APIClientTest, PreviewsFollowTheSettingAtEveryResponse) {
    auto client = makeClient();
    client.getMe();
    EXPECT_TRUE(previews().empty());
    settings->setBool(std::string(AppLog::verboseLoggingKey), true);
    server.scriptStatus("GET", "/v1/me", 500, "twelve bytes");
    EXPECT_THROW(client.getMe(), APIClientError);
    EXPECT_EQ(previews(), std::vector<std::string>{"twelve bytes"});
}

TEST_F(APIClientTest, PreviewsLeaveOutSignInBodiesAndSnapshotsAndRedactSecretsElsewhere) {
    settings->setBool(std::string(AppLog::verboseLoggingKey), true);
    auto client = makeClient();
    client.signInWithApple("identity", std::nullopt);
    client.fetchBody(accountA, MessageID{ProviderKind::imap, "a b;c%/d"});
    client.downloadSnapshot();
    EXPECT_TRUE(previews().empty());
    EXPECT_FALSE(test::anyLogContains("session-token-"));

    server.scriptStatus("GET", "/v1/me", 400,
                        R"({"error":"bad","accessToken":"abc","nested":{"clientSecret":{"x":1}}})");
    EXPECT_THROW(client.getMe(), APIClientError);
    EXPECT_EQ(previews(),
              std::vector<std::string>{
                  R"({"error":"bad","accessToken":"<redacted>","nested":{"clientSecret":"<redacted>"}})"});
}

// The client's stop (the quit's) ends any exchange on a server that never answers, as the call's
// own stop does a migration's; whichever of the two comes first ends it, and once the client's has
// come no request starts.
TEST(APIClientStop, EitherStopEndsAnExchangeOnAServerThatNeverAnswers) {
    struct Case {
        const char* name;
        bool callHasAStop;
        bool stopTheClient;  // else the call's
    };
    for (const Case& c : {Case{"the client's", false, true}, Case{"the client's, the call having one", true, true},
                          Case{"the call's, the client having one", true, false}}) {
        SCOPED_TRACE(c.name);
        test::StallingServer server;
        std::stop_source clientStop, callStop;
        APIClient::Configuration config{"http://127.0.0.1:" + std::to_string(server.port()), 30};
        config.stop = clientStop.get_token();
        const test::TempDir folder("qh-api-stop");
        config.temporaryFolder = folder.path();
        APIClient client(config, nullptr, [] { return std::optional<std::string>("token"); });
        std::atomic<bool> stopped{false};
        std::jthread call([&] {
            try {
                if (c.callHasAStop)
                    client.downloadSnapshot(callStop.get_token());
                else
                    client.getMe();
            } catch (const OperationStopped&) {
                stopped = true;
            } catch (...) {
            }
        });
        for (int i = 0; i < 1000 && server.accepted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(server.accepted(), 1);
        const auto start = std::chrono::steady_clock::now();
        (c.stopTheClient ? clientStop : callStop).request_stop();
        call.join();
        EXPECT_TRUE(stopped);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        if (c.stopTheClient) {
            EXPECT_THROW(client.getMe(), OperationStopped);
            EXPECT_EQ(server.accepted(), 1);
        }
    }
}

TEST(ResponsePreview, CutsAt500BytesAfterTheLastWholeCharacter) {
    EXPECT_EQ(responsePreview("twelve bytes"), "twelve bytes");
    EXPECT_EQ(responsePreview(std::string(600, 'a')), std::string(500, 'a'));
    // Text of two-, three- and four-byte characters, shifted so that every byte of a character falls
    // on the cut in turn.
    for (const std::string text : {"Ti\u1ebfng Vi\u1ec7t c\u00f3 d\u1ea5u \u0111\u1ea7y \u0111\u1ee7 ",
                                   "T\u00fcrk\u00e7e \u011f\u00fc\u015f\u0131\u00f6\u00e7 \u0130stanbul ",
                                   "Gr\u00fc\u00dfe aus K\u00f6ln \u00e4\u00f6\u00fc\u00df ",
                                   "\u00e4\U0001F600\u1ec7"}) {
        for (size_t shift = 480; shift <= 500; ++shift) {
            std::string body(shift, '{');
            while (body.size() < 700) body += text;
            const std::string preview = responsePreview(body);
            SCOPED_TRACE(testing::Message() << text << " after " << shift << " bytes");
            ASSERT_TRUE(isValidUTF8(preview)) << preview;
            ASSERT_LE(preview.size(), 500u);
            EXPECT_EQ(body.substr(0, preview.size()), preview);
            // The next character would not have fitted.
            size_t next = preview.size() + 1;
            while ((static_cast<unsigned char>(body[next]) & 0xC0) == 0x80) ++next;
            EXPECT_GT(next, 500u);
        }
    }
    // Bytes that are not UTF-8 within the 500, or where a character across the cut goes on.
    EXPECT_EQ(responsePreview("\xff"), "<non-utf8>");
    EXPECT_EQ(responsePreview(std::string(10, 'a') + "\xc3(" + std::string(600, 'a')), "<non-utf8>");
    EXPECT_EQ(responsePreview(std::string(499, 'a') + "\xc3("), "<non-utf8>");
    EXPECT_EQ(responsePreview(std::string(498, 'a') + "\xe1\xba("), "<non-utf8>");
    EXPECT_EQ(responsePreview(std::string(499, 'a') + "\xe1\xba"), "<non-utf8>");  // ends inside it
    EXPECT_EQ(responsePreview(std::string(499, 'a') + "\xed\xa0\x80"), "<non-utf8>");  // a surrogate
    // Past the cut and its character, nothing is read.
    EXPECT_EQ(responsePreview(std::string(500, 'a') + "\xff"), std::string(500, 'a'));
    EXPECT_EQ(responsePreview(std::string(499, 'a') + "\xc3\xa9\xff"), std::string(499, 'a'));
}

TEST(ResponsePreview, RedactsEveryValueUnderASecretKeyEvenWhenCutShort) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"password": "hunter2", "user": "u"})", R"({"password": "<redacted>", "user": "u"})"},
        {R"({"sessionToken":"t","refresh_token":"r"})",
         R"({"sessionToken":"<redacted>","refresh_token":"<redacted>"})"},
        {R"({"credentials":{"type":"imap","password":"p"},"n":1})", R"({"credentials":"<redacted>","n":1})"},
        {R"({"Secret":12345})", R"({"Secret":"<redacted>"})"},
        {R"({"note":"my password is \"x\""})", R"({"note":"my password is \"x\""})"},
        {R"({"accessToken":"abc)", R"({"accessToken":"<redacted>")"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(responsePreview(body), expected) << body;
}

// The head of a secret that the 500-byte cut splits tells part of it: it goes as the whole would.
TEST(ResponsePreview, TakesOutTheHeadOfASecretThatItsCutSplits) {
    const std::string secret = "pa&ss<wo>rd-and-more";
    const SecretScrubber secrets({secret});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(490, ' ') + secret + std::string(100, ' '), std::string(490, ' ') + "<redacted>"},
        // Escaped, and cut inside an escape.
        {std::string(486, ' ') + R"(pa\u0026ss\u003cwo\u003erd-and-more)",
         std::string(486, ' ') + "<redacted>"},
        // Too short a head to tell anything stays.
        {std::string(497, ' ') + secret, std::string(497, ' ') + "pa&"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(responsePreview(body, secrets), expected) << body;
}

struct ScrubCase {
    std::string name;
    std::string text;
    std::string expected;
};

// What is shown stays the server's text, with each secret replaced where it stands in whatever form.
TEST(SecretScrubber, ReplacesEveryEchoFormOfASecretInTheTextAsItStands) {
    const SecretScrubber secrets(
        {"pa&ss<wo>rd", "p\u00e4ss-w\u00f6rd", "1//0g-refresh", "pw\U0001F600pw", "pa\"ss\\w"});
    const std::string cut = "\u2026 [cut, 90 bytes in all]";
    const std::vector<ScrubCase> cases{
        {"AsSent", R"({"input":"pa&ss<wo>rd"})", R"({"input":"<redacted>"})"},
        {"HTMLSafe", R"({"input":"pa\u0026ss\u003cwo\u003erd"})", R"({"input":"<redacted>"})"},
        {"UpperCaseUnicode", R"({"input":"p\u00E4ss-w\u00F6rd","n":1})", R"({"input":"<redacted>","n":1})"},
        {"EveryCharacter",
         R"("\u0031\u002f\u002F\u0030\u0067\u002d\u0072\u0065\u0066\u0072\u0065\u0073\u0068" is it)",
         R"("<redacted>" is it)"},
        {"LowerCasePercent", "token=1%2f%2f0g-refresh&x=1", "token=<redacted>&x=1"},
        {"UpperCasePercent", "token=1%2F%2F0g%2Drefresh", "token=<redacted>"},
        {"SurrogatePair", R"(["pw\ud83d\ude00pw"])", R"(["<redacted>"])"},
        {"OurOwnQuotedText", R"(body: "pa\"ss\\w")", R"(body: "<redacted>")"},
        {"JSONInsideJSON", R"({"detail":"{\"input\":\"pa\\u0026ss\\u003cwo\\u003erd\"}"})",
         R"({"detail":"{\"input\":\"<redacted>\"}"})"},
        {"PercentInsideJSON", R"({"next":"https:\/\/x.example\/?t=1%2f%2f0g-refresh"})",
         R"({"next":"https:\/\/x.example\/?t=<redacted>"})"},
        {"HeadBeforeACut", R"({"input":"pa\u0026ss\u003c)" + cut, R"({"input":"<redacted>)" + cut},
        {"HeadAndHalfAnEscapeBeforeACut", R"({"input":"pa\u0026ss\u00)" + cut,
         R"({"input":"<redacted>)" + cut},
        {"EveryOtherTextStays", R"(pa&ss, 1%2f and \u0026 and \ud800 are no secrets%)",
         R"(pa&ss, 1%2f and \u0026 and \ud800 are no secrets%)"},
    };
    for (const auto& c : cases) EXPECT_EQ(secrets.scrub(c.text), c.expected) << c.name;
}

// The cheap disguises of a server that writes a secret back: any letter case, base64 of the secret
// alone or after a user name (each of the three places a group of three bytes can start it), and
// HTML character references.
TEST(SecretScrubber, SeesThroughCheapDisguises) {
    const SecretScrubber secrets({"hunter2-SECRET", "pa&ss<wo>rd", "p\u00e4ss-w\u00f6rd"});
    const std::vector<ScrubCase> cases{
        {"LowerCase", "login hunter2-secret refused", "login <redacted> refused"},
        {"UpperCase", "LOGIN HUNTER2-SECRET REFUSED", "LOGIN <redacted> REFUSED"},
        {"UpperCaseBeyondASCII", "P\u00c4SS-W\u00d6RD", "<redacted>"},
        {"Base64", "Authorization: Basic aHVudGVyMi1TRUNSRVQ=", "Authorization: Basic <redacted>"},
        {"Base64AfterAUserOfFour", "Authorization: Basic Ym9iOmh1bnRlcjItU0VDUkVU",
         "Authorization: Basic Ym9iOm<redacted>"},
        {"Base64AfterAUserOfThree",
         "Authorization: Basic Ym86aHVudGVyMi1TRUNSRVQ=", "Authorization: Basic Ym86<redacted>"},
        {"Base64AfterAUserOfTwo",
         "Authorization: Basic YjpodW50ZXIyLVNFQ1JFVA==", "Authorization: Basic Yjp<redacted>A=="},
        {"Base64InJSON", R"({"auth":"cGEmc3M8d28+cmQ="})", R"({"auth":"<redacted>"})"},
        {"HexReferences", "pw: &#x70;&#x61;&#x26;&#X73;&#x73;&#x3c;&#x77;&#x6F;&#x3E;&#x72;&#x64;.",
         "pw: <redacted>."},
        {"DecimalReferences", "pw: &#112;&#97;&#38;&#115;&#115;&#60;&#119;&#111;&#62;&#114;&#100;.",
         "pw: <redacted>."},
        {"NamedReferences", "<p>pa&amp;ss&lt;wo&gt;rd</p>", "<p><redacted></p>"},
        {"NamedLatin1References", "<p>p&auml;ss-w&ouml;rd</p>", "<p><redacted></p>"},
        {"ReferencesInsideJSON", R"({"html":"pa\u0026amp;ss\u0026lt;wo\u0026gt;rd"})",
         R"({"html":"<redacted>"})"},
        {"ReferenceCutBeforeAnExcerptsCut", "pa&amp;ss&l\u2026 [cut, 90 bytes in all]",
         "<redacted>\u2026 [cut, 90 bytes in all]"},
        {"OtherReferencesStay", "a &amp; b &#x26; &bogus; &#xD800; &#99999999;",
         "a &amp; b &#x26; &bogus; &#xD800; &#99999999;"},
    };
    for (const auto& c : cases) EXPECT_EQ(secrets.scrub(c.text), c.expected) << c.name;
}

// A secret of fewer than four characters is no more than a bit of ordinary text: it goes only where
// it stands whole, as a word or a quoted value.
TEST(SecretScrubber, TakesOutAShortSecretOnlyWhereItStandsWhole) {
    const std::vector<std::pair<std::string, std::vector<ScrubCase>>> tables{
        {"the",
         {{"InsideAWord", "authentication failed", "authentication failed"},
          {"AsAWord", "the password was the", "<redacted> password was <redacted>"},
          {"AsAQuotedValue", R"({"password":"the","user":"other"})",
           R"({"password":"<redacted>","user":"other"})"},
          {"InAnyCase", "THE end", "<redacted> end"},
          {"PercentEncodedInALink", "?p=%74%68%65&q=1", "?p=<redacted>&q=1"},
          {"Base64Whole", "Basic dGhl", "Basic <redacted>"},
          {"Base64InsideAWord", "dGhlcmU=", "dGhlcmU="}}},
        {"a",
         {{"EveryLetterAStays", "a password: a", "<redacted> password: <redacted>"},
          {"Quoted", "'a'", "'<redacted>'"}}},
    };
    for (const auto& [secret, cases] : tables) {
        const SecretScrubber secrets({secret});
        for (const auto& c : cases) EXPECT_EQ(secrets.scrub(c.text), c.expected) << secret << ": " << c.name;
    }
}

TEST(MessageIDSegment, KeepsPathCharactersAndEscapesTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<abc@example.com>", "%3Cabc@example.com%3E"},
        {"a b", "a%20b"},
        {"x;y", "x%3By"},
        {"100%", "100%25"},
        {"a/b", "a%2Fb"},
        {"?#[]", "%3F%23%5B%5D"},
        {"!$&'()*+,-.:=_~", "!$&'()*+,-.:=_~"},
        {"é", "%C3%A9"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(encodeMessageIDPathSegment(value), expected) << value;
}

}  // namespace
}  // namespace qh
