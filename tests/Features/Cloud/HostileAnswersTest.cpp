#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CloudFake/FakeCloudServer.h"
#include "CloudTestSupport.h"
#include "Core/Text.h"
#include "Features/Cloud/APIClient.h"
#include "Features/Cloud/CloudBackend.h"
#include "Features/Cloud/EventStreamClient.h"

namespace qh {
namespace {

using test::CloudReply;
using test::CloudRequest;
using test::FakeCloudServer;
using test::ServerAccount;

const UUID accountA = *UUID::fromString("0A0B0C0D-1111-2222-3333-444455556666");
const std::string upperA = accountA.uuidString();
const std::string accountPath = "/v1/accounts/" + upperA;

Rule sampleRule() {
    return Rule{UUID::random(), accountA,     Combinator::any,         {RuleClause::subjectContains("offer")},
                Date{86400},    std::nullopt, RuleDestination::spam(), 0};
}

Json sampleSnapshot() {
    MigrationSnapshot snapshot;
    snapshot.accounts.push_back(AccountWithCredentials{
        AccountSnapshot{accountA, ProviderKind::imap, "a@example.com", "A", 60, std::nullopt, Date{0}},
        StoredCredentialsPayload::imap("imap.example.com", 993, "a", "pw")});
    return toJson(snapshot, JsonStyle::server);
}

// ---- an invalid value of megabytes ----

struct InvalidValueCase {
    std::string name;
    std::string path;
    // The answer with `value` where the server should have sent a known text.
    std::function<Json(const std::string& value)> answer;
    std::function<void(APIClient&)> call;
};

void PrintTo(const InvalidValueCase& c, std::ostream* os) {
    *os << c.name;
}

class InvalidValues : public ::testing::TestWithParam<InvalidValueCase> {
  protected:
    void SetUp() override { server.start(); }

    APIClientError failure(const std::string& value) {
        const auto& c = GetParam();
        auto body = std::make_shared<const std::string>(c.answer(value).dump());
        server.setOverride([path = c.path, body](const CloudRequest& request) -> std::optional<CloudReply> {
            if (request.path == path) return CloudReply{200, *body};
            return std::nullopt;
        });
        APIClient client(
            APIClient::Configuration{server.baseURL(), 10, 60, downloads.path()}, nullptr,
            [] { return std::optional<std::string>("session"); }, settings);
        try {
            c.call(client);
        } catch (const APIClientError& error) {
            return error;
        }
        ADD_FAILURE() << "decoded";
        return APIClientError::notAuthenticated();
    }

    FakeCloudServer server;
    test::TempDir downloads{"qh-cloud-downloads"};
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
};

TEST_P(InvalidValues, AreQuotedAsAShortMarkedExcerpt) {
    // Megabytes, yet within every endpoint's answer limit, so that the decoding is what refuses it.
    const std::string value(6 * 1024 * 1024, 'q');
    const auto error = failure(value);
    EXPECT_EQ(error.errorCase(), APIClientError::Case::decodingFailed);
    EXPECT_LE(error.description().size(), 400u) << error.description().substr(0, 400);
    EXPECT_NE(error.description().find(std::string(invalidValueExcerptBytes, 'q') +
                                       "\u2026 [cut, 6291456 bytes in all]"),
              std::string::npos)
        << error.description().substr(0, 400);
}

TEST_P(InvalidValues, AreQuotedOnceWithoutDoubledEscapes) {
    const auto error = failure(R"(a\b"c)");
    EXPECT_NE(error.description().find(R"(a\\b\"c)"), std::string::npos) << error.description();
    EXPECT_EQ(error.description().find(R"(\\\\)"), std::string::npos) << error.description();
}

INSTANTIATE_TEST_SUITE_P(Decoding, InvalidValues,
                         ::testing::ValuesIn(std::vector<InvalidValueCase>{
                             {"RuleCombinator", accountPath + "/rules",
                              [](const std::string& value) {
                                  Json rule = toJson(sampleRule(), JsonStyle::server);
                                  rule["combinator"] = value;
                                  return Json::array({rule});
                              },
                              [](APIClient& c) { c.listRules(accountA); }},
                             {"MessageProvider", accountPath + "/inbox",
                              [](const std::string& value) {
                                  Json message = toJson(Message{MessageID{ProviderKind::imap, "7"},
                                                                accountA,
                                                                EmailAddress::make("a@x.com"),
                                                                {},
                                                                "s",
                                                                "",
                                                                Date{10}},
                                                        JsonStyle::server);
                                  message["id"]["provider"] = value;
                                  return Json::array({message});
                              },
                              [](APIClient& c) { c.fetchInbox(accountA, 50); }},
                             {"SnapshotAccountProvider", "/v1/migrate/snapshot",
                              [](const std::string& value) {
                                  Json snapshot = sampleSnapshot();
                                  snapshot["accounts"][0]["account"]["provider"] = value;
                                  return snapshot;
                              },
                              [](APIClient& c) { c.downloadSnapshot(); }},
                             {"SnapshotCredentialType", "/v1/migrate/snapshot",
                              [](const std::string& value) {
                                  Json snapshot = sampleSnapshot();
                                  snapshot["accounts"][0]["credentials"]["type"] = value;
                                  return snapshot;
                              },
                              [](APIClient& c) { c.downloadSnapshot(); }},
                         }),
                         [](const auto& info) { return info.param.name; });

// ---- half a surrogate pair ----

// Some servers cut an emoji between the two halves of its escape; the answer still reads, with the
// half left as U+FFFD.
TEST(LoneSurrogates, ReadAsTheReplacementCharacterInTheAccountListAndTheInbox) {
    FakeCloudServer server;
    server.start();
    test::CloudRig rig{server};
    auto backend = rig.makeBackend();
    rig.signIn();
    const std::string cut = R"(cut \ud83d)";
    auto withCut = [cut](const Json& json, const std::string& marker) {
        std::string text = json.dump();
        return text.replace(text.find(marker), marker.size(), cut);
    };
    const std::string accounts = withCut(
        Json::array({toJson(
            api::AccountResponse{accountA, "imap", "a@example.com", "NAME", "active", 300, Date{0}, Date{0}},
            JsonStyle::server)}),
        "NAME");
    const std::string inbox = withCut(Json::array({toJson(Message{MessageID{ProviderKind::imap, "7"},
                                                                  accountA,
                                                                  EmailAddress::make("a@x.com"),
                                                                  {},
                                                                  "SUBJECT",
                                                                  "",
                                                                  Date{10}},
                                                          JsonStyle::server)}),
                                      "SUBJECT");
    server.setOverride([accounts, inbox](const CloudRequest& request) -> std::optional<CloudReply> {
        if (request.path == "/v1/accounts") return CloudReply{200, accounts};
        if (request.path == accountPath + "/inbox") return CloudReply{200, inbox};
        return std::nullopt;
    });
    std::optional<std::string> failure;
    const auto listed = backend->listAccounts(failure);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].displayName, "cut \uFFFD");
    EXPECT_EQ(failure, std::nullopt);
    const auto messages = backend->fetchInbox(accountA, 50);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].subject, "cut \uFFFD");
}

// ---- a server that echoes what it was sent ----

// A slash, a quotation mark, a non-ASCII letter and the three that HTML-safe JSON escapes, so that
// an echo in JSON is escaped.
const std::string imapPassword = "pa/ss\"w\u00f6rd<&>-SECRET-imap-42";
const std::string refreshToken = "1//0g-SECRET-refresh-77";
const std::string accessToken = "ya29.SECRET-access-31";

enum class Secret { sessionToken, imapPassword, refreshToken };

struct EchoCase {
    std::string name;
    Secret secret;
    // The server's answer; `secret` is what the request carried.
    std::function<std::optional<CloudReply>(const CloudRequest&, const std::string& secret)> answer;
    // Runs the operation and gives the error text it ended with, if any.
    std::function<std::optional<std::string>(CloudBackend&, const std::string& secret, FakeCloudServer&)>
        call;
    // How the server wrote the secret, when not as it stands: that form must not show either.
    std::function<std::string(const std::string&)> form = nullptr;
};

void PrintTo(const EchoCase& c, std::ostream* os) {
    *os << c.name;
}

std::optional<std::string> errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.description() + "\n" + error.localizedDescription();
    }
    return std::nullopt;
}

std::optional<std::string> addIMAP(CloudBackend& backend) {
    return errorText(
        [&] { backend.addIMAPAccount("b@example.com", "B", "imap.example.com", 993, "b", imapPassword); });
}

std::optional<std::string> addGmail(CloudBackend& backend) {
    return errorText(
        [&] { backend.addGmailAccount("g@example.com", "G", refreshToken, accessToken, Date{86400 * 365}); });
}

std::optional<CloudReply> onPath(const CloudRequest& request, const std::string& path, CloudReply reply) {
    if (request.path != path) return std::nullopt;
    return reply;
}

std::string echoedHeaders(const CloudRequest& request) {
    return Json{{"error", "unavailable"},
                {"request", {{"headers", {{"Authorization", request.header("Authorization").value_or("")}}}}}}
        .dump();
}

// The echo forms of common server stacks, written out by hand.
std::string upperHex(unsigned value, int digits) {
    std::string out;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += "0123456789ABCDEF"[(value >> shift) & 0xF];
    return out;
}

std::string jsonUnitEscape(char32_t unit, bool upper = true) {
    std::string hex = upperHex(static_cast<unsigned>(unit), 4);
    if (!upper)
        for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "\\u" + hex;
}

// A JSON string's inside as HTML-safe encoders write it: <, > and & as \u escapes.
std::string htmlSafeJSON(const std::string& text) {
    std::string out;
    for (const char c : Json(text).dump()) {
        if (c == '<' || c == '>' || c == '&')
            out += jsonUnitEscape(static_cast<unsigned char>(c), false);
        else
            out += c;
    }
    return out.substr(1, out.size() - 2);
}

// Non-ASCII letters as upper-case \u escapes.
std::string upperCaseUnicodeJSON(const std::string& text) {
    std::string out;
    for (const char32_t c : codePointsOf(text)) {
        if (c >= 0x80) {
            out += jsonUnitEscape(c);
        } else {
            const std::string quoted = Json(std::string(1, static_cast<char>(c))).dump();
            out += quoted.substr(1, quoted.size() - 2);
        }
    }
    return out;
}

// Every character a \u escape.
std::string everyCharacterEscapedJSON(const std::string& text) {
    std::string out;
    for (const char32_t c : codePointsOf(text)) out += jsonUnitEscape(c, false);
    return out;
}

std::string lowerCasePercentEncoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            std::string hex = upperHex(c, 2);
            for (char& h : hex) h = static_cast<char>(std::tolower(static_cast<unsigned char>(h)));
            out += "%" + hex;
        }
    }
    return out;
}

CloudReply unprocessable(const std::string& writtenPassword) {
    return {422, R"({"detail":[{"msg":"too weak","input":")" + writtenPassword + R"("}]})"};
}

class EchoedSecrets : public ::testing::TestWithParam<EchoCase> {
  protected:
    void SetUp() override {
        server.start();
        server.putAccount(
            ServerAccount{accountA, "imap", "a@example.com", "A", "active", 300, Date{0}, Date{0}});
        server.putRule(sampleRule());
        backend = rig.makeBackend();
    }

    FakeCloudServer server;
    test::CloudRig rig{server};
    // Previews too: a user who reports a problem switches verbose logging on.
    test::VerboseLogging verbose{rig.settings};
    std::shared_ptr<CloudBackend> backend;
};

size_t occurrences(const std::string& text, const std::string& fragment) {
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

TEST_P(EchoedSecrets, AppearNowhereInTheLogTheEchoOrTheError) {
    const auto& c = GetParam();
    const std::string token = rig.signIn();
    const std::string secret = c.secret == Secret::sessionToken   ? token
                               : c.secret == Secret::imapPassword ? imapPassword
                                                                  : refreshToken;
    // What would give the secret away in any form: its head (what a cut leaves), the part
    // that no escaping changes, and the whole.
    std::vector<std::string> fragments = {secret, secret.substr(0, 8),
                                          c.secret == Secret::sessionToken ? token : "SECRET-"};
    if (c.form) fragments.push_back(c.form(secret));
    server.setOverride(
        [answer = c.answer, secret](const CloudRequest& request) { return answer(request, secret); });

    testing::internal::CaptureStderr();
    processLogBuffer().setEchoToStderr(true);
    const auto error = c.call(*backend, secret, server);
    processLogBuffer().setEchoToStderr(false);
    const std::string echoed = testing::internal::GetCapturedStderr();
    std::string logged;
    for (const auto& entry : processLogBuffer().entries(Date{-1e12}, AppLog::subsystem))
        logged += entry.message + "\n";

    for (const auto& fragment : fragments) {
        EXPECT_EQ(occurrences(logged, fragment), 0u) << fragment << " in the log:\n" << logged;
        EXPECT_EQ(occurrences(echoed, fragment), 0u) << fragment << " on standard error";
        EXPECT_EQ(occurrences(error.value_or(""), fragment), 0u) << fragment << " in the error:\n"
                                                                 << error.value_or("");
    }
    // The echo did come back, and was taken out.
    const std::string seen = logged + error.value_or("");
    EXPECT_TRUE(seen.find("<redacted>") != std::string::npos ||
                seen.find("event parse failed") != std::string::npos)
        << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Cloud, EchoedSecrets,
    ::testing::ValuesIn(std::vector<EchoCase>{
        {"PasswordUnderInputKey", Secret::imapPassword,
         [](const CloudRequest& r, const std::string& secret) {
             return onPath(r, "/v1/accounts",
                           {422, Json{{"detail", {{{"msg", "too weak"}, {"input", secret}}}}}.dump()});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) { return addIMAP(b); }},
        {"PasswordUnderInputKeyAsciiEscaped", Secret::imapPassword,
         [](const CloudRequest& r, const std::string& secret) {
             return onPath(r, "/v1/accounts",
                           {422, Json{{"detail", {{{"input", secret}}}}}.dump(-1, ' ', true)});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) { return addIMAP(b); }},
        {"PasswordWithEscapedSlashes", Secret::imapPassword,
         [](const CloudRequest& r, const std::string& secret) {
             std::string body;
             for (char c : Json{{"detail", {{{"input", secret}}}}}.dump())
                 body += c == '/' ? std::string("\\/") : std::string(1, c);
             return onPath(r, "/v1/accounts", {422, body});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) { return addIMAP(b); }},
        {"RefreshTokenPercentEncodedInALink", Secret::refreshToken,
         [](const CloudRequest& r, const std::string&) {
             return onPath(
                 r, "/v1/accounts",
                 {400, "retry at https://auth.example.com/?refresh_token=1%2F%2F0g-SECRET-refresh-77",
                  "text/plain"});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) { return addGmail(b); }},
        {"PasswordInAPlainTextBody", Secret::imapPassword,
         [](const CloudRequest& r, const std::string& secret) {
             return onPath(r, "/v1/accounts",
                           {400, "login failed for b with " + secret + "\n", "text/plain"});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) { return addIMAP(b); }},
        {"RefreshTokenInAPlainTextBody", Secret::refreshToken,
         [](const CloudRequest& r, const std::string& secret) {
             return onPath(r, "/v1/accounts",
                           {400, "invalid_grant: " + secret + " was revoked", "text/plain"});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) { return addGmail(b); }},
        {"PasswordEchoedHTMLSafe", Secret::imapPassword,
         [](const CloudRequest& r, const std::string& secret) {
             return onPath(r, "/v1/accounts", unprocessable(htmlSafeJSON(secret)));
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) { return addIMAP(b); }, htmlSafeJSON},
        {"PasswordWithUpperCaseUnicodeEscapes", Secret::imapPassword,
         [](const CloudRequest& r, const std::string& secret) {
             return onPath(r, "/v1/accounts", unprocessable(upperCaseUnicodeJSON(secret)));
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) { return addIMAP(b); },
         upperCaseUnicodeJSON},
        {"PasswordWithEveryCharacterEscaped", Secret::imapPassword,
         [](const CloudRequest& r, const std::string& secret) {
             return onPath(r, "/v1/accounts", unprocessable(everyCharacterEscapedJSON(secret)));
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) { return addIMAP(b); },
         everyCharacterEscapedJSON},
        {"RefreshTokenLowerCasePercentEncoded", Secret::refreshToken,
         [](const CloudRequest& r, const std::string& secret) {
             return onPath(
                 r, "/v1/accounts",
                 {400, "retry at https://auth.example.com/?refresh_token=" + lowerCasePercentEncoded(secret),
                  "text/plain"});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) { return addGmail(b); },
         lowerCasePercentEncoded},
        {"PasswordPercentEncodedInALinkInJSON", Secret::imapPassword,
         [](const CloudRequest& r, const std::string& secret) {
             return onPath(r, "/v1/accounts",
                           {422, R"({"retry":"https:\/\/auth.example.com\/?p=)" +
                                     lowerCasePercentEncoded(secret) + R"("})"});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) { return addIMAP(b); },
         lowerCasePercentEncoded},
        {"AuthorizationEchoedInTheAppleSignInState", Secret::sessionToken,
         [](const CloudRequest& r, const std::string&) {
             return onPath(r, "/v1/auth/apple/start",
                           {200, Json{{"authURL", "https://auth.example.com/signin"},
                                      {"state", r.header("Authorization").value_or("")}}
                                     .dump()});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) {
             return errorText([&] { b.startAppleSignIn(); });
         }},
        {"AuthorizationEchoedInARefusedGmailAddress", Secret::sessionToken,
         [](const CloudRequest& r, const std::string&) {
             const std::string echo = r.header("Authorization").value_or("");
             return onPath(
                 r, "/v1/oauth/gmail/start",
                 {200, Json{{"authURL", "http://auth.example.com/?echo=" + lowerCasePercentEncoded(echo)},
                            {"state", echo}}
                           .dump()});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) {
             return errorText([&] { b.startGmailOAuth(); });
         }},
        {"AuthorizationEchoedBySync", Secret::sessionToken,
         [](const CloudRequest& r, const std::string&) -> std::optional<CloudReply> {
             if (r.path == accountPath + "/rules" || r.path == accountPath + "/log")
                 return CloudReply{503, echoedHeaders(r)};
             return std::nullopt;
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) {
             b.listAccounts();
             return std::optional<std::string>();
         }},
        {"AuthorizationEchoedToTheDeepLinksToken", Secret::sessionToken,
         [](const CloudRequest& r, const std::string&) {
             return onPath(r, "/v1/me", {503, echoedHeaders(r)});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer& server) {
             const auto candidate = server.issueSessionToken();
             auto text = errorText([&] { b.applySessionToken(candidate); });
             return text;
         }},
        {"TokenAcrossTheExcerptsCut", Secret::sessionToken,
         [](const CloudRequest& r, const std::string& secret) {
             return onPath(r, "/v1/me",
                           {500, std::string(1014, ' ') + secret + std::string(2000, ' '), "text/plain"});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) {
             return errorText([&] { b.fetchCurrentUser(); });
         }},
        {"TokenAsAnInvalidValue", Secret::sessionToken,
         [](const CloudRequest& r, const std::string& secret) {
             Json rule = toJson(sampleRule(), JsonStyle::server);
             rule["combinator"] = "Bearer " + secret;
             return onPath(r, accountPath + "/rules", {200, Json::array({rule}).dump()});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) {
             b.listAccounts();
             return std::optional<std::string>();
         }},
        {"TokenCutInAnInvalidValue", Secret::sessionToken,
         [](const CloudRequest& r, const std::string& secret) {
             Json rule = toJson(sampleRule(), JsonStyle::server);
             rule["combinator"] = std::string(invalidValueExcerptBytes - 10, 'x') + secret + "-and-more";
             return onPath(r, accountPath + "/rules", {200, Json::array({rule}).dump()});
         },
         [](CloudBackend& b, const std::string&, FakeCloudServer&) {
             b.listAccounts();
             return std::optional<std::string>();
         }},
        {"TokenInEventData", Secret::sessionToken,
         [](const CloudRequest&, const std::string&) { return std::optional<CloudReply>(); },
         [](CloudBackend&, const std::string& secret, FakeCloudServer& server) {
             EventStreamClient client(server.baseURL(),
                                      [secret] { return std::optional<std::string>(secret); });
             AsyncStream<ScannerEvent> events;
             client.start(events);
             EXPECT_TRUE(server.waitForOpenStreams(1));
             server.pushEvent("syncCompleted", R"({"error":"bad","echo":"Bearer )" + secret + R"("})");
             server.pushEvent(secret, "{}");
             server.pushEvent("needsReauth", R"({"accountID":")" + upperA + R"("})");
             EXPECT_TRUE(events.next().has_value());
             client.stop();
             return std::optional<std::string>();
         }},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qh
