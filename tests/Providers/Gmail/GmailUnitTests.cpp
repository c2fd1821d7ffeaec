#include "Common/TempDir.h"
#include "Providers/Gmail/GmailProviderError.h"
#include "Providers/Gmail/HTTPClient.h"
#include "Providers/Gmail/MailProviderGmail.h"
#include "Providers/Gmail/OAuthClientConfig.h"
#include "Providers/Gmail/PKCE.h"
#include "Providers/Gmail/PropertyList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace qh {
namespace {

TEST(GmailProviderErrorTest, TextForms) {
    UUID id = *UUID::fromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(GmailProviderError::noTokensForAccount(id).description(),
              "noTokensForAccount(6BA7B810-9DAD-11D1-80B4-00C04FD430C8)");
    EXPECT_EQ(GmailProviderError::unexpectedStatus(500, "").description(), "unexpectedStatus(500, body: \"\")");
    EXPECT_EQ(GmailProviderError::unexpectedStatus(404, "Label not found: Work").description(),
              "unexpectedStatus(404, body: \"Label not found: Work\")");
    EXPECT_EQ(GmailProviderError::authRefreshFailed("say \"no\"\\\n").description(),
              "authRefreshFailed(reason: \"say \\\"no\\\"\\\\\\n\")");
    EXPECT_EQ(GmailProviderError::oauthCancelled().description(), "oauthCancelled");
    EXPECT_EQ(GmailProviderError::oauthFailed("x").description(), "oauthFailed(\"x\")");

    auto inner = GmailProviderError::authRefreshFailed("HTTP 400: {}");
    auto outer = GmailProviderError::authRefreshFailed(inner.description());
    std::string text = outer.description();
    EXPECT_EQ(text.find("authRefreshFailed"), 0u);
    EXPECT_NE(text.find("authRefreshFailed", 1), std::string::npos);

    EXPECT_FALSE(GmailProviderError::unexpectedStatus(500, "a") == GmailProviderError::unexpectedStatus(500, "b"));
    EXPECT_TRUE(GmailProviderError::unexpectedStatus(500, "a") == GmailProviderError::unexpectedStatus(500, "a"));
}

TEST(PKCETest, MatchesRFC7636AppendixB) {
    EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCETest, FreshValuesInTheURLSafeAlphabet) {
    const std::regex alphabet("[A-Za-z0-9_-]+");
    std::string verifier = makeCodeVerifier();
    std::string state = makeState();
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(state.size(), 22u);
    EXPECT_TRUE(std::regex_match(verifier, alphabet));
    EXPECT_TRUE(std::regex_match(state, alphabet));
    EXPECT_EQ(codeChallenge(verifier).size(), 43u);
    EXPECT_NE(makeCodeVerifier(), verifier);
    EXPECT_NE(makeState(), state);
}

TEST(HTTPClientTest, QueryEncoding) {
    EXPECT_EQ(encodeQuery({{"q", "label:INBOX from:a+b@x.org"}, {"k&", "=/"}}),
              "q=label%3AINBOX%20from%3Aa%2Bb%40x.org&k%26=%3D%2F");
    auto pairs = decodeQuery("a=1%2B1&b=x+y&c&=d");
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0].second, "1+1");
    EXPECT_EQ(pairs[1].second, "x y");
    EXPECT_EQ(pairs[2].first, "c");
    EXPECT_EQ(buildURL("https://h/base/", {"messages", "a/b c"}, {{"format", "full"}}),
              "https://h/base/messages/a%2Fb%20c?format=full");
}

using test::TempDir;

std::string plist(const std::string& dictBody) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dictBody + "</dict>\n</plist>\n";
}

TEST(OAuthClientConfigTest, LoadsPropertyList) {
    TempDir dir;
    auto file = dir.write("Quillharbor.config.plist",
                          plist("  <!-- issued for the desktop client -->\n"
                                "  <key>OAuthClientID</key>\n  <string>123-abc.apps.googleusercontent.com</string>\n"
                                "  <key>OAuthClientSecret</key><string>GOCSPX-a&amp;b</string>\n"
                                "  <key>Other</key><array><integer>1</integer><true/><data>aGk=</data></array>\n"));
    OAuthClientConfig config = OAuthClientConfig::load(file);
    EXPECT_EQ(config.clientID, "123-abc.apps.googleusercontent.com");
    EXPECT_EQ(config.clientSecret, "GOCSPX-a&b");
    EXPECT_EQ(config.scopes, std::vector<std::string>{"https://www.googleapis.com/auth/gmail.modify"});
}

TEST(OAuthClientConfigTest, RefusesUnusableFiles) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string contents;
        bool missingSettings; // oauthFailed rather than a parse error
    };
    const std::vector<Case> cases = {
        {"emptySecret", plist("<key>OAuthClientID</key><string>id</string><key>OAuthClientSecret</key><string></string>"), true},
        {"missingSecret", plist("<key>OAuthClientID</key><string>id</string>"), true},
        {"secretNotText", plist("<key>OAuthClientID</key><string>id</string><key>OAuthClientSecret</key><integer>4</integer>"), true},
        {"rootNotDictionary", "<plist version=\"1.0\"><array><string>x</string></array></plist>", true},
        {"notAPropertyList", "{\"OAuthClientID\": \"id\"}", false},
        {"truncated", "<plist><dict><key>OAuthClientID</key><string>id", false},
    };
    for (const auto& c : cases) {
        auto file = dir.write(std::string(c.name) + ".plist", c.contents);
        try {
            OAuthClientConfig::load(file);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const GmailProviderError& e) {
            EXPECT_TRUE(c.missingSettings) << c.name;
            EXPECT_EQ(e.text(), "OAuthClientID / OAuthClientSecret missing or empty in " + file.string()) << c.name;
        } catch (const PropertyListError&) {
            EXPECT_FALSE(c.missingSettings) << c.name;
        }
    }
    EXPECT_THROW(OAuthClientConfig::load(dir.path() / "absent.plist"), PropertyListError);
}

// Arrays and dictionaries nest only so deep; a file nested deeper fails to read instead of
// exhausting the stack.
TEST(PropertyListTest, NestingIsLimited) {
    auto nested = [](const std::string& open, const std::string& close, size_t depth) {
        std::string text = "<plist>";
        for (size_t i = 0; i < depth; ++i) text += open;
        text += "<true/>";
        for (size_t i = 0; i < depth; ++i) text += close;
        return text + "</plist>";
    };
    for (const auto& [open, close] : std::vector<std::pair<std::string, std::string>>{
             {"<array>", "</array>"}, {"<dict><key>k</key>", "</dict>"}}) {
        SCOPED_TRACE(open);
        EXPECT_NO_THROW(parsePropertyList(nested(open, close, propertyListMaximumDepth)));
        EXPECT_THROW(parsePropertyList(nested(open, close, propertyListMaximumDepth + 1)), PropertyListError);
        EXPECT_THROW(parsePropertyList(nested(open, close, 10'000)), PropertyListError);
    }
}

TEST(OAuthClientConfigTest, ApplicationSettingsFallBackToTheBuiltInPlaceholder) {
    TempDir dir;
    auto good = dir.write("good.plist",
                          plist("<key>OAuthClientID</key><string>id</string><key>OAuthClientSecret</key><string>s</string>"));
    auto bad = dir.write("bad.plist", "garbage");
    EXPECT_EQ(OAuthClientConfig::applicationSettings({dir.path() / "none.plist", good}).clientID, "id");
    ASSERT_TRUE(OAuthClientConfig::builtIn().isPlaceholder()); // the repository never carries real values
    try {
        OAuthClientConfig::applicationSettings({bad});
        FAIL() << "placeholder accepted";
    } catch (const GmailProviderError& e) {
        EXPECT_EQ(e.description(), "oauthFailed(\"OAuth credentials not configured. See docs/setup/google-oauth.md.\")");
    }
}

struct StatusCase {
    const char* name;
    int status;
    std::optional<std::string> retryAfter;
    std::string body;
    std::string expected; // description of the error, empty for success
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class CheckStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CheckStatusTest, MapsStatus) {
    HTTPResponse response;
    response.statusCode = GetParam().status;
    if (GetParam().retryAfter) response.headers.add("retry-after", *GetParam().retryAfter);
    try {
        MailProviderGmail::checkStatus(response, GetParam().body);
        EXPECT_EQ(GetParam().expected, "");
    } catch (const Error& e) {
        EXPECT_EQ(e.description(), GetParam().expected);
    }
}

const std::string rateLimitedWithout = ProviderError::rateLimited().description();

INSTANTIATE_TEST_SUITE_P(
    Provider, CheckStatusTest,
    ::testing::Values(StatusCase{"ok", 200, {}, "", ""}, StatusCase{"noContent", 204, {}, "", ""},
                      StatusCase{"retryThirty", 429, "30", "", ProviderError::rateLimited(30.0).description()},
                      StatusCase{"retryOneAndAHalf", 429, "1.5", "", ProviderError::rateLimited(1.5).description()},
                      StatusCase{"retryDate", 429, "Wed, 21 Oct 2026 07:28:00 GMT", "", rateLimitedWithout},
                      StatusCase{"retryLeadingBlank", 429, " 30", "", rateLimitedWithout},
                      StatusCase{"retryUnit", 429, "30s", "", rateLimitedWithout},
                      StatusCase{"retryEmpty", 429, "", "", rateLimitedWithout},
                      StatusCase{"retryZero", 429, "0", "", ProviderError::rateLimited(0.0).description()},
                      StatusCase{"retryNaN", 429, "nan", "", rateLimitedWithout},
                      StatusCase{"retryInfinity", 429, "inf", "", rateLimitedWithout},
                      StatusCase{"retryNegative", 429, "-3", "", rateLimitedWithout},
                      StatusCase{"retryPlus", 429, "+3", "", rateLimitedWithout},
                      StatusCase{"retryHex", 429, "0x10", "", rateLimitedWithout},
                      StatusCase{"retryExponent", 429, "1e3", "", rateLimitedWithout},
                      StatusCase{"retryQuarter", 429, "0.25", "", "rateLimited(retryAfter: 0.25)"},
                      StatusCase{"retryLeadingDot", 429, ".5", "", "rateLimited(retryAfter: 0.5)"},
                      StatusCase{"retryTrailingDot", 429, "1.", "", "rateLimited(retryAfter: 1.0)"},
                      StatusCase{"retryBareDot", 429, ".", "", rateLimitedWithout},
                      StatusCase{"retryTwoDots", 429, "1.2.3", "", rateLimitedWithout},
                      StatusCase{"retryOverflow", 429, "1" + std::string(400, '0'), "", rateLimitedWithout},
                      StatusCase{"retryMissing", 429, {}, "", rateLimitedWithout},
                      StatusCase{"notFound", 404, {}, "", ProviderError::messageNotFound().description()},
                      StatusCase{"unauthorized", 401, {}, "", ProviderError::notAuthenticated().description()},
                      StatusCase{"forbidden", 403, {}, "", ProviderError::notAuthenticated().description()},
                      StatusCase{"found", 302, {}, "moved", "unexpectedStatus(302, body: \"moved\")"},
                      StatusCase{"teapot", 418, {}, "", "unexpectedStatus(418, body: \"\")"},
                      StatusCase{"serverErrorNotUTF8", 500, {}, "\xff\xfe", "unexpectedStatus(500, body: \"\")"}),
    [](const auto& info) { return std::string(info.param.name); });

Rule rule(Combinator combinator, std::vector<RuleClause> clauses) {
    return Rule{UUID::random(), UUID::random(), combinator, std::move(clauses), Date{}, std::nullopt,
                RuleDestination::spam(), 0};
}

TEST(GmailSearchQueryTest, BuildsTerms) {
    EXPECT_EQ(MailProviderGmail::gmailSearchQuery(rule(Combinator::any, {RuleClause::from(AddressMatch::domain("news.example.com")),
                                                                         RuleClause::subjectContains("Weekly digest")})),
              "from:news.example.com OR subject:\"Weekly digest\"");
    EXPECT_EQ(MailProviderGmail::gmailSearchQuery(rule(Combinator::all, {RuleClause::to(AddressMatch::exact("Me+list@x.org")),
                                                                         RuleClause::fromNameContains("Ann"),
                                                                         RuleClause::bodyContains("unsubscribe")})),
              "to:Me+list@x.org from:\"Ann\" \"unsubscribe\"");
    EXPECT_EQ(MailProviderGmail::gmailSearchQuery(rule(Combinator::any, {})), "");
}

TEST(GmailSearchQueryTest, RuleTextCannotAddOperators) {
    // Each value stays inside one quoted term: no quote of its own, so "OR" and "label:" inside are plain words.
    struct Case {
        RuleClause clause;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {RuleClause::subjectContains("x\" OR label:SPAM \""), "subject:\"x  OR label:SPAM  \""},
        {RuleClause::bodyContains("\"in:anywhere"), "\" in:anywhere\""},
        {RuleClause::from(AddressMatch::exact("a@b.c OR in:spam")), "from:\"a@b.c OR in:spam\""},
        {RuleClause::to(AddressMatch::domain("x.org) OR (in:trash")), "to:\"x.org) OR (in:trash\""},
        {RuleClause::from(AddressMatch::domain("")), "from:\"\""},
        {RuleClause::fromNameContains("{a b} -c"), "from:\"{a b} -c\""},
    };
    for (const auto& c : cases) {
        std::string query = MailProviderGmail::gmailSearchQuery(rule(Combinator::all, {c.clause}));
        EXPECT_EQ(query, c.expected);
    }
}

TEST(GmailSearchQueryTest, RuleMatchesUsesTheRuleEngineSemantics) {
    Message message;
    message.from = EmailAddress::make("ann@news.example.com", "Ann Lee");
    message.subject = "Weekly Digest";
    EXPECT_TRUE(MailProviderGmail::ruleMatches(rule(Combinator::any, {RuleClause::subjectContains("digest")}), message));
    EXPECT_FALSE(MailProviderGmail::ruleMatches(rule(Combinator::any, {RuleClause::subjectContains("digests")}), message));
    EXPECT_TRUE(MailProviderGmail::ruleMatches(rule(Combinator::all, {RuleClause::from(AddressMatch::domain("example.com")),
                                                                      RuleClause::fromNameContains("lee")}),
                                               message));
    EXPECT_FALSE(MailProviderGmail::ruleMatches(rule(Combinator::any, {}), message));
    EXPECT_TRUE(MailProviderGmail::ruleMatches(rule(Combinator::all, {}), message));
}

} // namespace
} // namespace qh
