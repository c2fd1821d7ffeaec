#include "GmailFake/FakeGmailServer.h"
#include "GmailTestSupport.h"
#include "Providers/Gmail/AuthorizingHTTPClient.h"
#include "Providers/Gmail/MailProviderGmail.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace qh {
namespace {

using nlohmann::json;

// Google's discovery document: the authority on paths, parameters and JSON shapes.
class Discovery {
public:
    Discovery() {
        std::ifstream in(QH_TEST_DATA_DIR "/gmail/gmail-v1-discovery.json");
        document_ = json::parse(in);
        collect(document_["resources"]);
    }

    struct Method {
        std::string id, httpMethod;
        std::regex path;
        json parameters;
        std::optional<std::string> request, response;
    };

    const Method* find(const std::string& httpMethod, const std::string& path) const {
        for (const auto& m : methods_)
            if (m.httpMethod == httpMethod && std::regex_match(path, m.path)) return &m;
        return nullptr;
    }

    // Every key must be declared with a matching JSON type, recursively.
    void check(const json& value, const std::string& schema, const std::string& where) const {
        checkValue(value, json{{"$ref", schema}}, where);
    }

private:
    void collect(const json& resources) {
        for (const auto& [name, resource] : resources.items()) {
            if (resource.contains("methods")) {
                for (const auto& [methodName, m] : resource["methods"].items()) {
                    std::string pattern = "/" + m["path"].get<std::string>();
                    pattern = std::regex_replace(pattern, std::regex(R"(\{[^}]+\})"), "[^/]+");
                    Method method{m["id"], m["httpMethod"], std::regex(pattern), m.value("parameters", json::object()),
                                  std::nullopt, std::nullopt};
                    if (m.contains("request")) method.request = m["request"]["$ref"];
                    if (m.contains("response")) method.response = m["response"]["$ref"];
                    // Literal paths first, so "messages/batchModify" is not taken for "messages/{id}".
                    if (m["path"].get<std::string>().find('{') == std::string::npos ||
                        m["path"].get<std::string>().rfind('}') < m["path"].get<std::string>().size() - 1)
                        methods_.insert(methods_.begin(), method);
                    else
                        methods_.push_back(method);
                }
            }
            if (resource.contains("resources")) collect(resource["resources"]);
        }
    }

    void checkValue(const json& value, const json& type, const std::string& where) const {
        if (type.contains("$ref")) {
            const json& schema = document_["schemas"][type["$ref"].get<std::string>()];
            ASSERT_TRUE(value.is_object()) << where << " should be an object";
            for (const auto& [key, child] : value.items()) {
                ASSERT_TRUE(schema["properties"].contains(key)) << where << "." << key << " is not in " << type["$ref"];
                checkValue(child, schema["properties"][key], where + "." + key);
            }
            return;
        }
        const std::string t = type["type"];
        if (t == "string") {
            EXPECT_TRUE(value.is_string()) << where;
            if (type.contains("enum") && value.is_string()) {
                auto allowed = type["enum"].get<std::vector<std::string>>();
                EXPECT_NE(std::find(allowed.begin(), allowed.end(), value.get<std::string>()), allowed.end()) << where;
            }
        } else if (t == "integer") {
            EXPECT_TRUE(value.is_number_integer()) << where;
        } else if (t == "boolean") {
            EXPECT_TRUE(value.is_boolean()) << where;
        } else if (t == "array") {
            ASSERT_TRUE(value.is_array()) << where;
            for (size_t i = 0; i < value.size(); ++i) checkValue(value[i], type["items"], where + "[" + std::to_string(i) + "]");
        } else {
            ADD_FAILURE() << "unhandled schema type " << t << " at " << where;
        }
    }

    json document_;
    std::vector<Method> methods_;
};

TEST(GmailDiscoveryConformanceTest, TheCheckCatchesWrongShapes) {
    EXPECT_NONFATAL_FAILURE(Discovery().check(json{{"emailAddress", "a@b.c"}, {"historyId", 12}}, "Profile", "p"),
                            "p.historyId");
    EXPECT_FATAL_FAILURE(Discovery().check(json{{"labels", {{{"name", "x"}, {"colour", "red"}}}}}, "ListLabelsResponse", "l"),
                         "l.labels[0].colour is not in");
    EXPECT_NONFATAL_FAILURE(Discovery().check(json{{"type", "custom"}}, "Label", "t"), "t.type");
}

// Drives every provider operation against the fake, then holds each request and answer against the
// discovery document: the path and method exist, the query names are declared parameters, and the
// bodies in both directions have the declared shapes.
TEST(GmailDiscoveryConformanceTest, ProviderRequestsAndFakeAnswersFollowTheDocument) {
    Discovery discovery;
    test::FakeGmailServer server;
    server.start();
    Account account;
    account.id = UUID::random();
    auto store = std::make_shared<InMemoryTokenStore>();
    store->save({"ya29.token", "1//r", Date::now() + 3600.0}, account.id);
    auto http = std::make_shared<AuthorizingHTTPClient>(std::make_shared<URLSessionHTTPClient>(), store, account.id,
                                                        [](const TokenSet& t) { return t; });
    MailProviderGmail provider(account, http, 50, server.apiBase());

    server.setHistoryPageSize(1);
    SyncCursor cursor = provider.fetchNewMessages(std::nullopt).newCursor;
    std::string a = server.deliver({"\"Ann\" <ann@x.org>", "me@example.com", "Plain", "text", std::nullopt, 1000});
    std::string b = server.deliver({"bob@y.org", "me@example.com", "Both", "text", "<p>html</p>", 2000});
    server.deliver({"c@z.org", "me@example.com", "HTML", std::nullopt, "<p>only</p>", 3000});
    provider.fetchNewMessages(cursor);
    provider.listInbox();
    provider.searchInbox(Rule{UUID::random(), account.id, Combinator::any,
                              {RuleClause::from(AddressMatch::domain("x.org")), RuleClause::bodyContains("text")},
                              Date{}, std::nullopt, RuleDestination::spam(), 0});
    provider.createFolder("Work");
    provider.createFolder("Work");
    provider.listFolders();
    provider.moveToSpam({{ProviderKind::gmail, a}});
    provider.restoreFromSpam({ProviderKind::gmail, a});
    provider.moveToFolder({{ProviderKind::gmail, b}}, "Work");
    provider.restoreFromFolder({ProviderKind::gmail, b}, "Work");
    provider.fetchBody({ProviderKind::gmail, b});
    EXPECT_THROW(provider.fetchBody({ProviderKind::gmail, "gone"}), ProviderError);

    std::set<std::string> seen;
    for (const auto& r : server.requests()) {
        const auto* method = discovery.find(r.method, r.path);
        ASSERT_TRUE(method) << r.method << " " << r.path << " is not a Gmail API method";
        seen.insert(method->id);
        for (const auto& [name, value] : r.query)
            EXPECT_TRUE(method->parameters.contains(name)) << method->id << " has no parameter " << name;
        if (method->request) discovery.check(json::parse(r.body), *method->request, method->id + " request");
        if (r.replyStatus == 200 && method->response)
            discovery.check(json::parse(r.replyBody), *method->response, method->id + " answer");
    }
    EXPECT_EQ(seen, (std::set<std::string>{"gmail.users.getProfile", "gmail.users.history.list",
                                           "gmail.users.messages.list", "gmail.users.messages.get",
                                           "gmail.users.messages.batchModify", "gmail.users.messages.modify",
                                           "gmail.users.labels.list", "gmail.users.labels.create"}));
}

} // namespace
} // namespace qh
