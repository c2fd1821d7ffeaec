/*
 * Exercises CloudBackend against an in-process HTTP server that records every request, checking
 * sync order, the offline cache, session handling, account and rule writes, and the relay of
 * server events. Each test starts from a fixture whose server holds IMAP account A, two rules
 * stored out of position order, one log entry and one message. The rig builds the backend before
 * any sign-in, so every test starts signed out. Tests assert on the exact method-and-target
 * sequence the server saw, on what the backend's read-only storage returns, and on logged lines.
 * Parameterised suites flood the event stream or stall chosen paths to check that queues stay
 * bounded and that a whole sync ends at its deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CloudFake/FakeCloudServer.h"
#include "CloudFake/SlowHTTPServer.h"
#include "CloudTestSupport.h"
#include "Features/Cloud/CloudBackend.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

namespace qh {
namespace {

using test::CloudReply;
using test::CloudRequest;
using test::FakeCloudServer;
using test::ServerAccount;

// Two fixed account ids. Their uuidString forms below are spliced into expected request targets,
// so path assertions compare against exactly what the backend sends.
const UUID accountA = *UUID::fromString("0A0B0C0D-1111-2222-3333-444455556666");
const UUID accountB = *UUID::fromString("0B0B0C0D-1111-2222-3333-444455556666");
const std::string upperA = accountA.uuidString();
const std::string upperB = accountB.uuidString();

// Builds a rule that matches subjects containing phrase and sends matches to spam. Each call draws
// a fresh random id, so two calls never share one. position orders rules within an account: the
// fixture stores position 1 before position 0, and the sync test expects "first" at index 0.
Rule makeRule(const UUID& accountID, int64_t position, std::string phrase = "offer") {
    return Rule{UUID::random(),
                accountID,
                Combinator::any,
                {RuleClause::subjectContains(std::move(phrase))},
                Date{86400},
                std::nullopt,
                RuleDestination::spam(),
                position};
}

// Flattens recorded requests into "METHOD target" strings, so one assertion can compare the whole
// ordered sequence, query strings such as ?limit=1000 included.
std::vector<std::string> targets(const std::vector<CloudRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.target);
    return out;
}

class CloudBackendTest : public ::testing::Test {
  protected:
    // The server must be running before the rig builds the backend. The rules are put as position
    // 1 then 0, so a cache that simply kept insertion order would fail the ordering check in the
    // first sync test.
    void SetUp() override {
        server.start();
        // Account A's updatedAt of 3600 is what the first sync test later finds in the cached row.
        server.putAccount(
            ServerAccount{accountA, "imap", "a@example.com", "A", "active", 300, Date{0}, Date{3600}});
        server.putRule(makeRule(accountA, 1, "second"));
        server.putRule(makeRule(accountA, 0, "first"));
        server.putLogEntry(test::makeLogEntry(accountA, 1000));
        server.putMessage(Message{MessageID{ProviderKind::imap, "7"},
                                  accountA,
                                  EmailAddress::make("shop@x.com"),
                                  {},
                                  "Great offer",
                                  "",
                                  Date{10}},
                          "buy now");
        // The backend is built after the server is seeded, but nothing is fetched until a test
        // signs in and lists.
        backend = rig.makeBackend();
    }

    // server is declared before rig because rig is constructed from it, and members initialise in
    // declaration order.
    FakeCloudServer server;
    test::CloudRig rig{server};
    std::shared_ptr<CloudBackend> backend;
};

// ---- synchronisation ----

TEST_F(CloudBackendTest, SyncCopiesAccountsRulesAndLogAccountByAccount) {
    // Account B has provider text "Gmail". It is left out of the returned list, yet its rules and
    // log are still requested and its rule is cached. A later test with lowercase "gmail" (and
    // otherwise the same fields apart from status) lists B.
    server.putAccount(ServerAccount{accountB, "Gmail", "b@example.com", "B", "active", 60, Date{0}, Date{0}});
    server.putRule(makeRule(accountB, 0));
    rig.signIn();
    const auto accounts = backend->listAccounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0], (Account{accountA, ProviderKind::imap, "a@example.com", "A", AccountStatus::active,
                                    300, std::nullopt}));
    // The order is the account list first, then the rules and the log of each account in turn, not
    // all rules followed by all logs.
    EXPECT_EQ(targets(server.requests()),
              (std::vector<std::string>{"GET /v1/accounts", "GET /v1/accounts/" + upperA + "/rules",
                                        "GET /v1/accounts/" + upperA + "/log?limit=1000",
                                        "GET /v1/accounts/" + upperB + "/rules",
                                        "GET /v1/accounts/" + upperB + "/log?limit=1000"}));
    const auto rules = backend->storage()->listRules(accountA);
    ASSERT_EQ(rules.size(), 2u);
    // Cached rules come back ordered by position: "first" was put second but has position 0.
    EXPECT_EQ(rules[0].clauses[0].phrase(), "first");
    EXPECT_EQ(backend->storage()->listRules(accountB).size(), 1u);
    EXPECT_EQ(backend->storage()->listLogEntries(accountA, 10), server.logEntries(accountA));
    const auto rows = rig.cacheStore->fetchAccounts();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].updatedAt, Date{3600});
}

// Listing is not memoised: two calls cost two GETs of the account list.
TEST_F(CloudBackendTest, EveryAccountListAsksTheServer) {
    rig.signIn();
    backend->listAccounts();
    backend->listAccounts();
    EXPECT_EQ(server.requests("GET", "/v1/accounts").size(), 2u);
}

// With no session and nothing cached, listing neither sends a request nor invents rows.
TEST_F(CloudBackendTest, SignedOutWithAnEmptyCacheListsNothingAndSendsNothing) {
    EXPECT_TRUE(backend->listAccounts().empty());
    EXPECT_TRUE(server.requests().empty());
}

// Once the server stops, listAccounts falls back to the rows written by the first sync, and the
// cached rules stay readable.
TEST_F(CloudBackendTest, OfflineTheLastSyncedListAndTheCachedRulesRemain) {
    rig.signIn();
    backend->listAccounts();
    server.stop();
    EXPECT_EQ(backend->listAccounts().size(), 1u);
    EXPECT_EQ(backend->storage()->listRules(accountA).size(), 2u);

    // A new run starts from the cached rows.
    auto later = std::make_shared<CloudBackend>(rig.apiClient, rig.cacheStore, rig.sessionManager);
    // A fresh backend over the same cache store starts with empty storage and only fills it from
    // the cache once listAccounts runs.
    EXPECT_TRUE(later->storage()->listAccounts().empty());
    EXPECT_EQ(later->listAccounts().size(), 1u);
    EXPECT_EQ(later->storage()->listAccounts().size(), 1u);
}

// The first sync fills the cache that the restarted backend will answer from.
TEST_F(CloudBackendTest, AServerThatTricklesIsCutAtTheDeadlineAndTheCacheAnswers) {
    rig.signIn();
    ASSERT_EQ(backend->listAccounts().size(), 1u);
    // An empty JSON array padded to 40 bytes, which is the Content-Length sent with the dripped
    // reply.
    const std::string body = "[" + std::string(38, ' ') + "]";
    test::SlowHTTPServer slow("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n",
                              body, std::chrono::milliseconds(100));
    auto client = std::make_shared<APIClient>(
        APIClient::Configuration{slow.baseURL(), 10, 0.5}, nullptr,
        [session = rig.sessionManager] { return session->token(); }, rig.settings);
    CloudBackend restarted(client, rig.cacheStore, rig.sessionManager);
    const auto accounts = restarted.listAccounts();
    // Account A can only come from the cache here, since the slow server never sends an account.
    // The single connection shows the cut request was not retried.
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].id, accountA);
    EXPECT_EQ(slow.connections(), 1);
}

// Sign-out drops the session token and the cached account list but keeps rules and log readable.
TEST_F(CloudBackendTest, AfterSignOutOnlyTheRulesAndLogStayReadable) {
    rig.signIn();
    backend->listAccounts();
    backend->signOut();
    // Requests are cleared after sign-out, so the final check proves that none of the reads below
    // contacts the server.
    server.clearRequests();
    EXPECT_FALSE(backend->signedIn());
    EXPECT_FALSE(rig.sessionManager->hasToken());
    EXPECT_TRUE(backend->listAccounts().empty());
    EXPECT_TRUE(backend->storage()->listAccounts().empty());
    EXPECT_EQ(backend->storage()->listRules(accountA).size(), 2u);
    EXPECT_EQ(backend->storage()->listLogEntries(accountA, 5).size(), 1u);
    EXPECT_TRUE(server.requests().empty());
}

// A 500 on A's rules is logged with the account and the error case, yet B's rules still sync and
// both accounts are listed; B's "needsReauth" status does not exclude it.
TEST_F(CloudBackendTest, OneAccountsFailureDoesNotStopTheNext) {
    server.putAccount(
        ServerAccount{accountB, "gmail", "b@example.com", "B", "needsReauth", 60, Date{0}, Date{0}});
    server.putRule(makeRule(accountB, 0));
    server.scriptStatus("GET", "/v1/accounts/" + upperA + "/rules", 500);
    rig.signIn();
    EXPECT_EQ(backend->listAccounts().size(), 2u);
    EXPECT_EQ(backend->storage()->listRules(accountB).size(), 1u);
    // rfind with position 0 only tests whether the line starts with the text, so any detail after
    // "httpError" may vary.
    EXPECT_EQ(
        test::logMessages("backend").back().rfind("syncRules failed account=" + upperA + ": httpError", 0),
        0u)
        << test::logMessages("backend").back();
}

// A server that fails every account of a long list at every sync: a few failures of each kind are
// logged, not one line per account.
TEST_F(CloudBackendTest, TheFailuresOfALongAccountListAreLoggedAFewOfEachKind) {
    // Twenty extra accounts plus A make 21, and each one's rules and log fail: 42 failures, of
    // which only three of each kind may be logged.
    for (int i = 0; i < 20; ++i)
        server.putAccount(
            ServerAccount{UUID::random(), "imap", "x@example.com", "X", "active", 60, Date{0}, Date{0}});
    server.setOverride([](const test::CloudRequest& request) -> std::optional<CloudReply> {
        // request.path carries no query string, so "/log" also matches the "log?limit=1000"
        // targets.
        if (request.path.ends_with("/rules") || request.path.ends_with("/log"))
            return CloudReply{503, "down"};
        return std::nullopt;
    });
    rig.signIn();
    EXPECT_EQ(backend->listAccounts().size(), 21u);
    size_t rules = 0;
    size_t log = 0;
    for (const auto& line : test::logMessages("backend")) {
        rules += line.starts_with("syncRules failed account=") ? 1 : 0;
        log += line.starts_with("syncLog failed account=") ? 1 : 0;
    }
    EXPECT_EQ(rules, 3u);
    EXPECT_EQ(log, 3u);
}

TEST_F(CloudBackendTest, RefreshSyncsEverythingAndOnlyLogsAFailure) {
    // Signed out, refreshNow sends nothing. Signed in, refreshing A costs three requests: the
    // list, then A's rules and log.
    backend->refreshNow(accountA);
    EXPECT_TRUE(server.requests().empty());
    rig.signIn();
    backend->refreshNow(accountA);
    EXPECT_EQ(server.requests().size(), 3u);
    server.scriptStatus("GET", "/v1/accounts", 503);
    // refreshNow with no account swallows a failing sync and only logs it with the error case.
    EXPECT_NO_THROW(backend->refreshNow());
    EXPECT_EQ(test::logMessages("backend").back().rfind("refreshNow syncFromServer failed: httpError", 0),
              0u);
}

// ---- session and sign-in ----

TEST_F(CloudBackendTest, RestoringAStoredSessionContactsNobody) {
    // A token stored under the session manager's account id is enough for restoreSession to report
    // signed in without any request.
    rig.tokenStore->save(TokenSet{"stored", "", Date{}}, SessionManager::accountID());
    backend->restoreSession();
    EXPECT_TRUE(backend->signedIn());
    EXPECT_EQ(test::logMessages("backend").back(), "restoreSession: signedIn=true");
    EXPECT_TRUE(server.requests().empty());
    backend->signOut();
    // After signOut, restoring finds nothing, so signOut also removes the stored token, not just
    // the in-memory one.
    backend->restoreSession();
    EXPECT_FALSE(backend->signedIn());
    EXPECT_EQ(test::logMessages("backend").back(), "restoreSession: signedIn=false");
}

TEST_F(CloudBackendTest, SignInWithAppleSendsMacAndKeepsTheSessionWhenOnlyTheSyncFails) {
    // Only the account list that follows sign-in fails. The call throws, but the token from the
    // auth POST is kept and the backend stays signed in.
    server.scriptStatus("GET", "/v1/accounts", 500);
    EXPECT_THROW(backend->signInWithApple("identity"), APIClientError);
    const auto request = server.requests("POST", "/v1/auth/apple").at(0);
    EXPECT_EQ(Json::parse(request.body), Json::parse(R"({"identityToken":"identity","deviceLabel":"Mac"})"));
    EXPECT_TRUE(rig.sessionManager->hasToken());
    EXPECT_TRUE(backend->signedIn());
    EXPECT_EQ(test::logMessages("backend").back().rfind("signInWithApple failed: ", 0), 0u);
    // The session token must not appear in any log line, whatever category it is in.
    EXPECT_FALSE(test::anyLogContains(*rig.sessionManager->token()));
}

TEST_F(CloudBackendTest, ARefusedSessionTokenLeavesTheCurrentSessionAsItWas) {
    // restoreSession is called while already signed in; the refused token below must not disturb
    // that state.
    const auto current = rig.signIn();
    backend->restoreSession();
    try {
        backend->applySessionToken("forged");
        FAIL();
    } catch (const APIClientError& error) {
        // getMe rejects the candidate token as notAuthenticated. The in-memory token, the stored
        // token and the signed-in state all stay as they were.
        EXPECT_EQ(error, APIClientError::notAuthenticated());
    }
    EXPECT_EQ(rig.sessionManager->token(), current);
    EXPECT_EQ(rig.tokenStore->load(SessionManager::accountID())->accessToken, current);
    EXPECT_TRUE(backend->signedIn());
    EXPECT_EQ(test::logMessages("oauth").back().rfind("applySessionToken: getMe failed: notAuthenticated", 0),
              0u);
    // No account list is requested, so a sync only follows an accepted token.
    EXPECT_EQ(server.requests("GET", "/v1/accounts").size(), 0u);
}

TEST_F(CloudBackendTest, ARefusedSessionTokenWhileSignedOutStoresNothing) {
    // Signed out, a refused token leaves nothing in memory or in the token store.
    EXPECT_THROW(backend->applySessionToken("forged"), APIClientError);
    EXPECT_FALSE(rig.sessionManager->hasToken());
    EXPECT_FALSE(rig.tokenStore->load(SessionManager::accountID()));
    EXPECT_FALSE(backend->signedIn());
}

TEST_F(CloudBackendTest, ATokenThatWouldBreakItsHeaderIsRefusedBeforeAnythingIsSent) {
    const auto current = rig.signIn();
    try {
        // A CR LF inside the token would start a new header line. It is refused as a transport
        // error, with no request recorded and the old token still current.
        backend->applySessionToken(current + "\r\nX-Injected: 1");
        FAIL();
    } catch (const APIClientError& error) {
        EXPECT_EQ(error.errorCase(), APIClientError::Case::transportError);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(rig.sessionManager->token(), current);
}

// The session and the answer agree: a kept session is a sign-in that succeeded, so the caller
// takes the user and reloads, and that reload syncs again.
TEST_F(CloudBackendTest, AnAcceptedSessionTokenSignsInEvenWhenTheFirstSyncFails) {
    const auto token = server.issueSessionToken();
    // The token is valid, but the sync after acceptance gets a 500. applySessionToken still
    // returns the user and stores the token in memory and in the store.
    server.scriptStatus("GET", "/v1/accounts", 500);
    APIClient::UserResponse user;
    ASSERT_NO_THROW(user = backend->applySessionToken(token));
    EXPECT_EQ(user.id, server.userID());
    EXPECT_EQ(rig.sessionManager->token(), token);
    EXPECT_EQ(rig.tokenStore->load(SessionManager::accountID())->accessToken, token);
    EXPECT_TRUE(backend->signedIn());
    EXPECT_EQ(test::logMessages("oauth").back().rfind("applySessionToken: getMe failed: httpError(", 0), 0u)
        << test::logMessages("oauth").back();
    // The failed sync leaves storage empty; the caller's next listAccounts syncs again and finds
    // A.
    EXPECT_TRUE(backend->storage()->listAccounts().empty());
    EXPECT_EQ(backend->listAccounts().size(), 1u);
}

TEST_F(CloudBackendTest, AnAcceptedSessionTokenSignsInAndSyncs) {
    const auto token = server.issueSessionToken();
    const auto user = backend->applySessionToken(token);
    EXPECT_EQ(user.id, server.userID());
    // The very first request already carries the new token as a bearer credential, and the sync
    // fills storage.
    EXPECT_EQ(server.requests().front().header("Authorization"), "Bearer " + token);
    EXPECT_EQ(backend->storage()->listAccounts().size(), 1u);
    EXPECT_EQ(backend->fetchCurrentUser(), user);
    EXPECT_FALSE(test::anyLogContains(token));
}

TEST_F(CloudBackendTest, BrowserSignInStartsHandOnOnlyHttpsAddresses) {
    // startAppleSignIn works while signed out. Only an https address is handed on.
    EXPECT_EQ(backend->startAppleSignIn(), "https://auth.example.com/signin?state=s1");
    for (const auto& bad :
         std::vector<std::string>{"http://auth.example.com/x", "", "javascript:alert(1)", "not a url"}) {
        server.setAuthURL(bad);
        try {
            backend->startAppleSignIn();
            FAIL() << bad;
        } catch (const CloudBackendError& error) {
            EXPECT_EQ(error, CloudBackendError::invalidServerResponse());
        }
        EXPECT_EQ(test::logMessages("oauth").back(), "startAppleSignIn invalid URL: " + bad);
    }
    server.setAuthURL("ftp://x.example");
    // Signed out, startGmailOAuth fails for lack of a session (see the session-check test). Signed
    // in, it fails on the ftp scheme and logs the address.
    EXPECT_THROW(backend->startGmailOAuth(), CloudBackendError);
    rig.signIn();
    EXPECT_THROW(backend->startGmailOAuth(), CloudBackendError);
    EXPECT_EQ(test::logMessages("oauth").back(), "startGmailOAuth invalid URL: ftp://x.example");
    server.setAuthURL("https://gmail.example/reauth");
    EXPECT_EQ(backend->startGmailOAuth(), "https://gmail.example/reauth");
    // The Gmail OAuth start is a POST with an empty JSON object as its body.
    EXPECT_EQ(server.requests("POST", "/v1/oauth/gmail/start").back().body, "{}");
}

// ---- the session check ----

TEST_F(CloudBackendTest, EveryServerOperationNeedsASessionAndSendsNothingWithout) {
    // Each server operation is run while signed out and must throw notSignedIn with its
    // user-facing text. Afterwards there is no request and no backend or migration log line, so
    // the session check comes before both logging and network.
    const auto rule = makeRule(accountA, 0);
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"fetchInbox", [&] { backend->fetchInbox(accountA, 10); }},
        {"fetchBody",
         [&] {
             backend->fetchBody(accountA, MessageID{ProviderKind::imap, "7"});
         }},
        {"persistRule", [&] { backend->persistRule(rule); }},
        {"updateRule", [&] { backend->updateRule(rule); }},
        {"deleteRule", [&] { backend->deleteRule(rule.id); }},
        {"applyRuleNow", [&] { backend->applyRuleNow(rule); }},
        {"previewRule", [&] { backend->previewRule(rule); }},
        {"listFolders", [&] { backend->listFolders(accountA); }},
        {"createFolder", [&] { backend->createFolder(accountA, "X"); }},
        {"addGmailAccount", [&] { backend->addGmailAccount("g@x.com", "g@x.com", "r", "a", Date{}); }},
        {"addIMAPAccount", [&] { backend->addIMAPAccount("i@x.com", "I", "imap.x.com", 993, "i", "pw"); }},
        {"removeAccount", [&] { backend->removeAccount(accountA); }},
        {"startGmailOAuth", [&] { backend->startGmailOAuth(); }},
        {"exportSnapshot", [&] { backend->exportSnapshot(); }},
        {"importSnapshot", [&] { backend->importSnapshot(MigrationSnapshot{}); }},
        {"fetchCurrentUser", [&] { backend->fetchCurrentUser(); }},
    };
    // ADD_FAILURE rather than FAIL, because FAIL returns from the test and would skip the
    // remaining operations.
    for (const auto& [name, operation] : operations) {
        try {
            operation();
            ADD_FAILURE() << name << " ran signed out";
        } catch (const CloudBackendError& error) {
            EXPECT_EQ(error, CloudBackendError::notSignedIn()) << name;
            EXPECT_EQ(error.localizedDescription(), "You need to sign in to use cloud sync.");
        }
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(test::logMessages("backend").empty());
    EXPECT_TRUE(test::logMessages("migration").empty());
}

// ---- accounts ----

TEST_F(CloudBackendTest, AddingAnAccountCreatesItOnTheServerAndAnnouncesItAtOnce) {
    // The listing first fills the cache with A, so afterwards two rows are expected; requests are
    // then cleared to isolate the add.
    rig.signIn();
    backend->listAccounts();
    server.clearRequests();
    const auto account = backend->addIMAPAccount("i@x.com", "Work", "imap.x.com", 993, "i@x.com", "pw");
    EXPECT_EQ(account.provider, ProviderKind::imap);
    EXPECT_EQ(account.displayName, "Work");
    const auto requests = server.requests();
    // Exactly one POST, with no reload: the created account from the reply is used directly.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Json::parse(requests[0].body),
              Json::parse(R"({"provider":"imap","emailAddress":"i@x.com","displayName":"Work","credentials":
                  {"type":"imap","host":"imap.x.com","port":993,"username":"i@x.com","password":"pw"}})"));
    // The new account is announced at once as a syncCompleted event with zero counts, appended to
    // storage and written to the cache.
    const auto event = backend->events().next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, ScannerEvent::Kind::syncCompleted);
    EXPECT_EQ(event->accountID, account.id);
    EXPECT_EQ(event->fetched, 0);
    EXPECT_EQ(event->autoMoved, 0);
    EXPECT_EQ(backend->storage()->listAccounts().back(), account);
    EXPECT_EQ(rig.cacheStore->fetchAccounts().size(), 2u);
    // The password, looked for as the end of a JSON string value, never reaches any log.
    EXPECT_FALSE(test::anyLogContains("pw\""));
}

TEST_F(CloudBackendTest, AGmailAccountCarriesItsTokensToTheServer) {
    rig.signIn();
    // Gmail credentials carry the refresh token, the access token and the expiry date formatted as
    // an ISO timestamp.
    backend->addGmailAccount("g@x.com", "g@x.com", "refresh", "access", Date{60});
    EXPECT_EQ(Json::parse(server.requests().back().body)["credentials"],
              Json::parse(R"({"type":"gmail","refreshToken":"refresh","accessToken":"access",
                  "expiresAt":"2001-01-01T00:01:00Z"})"));
}

TEST_F(CloudBackendTest, AnUnusableCreatedAccountIsAnInvalidServerResponse) {
    rig.signIn();
    // Only the account creation is overridden; its reply names a provider the backend rejects.
    server.setOverride([](const CloudRequest& r) -> std::optional<CloudReply> {
        if (r.method != "POST" || r.path != "/v1/accounts") return std::nullopt;
        return CloudReply{200, R"({"id":"0C0B0C0D-1111-2222-3333-444455556666","provider":"outlook",
            "emailAddress":"o@x.com","displayName":"O","status":"active","pollingIntervalSeconds":60,
            "createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})"};
    });
    try {
        backend->addIMAPAccount("o@x.com", "O", "h", 993, "o", "pw");
        FAIL();
    } catch (const CloudBackendError& error) {
        EXPECT_EQ(error, CloudBackendError::invalidServerResponse());
    }
    // A rejected reply adds nothing to storage.
    EXPECT_TRUE(backend->storage()->listAccounts().empty());
}

TEST_F(CloudBackendTest, RemovingAnUnknownAccountStillAsksTheServer) {
    rig.signIn();
    backend->listAccounts();
    // B was never cached, yet its DELETE is still sent, and storage is left with A only.
    backend->removeAccount(accountB);
    EXPECT_EQ(server.requests("DELETE", "/v1/accounts/" + upperB).size(), 1u);
    EXPECT_EQ(backend->storage()->listAccounts().size(), 1u);
    // Removing A empties both storage and the cache rows but leaves A's cached rules.
    backend->removeAccount(accountA);
    EXPECT_TRUE(backend->storage()->listAccounts().empty());
    EXPECT_TRUE(rig.cacheStore->fetchAccounts().empty());
    EXPECT_EQ(backend->storage()->listRules(accountA).size(), 2u);
}

TEST_F(CloudBackendTest, TheBackendFacetsNeverChange) {
    const auto storage = backend->storage();
    // For this backend, provider(accountA) is null, addAccount changes nothing, and storage writes
    // throw readOnlyCache.
    EXPECT_EQ(backend->provider(accountA), nullptr);
    backend->addAccount(Account{}, nullptr);
    EXPECT_TRUE(backend->listAccounts().empty());
    try {
        backend->storage()->updateAccount(Account{});
        FAIL();
    } catch (const CloudBackendError& error) {
        EXPECT_EQ(error, CloudBackendError::readOnlyCache());
    }
    auto events = backend->events();
    // yield on one events() handle is seen by next() on a later one, so the handles share one
    // queue.
    events.yield(ScannerEvent::needsReauth(accountA));
    EXPECT_EQ(backend->events().next()->kind, ScannerEvent::Kind::needsReauth);
    EXPECT_EQ(backend->storage(), storage) << "the same cache client throughout";
}

TEST_F(CloudBackendTest, ReleasingTheBackendEndsTheEventsAndTheAccountList) {
    auto events = backend->events();
    auto storage = backend->storage();
    rig.signIn();
    backend->listAccounts();
    // The consumer blocks in next() until the stream ends; join returns only once releasing the
    // backend has ended it with an empty result.
    std::thread consumer([&] { EXPECT_FALSE(events.next().has_value()); });
    backend.reset();
    // The rig holds its own reference, so both owners must be dropped before the backend goes
    // away.
    rig.backend.reset();
    consumer.join();
    // The storage handle outlives the backend: the account list reads empty while the cached rules
    // remain.
    EXPECT_TRUE(storage->listAccounts().empty());
    EXPECT_EQ(storage->listRules(accountA).size(), 2u);
}

// ---- inbox, rules and folders ----

// Every IMAP inbox numbers its messages from 1: the server tells two accounts' messages "7" apart
// by the account the request names.
TEST_F(CloudBackendTest, EachAccountsNamesakeComesWithItsOwnBody) {
    // B gets a message with the same id "7" as A's, so only the account in the request can tell
    // the two bodies apart.
    server.putAccount(ServerAccount{accountB, "imap", "b@example.com", "B", "active", 300, Date{0}, Date{0}});
    server.putMessage(Message{MessageID{ProviderKind::imap, "7"}, accountB, EmailAddress::make("friend@y.com"), {},
                              "Lunch", "", Date{20}},
                      "see you at noon");
    rig.signIn();
    const auto inboxB = backend->fetchInbox(accountB, 25);
    ASSERT_EQ(inboxB.size(), 1u);
    EXPECT_EQ(inboxB[0].subject, "Lunch");
    EXPECT_EQ(backend->fetchBody(accountB, MessageID{ProviderKind::imap, "7"}), "see you at noon");
    EXPECT_EQ(backend->fetchBody(accountA, MessageID{ProviderKind::imap, "7"}), "buy now");
}

TEST_F(CloudBackendTest, ReadsAreLiveAndLoggedBeforeTheRequest) {
    // Verbose logging is what produces the per-read lines compared below.
    const test::VerboseLogging verbose;
    rig.signIn();
    EXPECT_EQ(backend->fetchInbox(accountA, 25).size(), 1u);
    EXPECT_EQ(backend->fetchBody(accountA, MessageID{ProviderKind::imap, "7"}), "buy now");
    backend->createFolder(accountA, "Deals");
    EXPECT_EQ(backend->listFolders(accountA), std::vector<std::string>{"Deals"});
    EXPECT_EQ(backend->previewRule(makeRule(accountA, 0)), 1);
    // Each read logs one line naming its account and parameters, in call order; folder creation is
    // logged like a read.
    EXPECT_EQ(test::logMessages("backend"),
              (std::vector<std::string>{"inbox fetch account=" + upperA + " limit=25",
                                        "fetchBody account=" + upperA + " messageID=7",
                                        "createFolder account=" + upperA + " name=Deals",
                                        "listFolders account=" + upperA, "previewRule account=" + upperA}));
    server.stop();
    // Reads are live rather than served from the cache: with the server stopped, fetchInbox throws
    // instead of falling back.
    EXPECT_THROW(backend->fetchInbox(accountA, 25), APIClientError);
}

TEST_F(CloudBackendTest, APersistedRuleIsTheServersAndApplyingItReloadsTheLogOnce) {
    rig.signIn();
    backend->listAccounts();
    server.clearRequests();
    const auto built = makeRule(accountA, 5);
    // The stored rule carries the server's id, not the one built locally, and the write is
    // followed by one reload of that account's rules.
    const auto stored = backend->persistRule(built);
    EXPECT_NE(stored.id, built.id);
    EXPECT_EQ(targets(server.requests()),
              (std::vector<std::string>{"POST /v1/accounts/" + upperA + "/rules",
                                        "GET /v1/accounts/" + upperA + "/rules"}));
    const auto cached = backend->storage()->listRules(accountA);
    EXPECT_TRUE(std::any_of(cached.begin(), cached.end(), [&](const Rule& r) { return r.id == stored.id; }));

    server.clearRequests();
    // Applying a rule posts to its apply path; moving one message triggers one reload of the
    // account's log, bringing the cache to two entries.
    EXPECT_EQ(backend->applyRuleNow(stored).movedCount, 1);
    EXPECT_EQ(targets(server.requests()),
              (std::vector<std::string>{"POST /v1/rules/" + stored.id.uuidString() + "/apply",
                                        "GET /v1/accounts/" + upperA + "/log?limit=1000"}));
    EXPECT_EQ(test::logMessages("backend").back(), "applyRuleNow OK moved=1");
    EXPECT_EQ(backend->storage()->listLogEntries(accountA, 10).size(), 2u);

    server.clearRequests();
    // When the apply moves nothing, only the POST is sent and no log reload follows.
    EXPECT_EQ(backend->applyRuleNow(stored).movedCount, 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CloudBackendTest, AWriteSucceedsEvenWhenItsReloadFails) {
    rig.signIn();
    // Every reload of A's rules fails, yet both writes below still return the server's rule.
    server.scriptStatus("GET", "/v1/accounts/" + upperA + "/rules", 500);
    const auto stored = backend->persistRule(makeRule(accountA, 0));
    EXPECT_EQ(stored.accountID, accountA);
    const auto updated =
        backend->updateRule(Rule{stored.id, accountA, Combinator::all, stored.clauses, Date{},
                                 MessageID{ProviderKind::imap, "1"}, RuleDestination::hide(), 9});
    EXPECT_EQ(updated.position, 9);
    // The message id given in the sixth Rule field is not sent in the PUT body.
    EXPECT_FALSE(Json::parse(server.requests("PUT", "/v1/rules/" + stored.id.uuidString()).at(0).body)
                     .contains("createdFromMessageID"));
}

TEST_F(CloudBackendTest, DeletingARuleReloadsItsOwnerOrElseEveryAccount) {
    server.putAccount(ServerAccount{accountB, "gmail", "b@example.com", "B", "active", 60, Date{0}, Date{0}});
    const auto ruleOfB = makeRule(accountB, 0);
    server.putRule(ruleOfB);
    rig.signIn();
    backend->listAccounts();

    server.clearRequests();
    // The deleted rule's owner is known from the cache, so only B's rules are reloaded.
    backend->deleteRule(ruleOfB.id);
    EXPECT_EQ(targets(server.requests()),
              (std::vector<std::string>{"DELETE /v1/rules/" + ruleOfB.id.uuidString(),
                                        "GET /v1/accounts/" + upperB + "/rules"}));
    const auto stranger = makeRule(accountB, 3);
    // This rule exists only on the server and not in the cache, so its owner is unknown and every
    // account's rules are reloaded, in list order A then B.
    server.putRule(stranger);
    server.clearRequests();
    backend->deleteRule(stranger.id);
    EXPECT_EQ(targets(server.requests()),
              (std::vector<std::string>{"DELETE /v1/rules/" + stranger.id.uuidString(),
                                        "GET /v1/accounts/" + upperA + "/rules",
                                        "GET /v1/accounts/" + upperB + "/rules"}));
    server.clearRequests();
    // Deleting it again fails on the server; only the DELETE is recorded, with no reload after the
    // error.
    EXPECT_THROW(backend->deleteRule(stranger.id), APIClientError);
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---- events ----

TEST_F(CloudBackendTest, EventsAreRelayedAndMovesRefreshTheCachedLogFirst) {
    rig.signIn();
    backend->listAccounts();
    // start opens the event stream; waiting for one open stream ensures pushed events have a
    // listener.
    backend->start();
    ASSERT_TRUE(server.waitForOpenStreams(1));
    server.clearRequests();

    server.pushEvent("syncCompleted", R"({"accountID":")" + upperA +
                                          R"(","fetched":4,"autoMoved":0,"at":"2024-05-01T12:00:00Z"})");
    auto event = backend->events().next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->fetched, 4);
    // A sync without moves is relayed without any request.
    EXPECT_TRUE(server.requests().empty());

    server.putLogEntry(test::makeLogEntry(accountA, 2000));
    server.pushEvent("syncCompleted", R"({"accountID":")" + upperA +
                                          R"(","fetched":2,"autoMoved":2,"at":"2024-05-01T12:05:00Z"})");
    event = backend->events().next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->autoMoved, 2);
    // The event with moves is delivered only after A's log is refetched, so the cache already
    // holds the new entry when the consumer sees it.
    EXPECT_EQ(targets(server.requests()),
              std::vector<std::string>{"GET /v1/accounts/" + upperA + "/log?limit=1000"});
    EXPECT_EQ(backend->storage()->listLogEntries(accountA, 10).size(), 2u);

    server.pushEvent("needsReauth", R"({"accountID":")" + upperA + R"("})");
    EXPECT_EQ(backend->events().next()->kind, ScannerEvent::Kind::needsReauth);

    // stop closes the stream and start reopens it, and events then flow again, here for account B.
    backend->stop();
    ASSERT_TRUE(server.waitForOpenStreams(0));
    backend->start();
    ASSERT_TRUE(server.waitForOpenStreams(1));
    server.pushEvent("needsReauth", R"({"accountID":")" + upperB + R"("})");
    event = backend->events().next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->accountID, accountB);
    backend->stop();
}

// Frames one server-sent event: an event line, a data line and a blank line that ends the frame.
// fetched doubles as a sequence number in the flood tests.
std::string completedEvent(const std::string& accountText, int fetched, int autoMoved) {
    return "event: syncCompleted\ndata: {\"accountID\":\"" + accountText + "\",\"fetched\":" +
           std::to_string(fetched) + ",\"autoMoved\":" + std::to_string(autoMoved) +
           ",\"at\":\"2024-05-01T12:00:00Z\"}\n\n";
}

std::string reauthEvent(const std::string& accountText) {
    return "event: needsReauth\ndata: {\"accountID\":\"" + accountText + "\"}\n\n";
}

// The event one framed text carries.
ScannerEvent eventOf(const std::string& text) {
    SSEEventParser parser;
    SSELineSplitter splitter;
    for (const auto& line : splitter.feed(text))
        if (auto frame = parser.line(line)) return *EventStreamClient::parseEvent(frame->type, frame->data);
    ADD_FAILURE() << "no event in " << text;
    return {};
}

// A flood of events while the consumer and the first log refresh lag behind. The accounts A and
// B are listed; others are invented by the server.
struct FloodCase {
    std::string name;
    std::function<std::string(int i)> event;
    // The most either queue may hold.
    size_t queueBound;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

class CloudBackendFlood : public CloudBackendTest, public ::testing::WithParamInterface<FloodCase> {};

// One chunk carries 1000 events plus a sentinel, while the first log refresh is held for 1.5 s and
// the consumer drains only every 20 ms. Both queues must stay under the case's bound, log requests
// stay few, and the last event of each account must be the one seen last.
TEST_P(CloudBackendFlood, QueuesStayBoundedRequestsFewAndTheLastEventOfEachAccountArrives) {
    server.putAccount(ServerAccount{accountB, "imap", "b@example.com", "B", "active", 60, Date{0}, Date{0}});
    // With a 0.2 s spacing, refreshes for queued moves can still follow the held first one within
    // the test.
    backend = rig.makeBackend(nullptr, CloudBackend::Bounds{.logRefreshSpacing = 0.2});
    rig.signIn();
    backend->listAccounts();
    std::atomic<int> logRequests{0};
    // The first refresh lags long enough for the whole flood to queue behind it, even in a
    // sanitizer build on a busy machine, where reading the flood takes most of a second.
    server.setOverride([&](const CloudRequest& r) -> std::optional<CloudReply> {
        // Only the first log request is held; every later one goes through at once.
        if (r.path.ends_with("/log") && ++logRequests == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::nullopt;
    });
    backend->start();
    ASSERT_TRUE(server.waitForOpenStreams(1));
    server.clearRequests();

    constexpr int flood = 1000;
    std::string chunk;
    std::map<UUID, ScannerEvent> lastSent;
    std::set<UUID> moved;
    for (int i = 1; i <= flood; ++i) {
        const auto text = GetParam().event(i);
        const auto event = eventOf(text);
        // insert_or_assign keeps the last event sent for each account, the one that must survive
        // any folding.
        lastSent.insert_or_assign(event.accountID, event);
        if (event.autoMoved >= 1) moved.insert(event.accountID);
        chunk += text;
    }
    // A reauth for an account that nobody else uses ends the chunk; seeing it tells the consumer
    // the flood has been read.
    const UUID sentinel = UUID::random();
    chunk += reauthEvent(sentinel.uuidString());
    server.pushChunk(chunk);

    // A consumer that lags: it looks every 20 ms.
    std::map<UUID, ScannerEvent> lastSeen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lastSeen.contains(sentinel) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (auto event = backend->events().tryNext()) lastSeen.insert_or_assign(event->accountID, *event);
    }
    backend->stop();
    ASSERT_TRUE(lastSeen.contains(sentinel)) << "the flood never got through";

    EXPECT_LE(backend->relayHighWaterMark(), GetParam().queueBound);
    EXPECT_LE(backend->events().highWaterMark(), GetParam().queueBound);
    // One refresh while the flood queues, one for what queued meanwhile; none for invented ids.
    size_t logTotal = 0;
    // Counts every log request and then subtracts A's and B's, so anything left was a refresh for
    // an invented account.
    for (const auto& request : server.requests()) logTotal += request.path.ends_with("/log") ? 1 : 0;
    for (const auto& account : {accountA, accountB}) {
        const auto refreshes = server.requests("GET", "/v1/accounts/" + account.uuidString() + "/log").size();
        EXPECT_LE(refreshes, 2u);
        if (moved.contains(account)) {
            EXPECT_GE(refreshes, 1u) << "moves without a log refresh";
        }
        logTotal -= refreshes;
    }
    EXPECT_EQ(logTotal, 0u);
    for (const auto& [account, expected] : lastSent) {
        ASSERT_TRUE(lastSeen.contains(account));
        EXPECT_EQ(lastSeen.at(account).kind, expected.kind);
        EXPECT_EQ(lastSeen.at(account).fetched, expected.fetched);
        EXPECT_EQ(lastSeen.at(account).autoMoved, expected.autoMoved);
    }
}

// Odd i gives A and even i gives B, so the flood alternates between the two listed accounts.
const std::string& listed(int i) {
    return i % 2 ? upperA : upperB;
}

// Per queue: one event per account and kind, the relay keeping moves apart; the sentinel too.
INSTANTIATE_TEST_SUITE_P(
    Events, CloudBackendFlood,
    ::testing::ValuesIn(std::vector<FloodCase>{
        {"Moves", [](int i) { return completedEvent(listed(i), i, 1); }, 3},
        {"MovesThenNone", [](int i) { return completedEvent(listed(i), i, i > 900 ? 0 : 1); }, 5},
        {"Reauth", [](int i) { return reauthEvent(listed(i)); }, 3},
        {"ReauthAndMoves", [](int i) { return i % 3 ? completedEvent(listed(i), i, 1) : reauthEvent(listed(i)); },
         5},
        {"InventedAccounts", [](int i) { return completedEvent(UUID::random().uuidString(), i, 1); },
         CloudBackend::Bounds::maximumQueuedEvents},
    }),
    [](const auto& info) { return info.param.name; });

// Moves reported faster than the server answers a log refresh: the refreshes keep their spacing.
TEST_F(CloudBackendTest, AFastFloodOfMovesRefreshesTheLogAtMostOncePerSpacing) {
    // Events are pushed every 2 ms for half a second, so only a first refresh and one catch-up
    // refresh fit within one 1 s spacing.
    constexpr double spacing = 1;
    backend = rig.makeBackend(nullptr, CloudBackend::Bounds{.logRefreshSpacing = spacing});
    rig.signIn();
    backend->listAccounts();
    backend->start();
    ASSERT_TRUE(server.waitForOpenStreams(1));
    server.clearRequests();
    int sent = 0;
    const auto floodEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < floodEnd) {
        server.pushChunk(completedEvent(upperA, ++sent, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::optional<ScannerEvent> last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // sent equals the fetched value of the final event, so the loop ends once the last one arrives
    // or after 10 s.
    while ((!last || last->fetched != sent) && std::chrono::steady_clock::now() < deadline)
        if (auto event = backend->events().tryNext())
            last = event;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    backend->stop();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->fetched, sent);
    // The flood lasted half a spacing: the first refresh, then one for everything after it.
    EXPECT_LE(server.requests("GET", "/v1/accounts/" + upperA + "/log").size(), 2u) << sent << " events";
}

// ---- the bound of a whole sync ----

// Answers the matching requests only when released, or after `hold`: a server that drips.
class Stall {
  public:
    explicit Stall(std::chrono::milliseconds hold) : hold_(hold) {}
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers both a release that happened before wait() and spurious wakeups;
        // after hold_ the wait returns even without a release.
        changed_.wait_for(lock, hold_, [&] { return released_; });
    }
    void release() {
        {
            // The flag is set under the lock so a waiter cannot miss it between checking and
            // sleeping; notifying after unlocking lets woken waiters take the lock at once.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

  private:
    const std::chrono::milliseconds hold_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

struct StallCase {
    std::string name;
    // A request is held when its path ends with any of these suffixes.
    std::vector<std::string> stalledEnds;  // paths ending so are held
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class CloudBackendStalledSync : public CloudBackendTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(CloudBackendStalledSync, TheAccountListAnswersWithinOneDeadlineWhateverTheNumberOfAccounts) {
    // Three accounts and a 1 s sync deadline. The first listing runs unstalled and fills the cache
    // that the stalled listing must answer from.
    constexpr double syncDeadline = 1;
    for (const char* address : {"b@example.com", "c@example.com"})
        server.putAccount(ServerAccount{UUID::random(), "imap", address, "X", "active", 60, Date{0}, Date{0}});
    backend = rig.makeBackend(nullptr, CloudBackend::Bounds{.syncDeadline = syncDeadline});
    rig.signIn();
    const auto listed = backend->listAccounts();
    ASSERT_EQ(listed.size(), 3u);

    // Each held request would wait 3 s, far beyond the deadline.
    auto stall = std::make_shared<Stall>(std::chrono::seconds(3));
    server.setOverride([stall, ends = GetParam().stalledEnds](const CloudRequest& r) -> std::optional<CloudReply> {
        for (const auto& end : ends)
            if (r.path.ends_with(end)) stall->wait();
        return std::nullopt;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto accounts = backend->listAccounts();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // Releases requests still held on the server so they do not outlive the test.
    stall->release();

    // The stalled sync still returns the same three accounts, taken from the cache.
    EXPECT_EQ(accounts, listed);
    // Six stalled requests would take 18 s; the whole sync ends at its deadline.
    EXPECT_LT(took.count(), syncDeadline + 1.5);
    EXPECT_TRUE(test::anyLogContains("sync stopped at its 1s deadline"));
}

INSTANTIATE_TEST_SUITE_P(Sync, CloudBackendStalledSync,
                         ::testing::ValuesIn(std::vector<StallCase>{
                             {"Rules", {"/rules"}},
                             {"Log", {"/log"}},
                             {"RulesAndLog", {"/rules", "/log"}},
                         }),
                         [](const auto& info) { return info.param.name; });

// One moved message is already a new log entry: the smallest sync with moves refreshes the log.
TEST_F(CloudBackendTest, ASyncThatMovedOneMessageRefreshesTheCachedLog) {
    rig.signIn();
    backend->listAccounts();
    backend->start();
    ASSERT_TRUE(server.waitForOpenStreams(1));
    // The count before the move is recorded so the wait below can detect the cache gaining the
    // server's new entry.
    const size_t cachedBefore = backend->storage()->listLogEntries(accountA, 10).size();
    server.putLogEntry(test::makeLogEntry(accountA, 2000));
    server.clearRequests();

    server.pushEvent("syncCompleted", R"({"accountID":")" + upperA +
                                          R"(","fetched":1,"autoMoved":1,"at":"2024-05-01T12:05:00Z"})");
    const auto event = backend->events().next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->autoMoved, 1);
    // The log refresh runs alongside delivery, so the cache is polled for up to 5 s until the new
    // entry appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (backend->storage()->listLogEntries(accountA, 10).size() == cachedBefore &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(backend->storage()->listLogEntries(accountA, 10).size(), cachedBefore + 1);
    EXPECT_EQ(targets(server.requests()),
              std::vector<std::string>{"GET /v1/accounts/" + upperA + "/log?limit=1000"});
    backend->stop();
}

// A transport that keeps the deadline each request was given, and takes `listTakes` over the
// account list before it sends it.
class DeadlineRecorder : public HTTPClient {
  public:
    // listTakes is the time spent before forwarding the account list request; every other request
    // is forwarded at once.
    explicit DeadlineRecorder(std::chrono::milliseconds listTakes) : listTakes_(listTakes) {}
    HTTPResult send(const HTTPRequest& request) override {
        {
            std::lock_guard lock(mutex_);
            // Requests may be sent from several threads, so the recorded pairs are guarded by the
            // mutex, which is mutable so the const reader can lock it.
            deadlines_.emplace_back(request.url, request.deadlineSeconds);
        }
        // Only the list URL ends with "/v1/accounts"; the rules and log URLs end with their own
        // path segment.
        if (request.url.ends_with("/v1/accounts")) std::this_thread::sleep_for(listTakes_);
        return transport_.send(request);
    }
    std::vector<std::pair<std::string, double>> deadlines() const {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }

  private:
    const std::chrono::milliseconds listTakes_;
    URLSessionHTTPClient transport_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, double>> deadlines_;
};

// The sync's deadline bounds its account list too, and each later request gets only what is left
// of it: the time the list took is gone for the rules and logs.
TEST_F(CloudBackendTest, EachRequestOfASyncGetsWhatIsLeftOfTheSyncsDeadline) {
    // The client is configured with 3600, so any deadline at or below 30 comes from the sync.
    // Example: the list takes 200 ms, so later requests may get at most 29.8 s.
    constexpr double syncDeadline = 30;  // the client alone would allow an hour
    constexpr auto listTakes = std::chrono::milliseconds(200);
    server.putAccount(ServerAccount{accountB, "imap", "b@example.com", "B", "active", 60, Date{0}, Date{0}});
    auto recorder = std::make_shared<DeadlineRecorder>(listTakes);
    auto client = std::make_shared<APIClient>(
        APIClient::Configuration{server.baseURL(), 10, 3600}, recorder,
        [session = rig.sessionManager] { return session->token(); }, rig.settings);
    CloudBackend synced(client, rig.cacheStore, rig.sessionManager, nullptr,
                        CloudBackend::Bounds{.syncDeadline = syncDeadline});
    rig.signIn();

    synced.syncFromServer();

    const auto deadlines = recorder->deadlines();
    // Two accounts: the list, then rules and log for A and for B, five requests in all.
    ASSERT_EQ(deadlines.size(), 5u);  // the list, then the rules and log of each account
    EXPECT_TRUE(deadlines[0].first.ends_with("/v1/accounts"));
    EXPECT_EQ(deadlines[0].second, syncDeadline);
    const double leftAfterList = syncDeadline - std::chrono::duration<double>(listTakes).count();
    for (size_t i = 1; i < deadlines.size(); ++i) {
        SCOPED_TRACE(deadlines[i].first);
        EXPECT_GT(deadlines[i].second, 0);
        EXPECT_LE(deadlines[i].second, leftAfterList + 1e-6);
        // Deadlines never grow from one request to the next, since each is what remains of one
        // shrinking budget.
        EXPECT_LE(deadlines[i].second, deadlines[i - 1].second);
    }
}

// ---- the relay's folding ----

// Moves reported while the relay waits on a log refresh: a later sync of the same account without
// moves must not take their place, or the log entries they made would never be fetched.
TEST_F(CloudBackendTest, MovesReportedWhileTheRelayIsBusyStillRefreshTheLog) {
    // Zero spacing, so only the held refresh delays the second one.
    backend = rig.makeBackend(nullptr, CloudBackend::Bounds{.logRefreshSpacing = 0});
    rig.signIn();
    backend->listAccounts();
    const auto serverLog = server.logEntries(accountA);
    ASSERT_FALSE(serverLog.empty());
    // The first refresh is held, and then finds an empty log: only a second one brings the entries.
    auto stall = std::make_shared<Stall>(std::chrono::seconds(10));
    std::atomic<int> logRequests{0};
    server.setOverride([&logRequests, stall](const CloudRequest& r) -> std::optional<CloudReply> {
        // Only the first log request is held, and it then returns an empty log, so only a second
        // refresh can bring A's entry into the cache.
        if (!r.path.ends_with("/log") || ++logRequests > 1) return std::nullopt;
        stall->wait();
        return CloudReply{200, "[]"};
    });
    backend->start();
    ASSERT_TRUE(server.waitForOpenStreams(1));

    server.pushChunk(completedEvent(upperA, 1, 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the first refresh is actually held before sending more events.
    while (logRequests == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(logRequests, 1);
    // Then more moves, a sync without any, and another account's report. Once the relay has held
    // two events at a time, the sync without moves has arrived, kept apart or not.
    const UUID other = UUID::random();
    server.pushChunk(completedEvent(upperA, 2, 1) + completedEvent(upperA, 3, 0) +
                     reauthEvent(other.uuidString()));
    // A relay high-water mark of two shows later events queued while the refresh was held, so the
    // no-move sync has arrived before the release.
    while (backend->relayHighWaterMark() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(backend->relayHighWaterMark(), 2u);
    stall->release();

    std::optional<ScannerEvent> last;
    // The reauth for the other account was sent last; seeing it means the events before it have
    // been passed on.
    while ((!last || last->accountID != other) && std::chrono::steady_clock::now() < deadline)
        if (auto event = backend->events().tryNext())
            last = event;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    backend->stop();
    ASSERT_TRUE(last && last->accountID == other) << "the relay never passed the last report on";
    // Two log requests: the held one that found nothing, and one for the moves still pending when
    // the no-move sync arrived.
    EXPECT_EQ(logRequests, 2);
    const auto cached = backend->storage()->listLogEntries(accountA, 10);
    ASSERT_EQ(cached.size(), serverLog.size());
    // The cache now matches the server's log, entry for entry.
    EXPECT_EQ(cached.front().id, serverLog.front().id);
}

}  // namespace
}  // namespace qh
