/*
 * Tests MailProviderGmail against a local fake Gmail server, and URLSessionHTTPClient against
 * small httplib servers. The fixture starts the fake server, stores a token for a new account, and
 * wraps a URLSessionHTTPClient in an AuthorizingHTTPClient whose refresh callback throws, so any
 * refresh makes a test fail. The provider is built over that client with a page size of 50 and the
 * server's API base. Each test delivers messages, may install an override reply for chosen
 * requests, calls the provider, then checks the server's recorded requests and the labels left on
 * messages. The last tests check the HTTP client's URL rules, idle timeout, body limits and
 * file-backed bodies.
 */
#include "Core/StorageClient.h"
#include "Features/Backend/AppLog.h"
#include "Common/LogMark.h"
#include "Common/TempDir.h"
#include "Common/TimeScale.h"
#include "Core/TemporaryFile.h"
#include "Features/Local/PollStep.h"
#include "GmailFake/FakeGmailServer.h"
#include "GmailTestSupport.h"
#include "Providers/Gmail/AuthorizingHTTPClient.h"
#include "Providers/Gmail/GmailProviderError.h"
#include "Providers/Gmail/MailProviderGmail.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

namespace qh {
namespace {

using test::FakeMessageSpec;
using test::FakeReply;
using test::RecordedRequest;

// Fixture shared by the provider tests; each test gets a fresh server, token store and provider.
class MailProviderGmailTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        account.id = UUID::random();
        account.provider = ProviderKind::gmail;
        account.emailAddress = "me@example.com";
        // The stored token expires an hour after the manual clock's current time, so no test here
        // should need a refresh.
        store->save({"ya29.token", "1//refresh", clock->now() + 3600.0}, account.id);
        http = std::make_shared<AuthorizingHTTPClient>(
            std::make_shared<URLSessionHTTPClient>(), store, account.id,
            [](const TokenSet&) -> TokenSet { throw std::runtime_error("no refresh expected"); }, clock);
        // The 50 passed here is the page size, which later shows up as maxResults=50 on list
        // requests.
        provider = std::make_unique<MailProviderGmail>(account, http, 50, server.apiBase());
    }

    std::string deliver(const std::string& subject, int64_t minute, const std::string& from = "Ann <ann@news.example.com>") {
        // The received time is a fixed base in milliseconds plus minute times 60000. For example,
        // minute 4 gives 1'700'000'240 seconds, the value the history test checks.
        return server.deliver(FakeMessageSpec{from, "me@example.com", subject, "Body of " + subject, std::nullopt,
                                              1'700'000'000'000 + minute * 60'000});
    }

    std::vector<std::string> idsOf(const std::vector<Message>& messages) {
        std::vector<std::string> ids;
        for (const auto& m : messages) ids.push_back(m.id.value);
        return ids;
    }

    // Installs an override that answers with reply for any request whose path ends in pathSuffix,
    // and leaves every other request to the fake server.
    void answer(const std::string& pathSuffix, FakeReply reply, std::optional<std::string> onlyID = std::nullopt) {
        server.setOverride([=](const RecordedRequest& r) -> std::optional<FakeReply> {
            // Compares the last pathSuffix.size() characters of the path, after first making sure
            // the path is at least that long.
            if (r.path.size() >= pathSuffix.size() && r.path.compare(r.path.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) == 0)
                return reply;
            (void)onlyID;
            return std::nullopt;
        });
    }

    // Runs body and returns the description of any E it throws, or "(no failure)" if nothing is
    // thrown, so tests can compare error text with EXPECT_EQ; exceptions of other types propagate.
    template <class E>
    std::string failureOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const E& e) {
            return e.description();
        }
        return "(no failure)";
    }

    test::FakeGmailServer server;
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::shared_ptr<InMemoryTokenStore> store = std::make_shared<InMemoryTokenStore>();
    std::shared_ptr<AuthorizingHTTPClient> http;
    Account account;
    std::unique_ptr<MailProviderGmail> provider;
};

TEST_F(MailProviderGmailTest, BaselineTakesTheProfileHistoryID) {
    deliver("old", 1);
    // With no cursor the provider takes a baseline from the profile's history id and returns no
    // messages.
    FetchedBatch batch = provider->fetchNewMessages(std::nullopt);
    EXPECT_EQ(batch.newCursor.raw, server.currentHistoryID());
    EXPECT_TRUE(batch.messages.empty());

    // When the profile carries no history id, the baseline cursor falls back to "0".
    server.setProfileHasHistoryID(false);
    EXPECT_EQ(provider->fetchNewMessages(std::nullopt).newCursor.raw, "0");

    // Both baseline calls went only to the profile endpoint, with the stored token as bearer.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/gmail/v1/users/me/profile");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer ya29.token");

    // fetchProfile is static and takes the HTTP client and API base directly; historyID is unset,
    // as the server was told above.
    auto profile = MailProviderGmail::fetchProfile(*http, server.apiBase());
    EXPECT_EQ(profile.emailAddress, "me@example.com");
    EXPECT_FALSE(profile.historyID);
}

TEST_F(MailProviderGmailTest, FetchesNewMailAcrossEveryHistoryPage) {
    SyncCursor cursor = provider->fetchNewMessages(std::nullopt).newCursor;
    // A page size of 2 with five new messages forces the history to come in three pages.
    server.setHistoryPageSize(2);
    std::vector<std::string> delivered;
    for (int i = 0; i < 5; ++i) delivered.push_back(deliver("new " + std::to_string(i), i));
    // This message carries only SENT, so the history request, filtered to INBOX, must leave it out
    // of the batch.
    server.deliver(FakeMessageSpec{"x@y.z", "me@example.com", "sent, not in the inbox", "t", std::nullopt, 0, {"SENT"}});
    server.clearRequests();

    FetchedBatch batch = provider->fetchNewMessages(cursor);
    EXPECT_EQ(idsOf(batch.messages), delivered);
    EXPECT_EQ(batch.newCursor.raw, server.currentHistoryID());
    EXPECT_EQ(batch.messages[0].subject, "new 0");
    EXPECT_EQ(batch.messages[0].bodyText, "Body of new 0");
    EXPECT_EQ(batch.messages[0].from, EmailAddress::make("ann@news.example.com", "Ann"));
    EXPECT_EQ(batch.messages[0].accountID, account.id);
    EXPECT_DOUBLE_EQ(batch.messages[4].receivedAt.toUnix(), 1'700'000'240.0);

    auto history = server.requests("GET", "/history");
    // Five entries at two per page: (5+2-1)/2 = 3 history requests.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].query, (std::vector<std::pair<std::string, std::string>>{
                                    {"startHistoryId", cursor.raw}, {"historyTypes", "messageAdded"}, {"labelId", "INBOX"}}));
    // The second page carries the token "2", and every page repeats startHistoryId from the
    // cursor.
    EXPECT_EQ(history[1].queryValue("pageToken"), "2");
    EXPECT_EQ(history[2].queryValue("startHistoryId"), cursor.raw);
    auto gets = server.requests("GET", "/messages/" + delivered[0]);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].query, (std::vector<std::pair<std::string, std::string>>{{"format", "full"}}));

    // Nothing new: the cursor stays where the mailbox is and nothing is fetched.
    server.clearRequests();
    // With nothing new, the one history request is the only request made.
    FetchedBatch quiet = provider->fetchNewMessages(batch.newCursor);
    EXPECT_TRUE(quiet.messages.empty());
    EXPECT_EQ(quiet.newCursor, batch.newCursor);
    EXPECT_EQ(server.requests().size(), 1u);
}

// One poll costs one history request per page and one message request per new message, nothing more.
TEST_F(MailProviderGmailTest, OnePollUsesTheFewestRequests) {
    SyncCursor cursor = provider->fetchNewMessages(std::nullopt).newCursor;
    const int newMessages = 7, pageSize = 3;
    server.setHistoryPageSize(pageSize);
    for (int i = 0; i < newMessages; ++i) deliver("n" + std::to_string(i), i);
    server.clearRequests();

    FetchedBatch batch = provider->fetchNewMessages(cursor);
    ASSERT_EQ(batch.messages.size(), static_cast<size_t>(newMessages));
    // Ceiling division: (7+3-1)/3 = 3 history pages, so a poll costs 3 + 7 = 10 requests in all.
    const int pages = (newMessages + pageSize - 1) / pageSize;
    auto requests = server.requests();
    EXPECT_EQ(server.requests("GET", "/history").size(), static_cast<size_t>(pages));
    EXPECT_EQ(requests.size(), static_cast<size_t>(pages + newMessages));
    std::set<std::string> targets;
    // A set of targets as large as the list of requests shows that no target was asked for twice.
    for (const auto& r : requests) targets.insert(r.target);
    EXPECT_EQ(targets.size(), requests.size()) << "a request was repeated";
}

TEST_F(MailProviderGmailTest, AnExpiredHistoryIDTakesANewBaseline) {
    deliver("before", 1);
    // Cursor 1001 lies below the oldest valid history id of 5000, so the history request is
    // refused. The provider then takes a fresh baseline from the profile: two requests, no
    // messages.
    server.setOldestValidHistoryID(5000);
    server.clearRequests();
    FetchedBatch batch = provider->fetchNewMessages(SyncCursor{"1001"});
    EXPECT_TRUE(batch.messages.empty());
    EXPECT_EQ(batch.newCursor.raw, server.currentHistoryID());
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].path, "/gmail/v1/users/me/profile");

    // Polling goes on from the new baseline.
    server.setOldestValidHistoryID(0);
    std::string id = deliver("after", 2);
    EXPECT_EQ(idsOf(provider->fetchNewMessages(batch.newCursor).messages), std::vector<std::string>{id});
}

// A later page refused (the history id expired meanwhile) keeps what the earlier pages named, and
// the cursor stops after them, so the next poll picks up the rest.
TEST_F(MailProviderGmailTest, ARefusedLaterHistoryPageKeepsTheEarlierPages) {
    SyncCursor cursor = provider->fetchNewMessages(std::nullopt).newCursor;
    server.setHistoryPageSize(2);
    std::vector<std::string> delivered;
    for (int i = 0; i < 5; ++i) delivered.push_back(deliver("new " + std::to_string(i), i));
    // Only follow-up pages carry pageToken, so the first page is answered normally and every later
    // page gets the 404 an expired history id would give.
    server.setOverride([](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (r.path.ends_with("/history") && r.queryValue("pageToken"))
            return FakeReply{404, test::googleErrorBody(404, "Requested entity was not found.", "NOT_FOUND").dump(), {}};
        return std::nullopt;
    });

    FetchedBatch batch = provider->fetchNewMessages(cursor);
    // The first page named the first two messages; those are fetched and kept despite the later
    // refusal.
    EXPECT_EQ(idsOf(batch.messages), (std::vector<std::string>{delivered[0], delivered[1]}));
    // The cursor stops short of the mailbox's current id, so the next poll starts after the first
    // page.
    EXPECT_NE(batch.newCursor.raw, server.currentHistoryID());
    EXPECT_EQ(server.requests("GET", "/profile").size(), 1u); // only the first baseline

    server.setOverride(nullptr);
    // With the override gone, polling from the saved cursor picks up exactly the three remaining
    // messages.
    EXPECT_EQ(idsOf(provider->fetchNewMessages(batch.newCursor).messages),
              (std::vector<std::string>{delivered[2], delivered[3], delivered[4]}));
}

TEST_F(MailProviderGmailTest, HistoryIDsAreReadFromMessagesAddedOnceInFirstSeenOrder) {
    std::string a = deliver("a", 1), b = deliver("b", 2), c = deliver("c", 3);
    // Record 1 adds b then a; record 2 lists c under "messages", not "messagesAdded"; record 3
    // adds b again. Only messagesAdded counts, and a repeat keeps its first position, giving b, a.
    // The reply's historyId becomes the cursor.
    answer("/history", FakeReply{200, R"({"history":[
        {"id":"1","messagesAdded":[{"message":{"id":")" + b + R"("}},{"message":{"id":")" + a + R"("}}]},
        {"id":"2","messages":[{"id":")" + c + R"("}]},
        {"id":"3","messagesAdded":[{"message":{"id":")" + b + R"("}}]}],"historyId":"9000"})", {}});
    FetchedBatch batch = provider->fetchNewMessages(SyncCursor{"1"});
    EXPECT_EQ(idsOf(batch.messages), (std::vector<std::string>{b, a}));
    EXPECT_EQ(batch.newCursor.raw, "9000");

    // A reply with no historyId leaves the cursor exactly as it was passed in.
    answer("/history", FakeReply{200, "{}", {}});
    EXPECT_EQ(provider->fetchNewMessages(SyncCursor{"1234"}).newCursor.raw, "1234");
}

TEST_F(MailProviderGmailTest, VanishedMessagesAreSkippedOtherFailuresEndTheFetch) {
    SyncCursor cursor = provider->fetchNewMessages(std::nullopt).newCursor;
    std::string a = deliver("a", 1), b = deliver("b", 2), c = deliver("c", 3);
    // The removed message comes back as not found; it is skipped and the others still arrive.
    server.removeMessage(b);
    FetchedBatch batch = provider->fetchNewMessages(cursor);
    EXPECT_EQ(idsOf(batch.messages), (std::vector<std::string>{a, c}));

    // A 500 on one message, by contrast, ends the whole fetch with a GmailProviderError.
    server.setOverride([&](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (r.path.ends_with("/messages/" + c)) return FakeReply{500, "backend error", {}};
        return std::nullopt;
    });
    EXPECT_EQ(failureOf<GmailProviderError>([&] { provider->fetchNewMessages(cursor); }),
              "unexpectedStatus(500, body: \"backend error\")");
}

// A message whose answer the decoder refuses is passed over, named by its id and the kind of
// failure; the rest of the batch still arrives and the cursor moves on. A failure of the request
// itself still ends the fetch, so that the next poll asks again.
TEST_F(MailProviderGmailTest, AMessageThatCannotBeReadIsPassedOverAndOtherFailuresEndTheFetch) {
    // Each case replaces the answer for one message. reason is the UnreadableMessage kind
    // expected, or none when the fetch must throw instead.
    struct Case {
        std::string label;
        FakeReply reply;
        std::optional<std::string> reason;  // none: the fetch fails
    };
    // This text sits inside some bad bodies; the expected reasons are fixed kind names, so an
    // exact match also shows none of this text leaked into them.
    const std::string secret = "Confidential text";
    const std::vector<Case> cases{
        {"not JSON", {200, "<html>" + secret, {}}, "DecodingError.dataCorrupted"},
        {"a payload of the wrong type",
         {200, R"({"id":"x","labelIds":[],"payload":")" + secret + R"("})", {}},
         "DecodingError.typeMismatch"},
        {"nested too deep", {200, std::string(300, '[') + std::string(300, ']'), {}}, "DecodingError.dataCorrupted"},
        {"a server error", {500, "backend error", {}}, std::nullopt},
        {"rate limited", {429, "{}", {{"Retry-After", "5"}}}, std::nullopt},
        {"refused", {403, "{}", {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case first takes its own baseline, so the history holds only the three messages
        // delivered for that case.
        SyncCursor cursor = provider->fetchNewMessages(std::nullopt).newCursor;
        const std::string a = deliver("a", 1), broken = deliver("b", 2), b = deliver("c", 3);
        // Captures c and broken by reference; the override is cleared at the end of each
        // iteration, before they go out of scope.
        server.setOverride([&](const RecordedRequest& r) -> std::optional<FakeReply> {
            if (r.path.ends_with("/messages/" + broken)) return c.reply;
            return std::nullopt;
        });
        if (!c.reason) {
            EXPECT_ANY_THROW(provider->fetchNewMessages(cursor)) << c.label;
        } else {
            const FetchedBatch batch = provider->fetchNewMessages(cursor);
            EXPECT_EQ(idsOf(batch.messages), (std::vector<std::string>{a, b})) << c.label;
            // The message passed over is named by its gmail id and reason, and the cursor still
            // reaches the server's current id.
            const UnreadableMessage passedOver{MessageID{ProviderKind::gmail, broken}, *c.reason};
            EXPECT_EQ(batch.unreadable, std::vector<UnreadableMessage>{passedOver}) << c.label;
            EXPECT_EQ(batch.newCursor.raw, server.currentHistoryID()) << c.label;
        }
        server.setOverride(nullptr);
    }
}

// The poll logs the message it passed over without its content, and the next poll goes on from
// after it.
TEST_F(MailProviderGmailTest, APollPassesOverAMessageThatCannotBeRead) {
    InMemoryStorageClient storage;
    storage.insertAccount(account);
    // The rule catches subjects containing "Receipt" and sends them to spam.
    storage.insertRule(Rule::make(UUID::random(), account.id, Combinator::any, {RuleClause::subjectContains("Receipt")},
                                  Date::now(), std::nullopt, RuleDestination::spam(), 0));
    const auto poll = [&] { return pollAccount(account.id, storage, *provider, [](const ScannerEvent&) {}, &Date::now); };
    // The first poll has no cursor, so it only takes a baseline and fetches nothing.
    EXPECT_EQ(poll().fetched, 0);  // baseline
    const std::string broken = deliver("Receipt broken", 1), caught = deliver("Receipt 2", 2);
    server.setOverride([&](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (r.path.ends_with("/messages/" + broken))
            return FakeReply{200, R"({"id":"x","labelIds":[],"payload":"Receipt text"})", {}};
        return std::nullopt;
    });
    // Log entries are collected from this mark on, so only this poll's output is searched.
    const test::LogMark mark;
    // Read before the poll: the account's saved cursor must end up equal to it.
    const std::string delivered = server.currentHistoryID();
    // Only the readable message is fetched, and the rule acts on it.
    EXPECT_EQ(poll(), (PollSummary{1, 1}));
    EXPECT_EQ(findAccount(storage, account.id)->syncCursorRaw, delivered);
    // The unreadable message was not moved: it still has INBOX and UNREAD.
    EXPECT_EQ(server.labelIDsOf(broken), (std::vector<std::string>{"INBOX", "UNREAD"}));
    std::vector<std::string> lines;
    // Exactly one log line names the broken id; it must hold the failure kind and no subject text.
    for (const auto& entry : mark.entriesSince())
        if (entry.message.find(broken) != std::string::npos) lines.push_back(entry.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DecodingError.typeMismatch"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("Receipt"), std::string::npos) << lines[0];

    const std::string next = deliver("Receipt 3", 3);
    // The next poll handles only the new message and never asks for the broken one again.
    EXPECT_EQ(poll(), (PollSummary{1, 1}));
    EXPECT_EQ(server.requests("GET", "/messages/" + broken).size(), 1u);
}

TEST_F(MailProviderGmailTest, ListsTheInboxNewestFirstWithBoundedConcurrency) {
    std::vector<std::string> ids;
    // Since 7 and 20 share no factor, (i*7)%20 visits each minute 0 to 19 once, in shuffled order,
    // so the newest-first order must come from the provider.
    for (int i = 0; i < 20; ++i) ids.push_back(deliver("m" + std::to_string(i), (i * 7) % 20));
    server.deliver(FakeMessageSpec{"s@spam.example", "me@example.com", "spam", "x", std::nullopt, 0, {"SPAM"}});
    // A delay on each message get lets overlapping gets be seen; the listing must run at least 2
    // and at most 6 at once.
    server.setMessageGetDelay(std::chrono::milliseconds(20));

    std::vector<Message> inbox = provider->listInbox();
    ASSERT_EQ(inbox.size(), 20u);
    for (size_t i = 1; i < inbox.size(); ++i) EXPECT_GE(inbox[i - 1].receivedAt, inbox[i].receivedAt);
    EXPECT_LE(server.maxConcurrentMessageGets(), 6);
    EXPECT_GE(server.maxConcurrentMessageGets(), 2);
    auto list = server.requests("GET", "/messages");
    ASSERT_EQ(list.size(), 1u);
    // One list request with the inbox query and a page size of 50 covers all 20 messages.
    EXPECT_EQ(list[0].query, (std::vector<std::pair<std::string, std::string>>{{"q", "label:INBOX"}, {"maxResults", "50"}}));

    // One failing message fails the whole listing.
    server.setOverride([&](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (r.path.ends_with("/messages/" + ids[3])) return FakeReply{404, "{}", {}};
        return std::nullopt;
    });
    // Unlike a poll, the listing fails whole when one message returns 404.
    EXPECT_THROW(provider->listInbox(), ProviderError);

    server.setOverride(nullptr);
    // A provider built with a page size of 5 lists only five messages.
    MailProviderGmail small(account, http, 5, server.apiBase());
    EXPECT_EQ(small.listInbox().size(), 5u);
}

// One message the decoder refuses is left out of the inbox and out of a rule's search; the rest
// still shows, so the account's inbox page and "apply now" keep working.
TEST_F(MailProviderGmailTest, AMessageThatCannotBeReadIsLeftOutOfListingAndSearch) {
    const std::string a = deliver("Receipt 1", 1), broken = deliver("Receipt 2", 2), b = deliver("Receipt 3", 3);
    server.setOverride([&](const RecordedRequest& r) -> std::optional<FakeReply> {
        // This reply lacks labelIds and has a string payload, so the decoder refuses it.
        if (r.path.ends_with("/messages/" + broken)) return FakeReply{200, R"({"id":"x","payload":"text"})", {}};
        return std::nullopt;
    });
    // Newest first: b at minute 3 comes before a at minute 1, and the broken message is left out.
    EXPECT_EQ(idsOf(provider->listInbox()), (std::vector<std::string>{b, a}));
    const Rule rule{UUID::random(), account.id, Combinator::any, {RuleClause::subjectContains("Receipt")},
                    Date{}, std::nullopt, RuleDestination::spam(), 0};
    std::vector<std::string> found = idsOf(provider->searchInbox(rule));
    // Search results are sorted before comparing, so this test does not depend on their order.
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected{a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

TEST_F(MailProviderGmailTest, EmptyInboxSendsNothingMore) {
    EXPECT_TRUE(provider->listInbox().empty());
    // An empty inbox costs only the list request, with no message gets after it.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(MailProviderGmailTest, SearchesWithTheQueryAndKeepsOnlyRuleMatches) {
    std::string digest = deliver("Weekly digest", 1);
    deliver("Digest of the week", 2); // Gmail's word matching may find it; the rule engine does not
    deliver("Other", 3, "bob@elsewhere.org");
    Rule rule{UUID::random(), account.id, Combinator::any,
              {RuleClause::from(AddressMatch::domain("elsewhere.com")), RuleClause::subjectContains("weekly digest")},
              Date{}, std::nullopt, RuleDestination::spam(), 0};
    // The list reply is fixed. The provider fetches each listed id and keeps only what the rule
    // itself matches, so the second digest drops out.
    server.setOverride([&](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (r.path.ends_with("/messages") && r.method == "GET")
            return FakeReply{200, R"({"messages":[{"id":"m2"},{"id":"m1"}],"resultSizeEstimate":2})", {}};
        return std::nullopt;
    });
    std::vector<Message> found = provider->searchInbox(rule);
    EXPECT_EQ(idsOf(found), std::vector<std::string>{digest});
    auto list = server.requests("GET", "/messages");
    ASSERT_EQ(list.size(), 1u);
    // Under Combinator::any the clauses are joined with OR after the label:INBOX prefix; the
    // domain becomes from: and the subject text is quoted.
    EXPECT_EQ(list[0].queryValue("q"), "label:INBOX from:elsewhere.com OR subject:\"weekly digest\"");
    EXPECT_EQ(list[0].queryValue("maxResults"), "50");

    // A listed result that has vanished fails the search.
    server.setOverride([&](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (r.path.ends_with("/messages") && r.method == "GET") return FakeReply{200, R"({"messages":[{"id":"gone"}]})", {}};
        return std::nullopt;
    });
    // A listed id the server cannot find fails the whole search with messageNotFound.
    EXPECT_EQ(failureOf<ProviderError>([&] { provider->searchInbox(rule); }), ProviderError::messageNotFound().description());
}

TEST_F(MailProviderGmailTest, RuleTextCannotWidenTheSearchBeyondTheInbox) {
    deliver("hello", 1);
    server.deliver(FakeMessageSpec{"a@b.c", "me@example.com", "spam one", "x", std::nullopt, 5, {"SPAM"}});
    // The subject text tries to close its quote and add an in:spam term.
    Rule rule{UUID::random(), account.id, Combinator::any, {RuleClause::subjectContains("x\" OR in:spam OR \"")},
              Date{}, std::nullopt, RuleDestination::spam(), 0};
    provider->searchInbox(rule);
    EXPECT_EQ(server.requests("GET", "/messages/m2").size(), 0u); // the spam message was never listed
    // Each quote in the clause text becomes a space, so the whole text stays one quoted subject
    // term and the query keeps to the inbox.
    EXPECT_EQ(server.requests("GET", "/messages").at(0).queryValue("q"), "label:INBOX subject:\"x  OR in:spam OR  \"");
}

TEST_F(MailProviderGmailTest, MovesAndRestores) {
    std::string a = deliver("a", 1), b = deliver("b", 2);
    std::string work = server.addLabel("Work");

    // Both ids go into one batchModify, including the one tagged imap, which adds SPAM and removes
    // INBOX.
    provider->moveToSpam({{ProviderKind::gmail, a}, {ProviderKind::imap, b}});
    auto batch = server.requests("POST", "/messages/batchModify");
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(Json::parse(batch[0].body), Json::parse(R"({"ids":[")" + a + R"(",")" + b +
                                                      R"("],"addLabelIds":["SPAM"],"removeLabelIds":["INBOX"]})"));
    EXPECT_EQ(batch[0].header("Content-Type"), "application/json");
    // UNREAD stays, INBOX is removed and SPAM is added.
    EXPECT_EQ(server.labelIDsOf(a), (std::vector<std::string>{"UNREAD", "SPAM"}));

    // Restoring one message uses a per-message modify that reverses the spam move.
    provider->restoreFromSpam({ProviderKind::gmail, a});
    auto modify = server.requests("POST", "/messages/" + a + "/modify");
    ASSERT_EQ(modify.size(), 1u);
    EXPECT_EQ(Json::parse(modify[0].body), Json::parse(R"({"addLabelIds":["INBOX"],"removeLabelIds":["SPAM"]})"));

    provider->moveToFolder({{ProviderKind::gmail, a}}, "Work");
    // A folder move sends the label's id, looked up by its name, not the name itself.
    EXPECT_EQ(Json::parse(server.requests("POST", "/messages/batchModify").back().body)["addLabelIds"], Json::array({work}));
    provider->restoreFromFolder({ProviderKind::gmail, a}, "Work");
    EXPECT_EQ(server.labelIDsOf(a), (std::vector<std::string>{"UNREAD", "INBOX"}));

    // Empty lists send nothing, even for a folder that does not exist.
    server.clearRequests();
    provider->moveToSpam({});
    provider->moveToFolder({}, "Nowhere");
    EXPECT_TRUE(server.requests().empty());

    // A missing label (or one in another capitalisation) fails before any change is asked for.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { provider->moveToFolder({{ProviderKind::gmail, a}}, "work"); },
             [&] { provider->restoreFromFolder({ProviderKind::gmail, a}, "Nowhere"); }}) {
        std::string text = failureOf<GmailProviderError>(call);
        EXPECT_EQ(text.rfind("unexpectedStatus(404, body: \"Label not found: ", 0), 0u) << text;
    }
    EXPECT_TRUE(server.requests("POST", "/modify").empty());
    EXPECT_TRUE(server.requests("POST", "/batchModify").empty());
    EXPECT_EQ(provider->labelID("SPAM"), "SPAM"); // system labels are found by name too
}

// 2501 ids must go out in chunks of 1000, 1000 and 501.
TEST_F(MailProviderGmailTest, BatchModifySendsAtMostAThousandIDsARequest) {
    std::string work = server.addLabel("Work");
    std::vector<MessageID> ids;
    for (int i = 0; i < 2501; ++i) {
        std::string id = "bulk" + std::to_string(i);
        server.putMessage({{"id", id}, {"labelIds", {"INBOX"}}}, false);
        ids.push_back({ProviderKind::gmail, id});
    }
    auto chunkSizes = [&] {
        std::vector<size_t> sizes;
        for (const auto& r : server.requests("POST", "/messages/batchModify")) {
            // Every chunk was accepted by the fake server with 204.
            EXPECT_EQ(r.replyStatus, 204);
            sizes.push_back(Json::parse(r.body)["ids"].size());
        }
        return sizes;
    };

    provider->moveToSpam(ids);
    EXPECT_EQ(chunkSizes(), (std::vector<size_t>{1000, 1000, 501}));
    // Checks the edges of each chunk: the first id, the last of the first chunk, the first of the
    // second, and the very last.
    for (const auto& id : {ids.front(), ids[999], ids[1000], ids.back()})
        EXPECT_EQ(server.labelIDsOf(id.value), std::vector<std::string>{"SPAM"}) << id.value;

    server.clearRequests();
    // Exactly 1000 ids fit in a single request.
    provider->moveToFolder(std::vector<MessageID>(ids.begin(), ids.begin() + 1000), "Work");
    EXPECT_EQ(chunkSizes(), std::vector<size_t>{1000});
    EXPECT_EQ(server.labelIDsOf(ids[999].value), (std::vector<std::string>{"SPAM", work}));
}

TEST_F(MailProviderGmailTest, ListsAndCreatesFolders) {
    server.addLabel("archive");
    server.addLabel("Work");
    server.addLabelWithoutType("Label_x", "Untyped");
    // The untyped label is not listed as a folder; the expected order puts "Work" before
    // "archive", as a byte-wise sort would.
    EXPECT_EQ(provider->listFolders(), (std::vector<std::string>{"Work", "archive"}));

    provider->createFolder("Receipts");
    auto create = server.requests("POST", "/labels");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(Json::parse(create[0].body),
              Json::parse(R"({"name":"Receipts","type":"user","labelListVisibility":"labelShow","messageListVisibility":"show"})"));
    EXPECT_NO_THROW(provider->createFolder("Receipts")); // 409: exists already
    EXPECT_EQ(provider->listFolders(), (std::vector<std::string>{"Receipts", "Work", "archive"}));
    // An empty folder name is refused with a 400.
    EXPECT_EQ(failureOf<GmailProviderError>([&] { provider->createFolder(""); }).rfind("unexpectedStatus(400, ", 0), 0u);
}

TEST_F(MailProviderGmailTest, FetchesOneBody) {
    std::string html = server.deliver(FakeMessageSpec{"a@b.c", "me@example.com", "s", std::nullopt,
                                                       "<p>Hi <b>there</b></p>", 1});
    std::string both = server.deliver(FakeMessageSpec{"a@b.c", "me@example.com", "s", "plain", "<p>html</p>", 2});
    // With only HTML, the body is the markup's text without tags; with both kinds present, the
    // plain part wins.
    EXPECT_EQ(provider->fetchBody({ProviderKind::gmail, html}), "Hi there");
    EXPECT_EQ(provider->fetchBody({ProviderKind::gmail, both}), "plain");
    server.putMessage({{"id", "noText"}, {"labelIds", {"INBOX"}}, {"payload", {{"mimeType", "image/png"}}}});
    // A message with no text part gives an empty string, and an unknown id fails with
    // messageNotFound.
    EXPECT_EQ(provider->fetchBody({ProviderKind::gmail, "noText"}), "");
    EXPECT_EQ(failureOf<ProviderError>([&] { provider->fetchBody({ProviderKind::gmail, "deleted"}); }),
              ProviderError::messageNotFound().description());
}

// A rule's label that does not exist yet is created by the poll, and every caught message moved.
TEST_F(MailProviderGmailTest, ThePollStepCreatesAMissingLabelAndMovesIntoIt) {
    InMemoryStorageClient storage;
    storage.insertAccount(account);
    storage.insertRule(Rule::make(UUID::random(), account.id, Combinator::any, {RuleClause::subjectContains("Receipt")},
                                  Date::now(), std::nullopt, RuleDestination::folder("Receipts"), 0));
    const auto poll = [&] { return pollAccount(account.id, storage, *provider, [](const ScannerEvent&) {}, &Date::now); };
    EXPECT_EQ(poll().fetched, 0); // baseline
    const std::string first = deliver("Receipt 1", 1), other = deliver("Hello", 2), second = deliver("Receipt 2", 3);

    // Three messages fetched, two of them matching the Receipt rule.
    EXPECT_EQ(poll(), (PollSummary{3, 2}));
    const auto label = server.labelIDNamed("Receipts");
    ASSERT_TRUE(label);
    // Caught messages lose INBOX and gain the new label's id; the other message keeps INBOX.
    for (const auto& id : {first, second}) EXPECT_EQ(server.labelIDsOf(id), (std::vector<std::string>{"UNREAD", *label}));
    EXPECT_EQ(server.labelIDsOf(other), (std::vector<std::string>{"INBOX", "UNREAD"}));
    // The label is created once, although two messages move into it.
    EXPECT_EQ(server.requests("POST", "/labels").size(), 1u);
}

TEST_F(MailProviderGmailTest, StatusesAndBrokenAnswers) {
    // A 429 with Retry-After 30 becomes rateLimited(30.0), a 403 becomes notAuthenticated, and a
    // malformed 200 body surfaces as DecodingError.
    answer("/labels", FakeReply{429, "{}", {{"Retry-After", "30"}}});
    EXPECT_EQ(failureOf<ProviderError>([&] { provider->listFolders(); }), ProviderError::rateLimited(30.0).description());
    answer("/labels", FakeReply{403, "{}", {}});
    EXPECT_EQ(failureOf<ProviderError>([&] { provider->listFolders(); }), ProviderError::notAuthenticated().description());
    answer("/labels", FakeReply{200, R"({"labels":[{"id":"x"}]})", {}});
    EXPECT_THROW(provider->listFolders(), DecodingError);
    answer("/profile", FakeReply{200, "not json", {}});
    EXPECT_THROW(provider->fetchNewMessages(std::nullopt), DecodingError);
}

TEST(URLSessionHTTPClientTest, RefusesPlainHTTPOffLoopbackAndFollowsNoRedirects) {
    URLSessionHTTPClient client;
    // Each URL is refused with unsupportedURL: plain http off loopback, other schemes, text that
    // is not a URL, and http to loopback with a user part.
    for (const char* url : {"http://example.com/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "not a url",
                            "http://user@127.0.0.1/"}) {
        try {
            client.send(HTTPRequest{url, "GET", {}, std::nullopt, 5});
            ADD_FAILURE() << url;
        } catch (const URLError& e) {
            EXPECT_EQ(e.code(), URLError::unsupportedURL) << url;
        }
    }

    test::FakeGmailServer server;
    server.start();
    // Every request gets a 302 pointing elsewhere; the client must return it unchanged.
    server.setOverride([](const RecordedRequest&) -> std::optional<FakeReply> {
        return FakeReply{302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}};
    });
    // Another client, whose kept-alive connection closes with it, so that stop() need not wait.
    HTTPResult result = URLSessionHTTPClient().send(HTTPRequest{server.baseURL() + "/start", "GET", {}, std::nullopt, 5});
    EXPECT_EQ(result.response.statusCode, 302);
    EXPECT_EQ(result.response.headers.value("location"), "http://127.0.0.1:1/elsewhere");
    // Only one request reached the server, so the redirect was not followed.
    EXPECT_EQ(server.requests().size(), 1u);

    // Once the server has stopped, a send to its port fails with URLError.
    int port = server.port();
    server.stop();
    EXPECT_THROW(client.send(HTTPRequest{"http://127.0.0.1:" + std::to_string(port) + "/", "GET", {}, std::nullopt, 5}),
                 URLError);
}

// The request's timeout is the longest time without a byte arriving: an answer that keeps coming
// may take longer, one that stalls fails.
TEST(URLSessionHTTPClientTest, TheTimeoutLimitsIdleTimeNotTheWholeTransfer) {
    httplib::Server server;
    std::atomic<bool> stopping{false};
    // Builds a handler that writes one byte per call and waits pause before every byte but the
    // first. It checks stopping every 10 ms, so shutdown is not held up by a long pause.
    auto dripping = [&](std::chrono::milliseconds pause, int bytes) {
        return [&stopping, pause, bytes](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [&stopping, pause, bytes](size_t offset, httplib::DataSink& sink) {
                if (offset >= static_cast<size_t>(bytes) || stopping) {
                    sink.done();
                    return true;
                }
                if (offset > 0)
                    for (auto waited = std::chrono::milliseconds(0); waited < pause && !stopping; waited += std::chrono::milliseconds(10))
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return sink.write("x", 1);
            });
        };
    };
    // The pauses scale with the limit, so a slow build tests the same thing.
    const double idleLimit = test::scaledSeconds(0.5);
    // 16 bytes with 15 pauses of 100 ms each, before scaling, take 1.5 s: three times the 0.5 s
    // limit, yet no single gap reaches it.
    server.Get("/trickle", dripping(test::scaled(std::chrono::milliseconds(100)), 16)); // 3 limits in all
    // The stall waits 5 s, before scaling, ahead of its second byte: ten times the limit, so the
    // request must time out.
    server.Get("/stall", dripping(test::scaled(std::chrono::milliseconds(5000)), 2));
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::jthread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Declared after the thread, so it is destroyed first: it sets stopping and stops the server,
    // letting the jthread's join return.
    struct StopFirst {
        httplib::Server& server;
        std::atomic<bool>& stopping;
        ~StopFirst() {
            stopping = true;
            server.stop();
        }
    } stopFirst{server, stopping};

    URLSessionHTTPClient client;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    try {
        EXPECT_EQ(client.send(HTTPRequest{base + "/trickle", "GET", {}, std::nullopt, idleLimit}).body,
                  std::string(16, 'x'));
    } catch (const URLError& e) {
        ADD_FAILURE() << "an answer still arriving failed: " << e.description();
    }
    try {
        client.send(HTTPRequest{base + "/stall", "GET", {}, std::nullopt, idleLimit});
        ADD_FAILURE() << "a stalled answer was accepted";
    } catch (const URLError& e) {
        EXPECT_EQ(e.code(), 28) << e.description(); // libcurl's timeout
    }
}

// Bodies over the session's limit end the transfer, whether the length is announced or streamed.
// Answers "/announced" with a body of "size" bytes and a length header, "/streamed" with the same in
// chunks of unannounced length; "status" sets the status (200 when not given).
class SizedAnswerServer {
public:
    SizedAnswerServer() {
        // size must be given; status defaults to 200 when absent.
        auto sizeOf = [](const httplib::Request& req) { return std::stoul(req.get_param_value("size")); };
        auto statusOf = [](const httplib::Request& req) {
            return req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
        };
        server_.Get("/announced", [=](const httplib::Request& req, httplib::Response& res) {
            res.status = statusOf(req);
            res.set_content(std::string(sizeOf(req), 'x'), "text/plain");
        });
        server_.Get("/streamed", [=](const httplib::Request& req, httplib::Response& res) {
            res.status = statusOf(req);
            const size_t size = sizeOf(req);
            res.set_chunked_content_provider("text/plain", [size](size_t offset, httplib::DataSink& sink) {
                if (offset >= size) {
                    sink.done();
                    return true;
                }
                // Sends chunks of up to 4096 bytes; the last one holds whatever is left.
                std::string chunk(std::min<size_t>(4096, size - offset), 'x');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        // Answers with the request's method and the body it received.
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + " " + req.body, "application/octet-stream");
        };
        server_.Post("/echo", echo);
        server_.Put("/echo", echo);
        // Binds to a free loopback port, then waits until the server runs, so requests can be sent
        // as soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopping the server lets the jthread member's join return.
    ~SizedAnswerServer() { server_.stop(); }

    std::string url(const char* path, size_t size) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path + "?size=" + std::to_string(size);
    }
    std::string echoURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/echo"; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::jthread thread_;
};

TEST(URLSessionHTTPClientTest, RefusesBodiesOverTheLimit) {
    constexpr size_t limit = 64 * 1024;
    SizedAnswerServer server;

    URLSession session;
    session.maximumBodyBytes = limit;
    URLSessionHTTPClient client(session);
    for (const char* path : {"/announced", "/streamed"}) {
        // A body exactly at the limit arrives whole; one byte over, or four times over, fails with
        // dataLengthExceedsMaximum.
        for (size_t size : {limit, limit + 1, 4 * limit}) {
            SCOPED_TRACE(std::string(path) + " " + std::to_string(size));
            try {
                HTTPResult result = client.send(HTTPRequest{server.url(path, size), "GET", {}, std::nullopt, 10});
                EXPECT_LE(size, limit);
                EXPECT_EQ(result.body.size(), size);
            } catch (const URLError& e) {
                EXPECT_GT(size, limit);
                EXPECT_EQ(e.code(), URLError::dataLengthExceedsMaximum);
                EXPECT_EQ(e.description(), "response body exceeds the limit of 65536 bytes");
            }
        }
    }
    // The default session limit is 64 MiB.
    EXPECT_EQ(URLSession().maximumBodyBytes, 64u * 1024 * 1024);
}

// A request may set a lower limit than the session's. An error answer over it keeps its status and
// its head, and says how long it was; only a success answer that is too long fails.
TEST(URLSessionHTTPClientTest, TheRequestsLimitEndsTheTransferAndAnErrorAnswerKeepsItsHead) {
    constexpr size_t limit = 16 * 1024;
    SizedAnswerServer server;

    URLSessionHTTPClient client;
    for (const char* path : {"/announced", "/streamed"}) {
        for (int status : {200, 404, 500}) {
            // A 200 over the limit throws; a 404 or 500 over it returns the first limit bytes, its
            // status and wholeBodyBytes.
            for (size_t size : {limit, limit + 1, 64 * limit}) {
                SCOPED_TRACE(std::string(path) + " " + std::to_string(status) + " " + std::to_string(size));
                HTTPRequest request{server.url(path, size) + "&status=" + std::to_string(status), "GET", {},
                                    std::nullopt, 10};
                request.maximumBodyBytes = limit;
                try {
                    HTTPResult result = client.send(request);
                    EXPECT_EQ(result.response.statusCode, status);
                    EXPECT_EQ(result.body, std::string(std::min(size, limit), 'x'));
                    if (size <= limit) {
                        EXPECT_EQ(result.wholeBodyBytes, std::nullopt);
                    } else {
                        EXPECT_NE(status, 200);
                        ASSERT_TRUE(result.wholeBodyBytes);
                        // Only the announced answer can report the exact full size; for the
                        // streamed one, the test checks only that it went past the limit.
                        if (std::string(path) == "/announced") {
                            EXPECT_EQ(*result.wholeBodyBytes, size);
                        }
                        EXPECT_GT(*result.wholeBodyBytes, limit);
                    }
                } catch (const URLError& e) {
                    EXPECT_EQ(status, 200);
                    EXPECT_GT(size, limit);
                    EXPECT_EQ(e.code(), URLError::dataLengthExceedsMaximum);
                    EXPECT_EQ(e.description(), "response body exceeds the limit of 16384 bytes");
                }
            }
        }
    }
}

// A success answer's body goes to the request's file as it arrives, so only the request's own limit
// bounds it, not the session's in memory; any other answer still comes in memory.
TEST(URLSessionHTTPClientTest, ASuccessBodyGoesToTheRequestsFileUpToTheRequestsLimit) {
    constexpr size_t inMemory = 16 * 1024;
    constexpr size_t limit = 256 * 1024;
    SizedAnswerServer server;
    test::TempDir folder;
    URLSession session;
    session.maximumBodyBytes = inMemory;
    URLSessionHTTPClient client(session);
    struct Case {
        int status;
        size_t size;
        size_t inFile;  // the bytes the file holds afterwards
        size_t inBody;
        bool refused;
    };
    for (const char* path : {"/announced", "/streamed"}) {
        // Four times the in-memory limit goes to the file; exactly the request's limit still fits;
        // one byte more is refused; a 500 comes in memory and leaves the file empty.
        for (const Case& c :
             {Case{200, 4 * inMemory, 4 * inMemory, 0, false}, Case{200, limit, limit, 0, false},
              Case{200, limit + 1, 0, 0, true}, Case{500, 1024, 0, 1024, false}}) {
            SCOPED_TRACE(std::string(path) + " " + std::to_string(c.status) + " " + std::to_string(c.size));
            // A new file for each case, made in the folder that is checked empty at the end.
            TemporaryFile file(folder.path());
            HTTPRequest request;
            request.url = server.url(path, c.size) + "&status=" + std::to_string(c.status);
            request.timeoutSeconds = 10;
            request.maximumBodyBytes = limit;
            request.bodyFile = file.descriptor();
            try {
                const HTTPResult result = client.send(request);
                EXPECT_FALSE(c.refused);
                EXPECT_EQ(result.response.statusCode, c.status);
                EXPECT_EQ(result.body, std::string(c.inBody, 'x'));
            } catch (const URLError& e) {
                EXPECT_TRUE(c.refused);
                EXPECT_EQ(e.code(), URLError::dataLengthExceedsMaximum);
                EXPECT_EQ(e.description(), "response body exceeds the limit of 262144 bytes");
            }
            if (!c.refused) {
                ASSERT_EQ(file.size(), c.inFile);
                std::string written(c.inFile, '\0');
                EXPECT_EQ(file.read(0, written.data(), written.size()), c.inFile);
                EXPECT_EQ(written, std::string(c.inFile, 'x'));
            }
        }
    }
    // The file is never seen in its folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// A request body read from its file arrives whole and unchanged, far past any one read of it, for
// each method that carries one; the same file sent again (as a retry sends it) is read from its
// start again.
TEST(URLSessionHTTPClientTest, ARequestBodyFromAFileArrivesWholeAndUnchanged) {
    SizedAnswerServer server;
    test::TempDir folder;
    URLSessionHTTPClient client;
    struct Case {
        const char* method;
        size_t size;
    };
    for (const Case& c : {Case{"POST", 0}, Case{"POST", 1}, Case{"POST", 3 * 1024 * 1024 + 7},
                          Case{"PUT", 200 * 1024}}) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.size));
        std::string bytes(c.size, '\0');
        // The bytes vary with position, so a piece lost, repeated or out of order would show in
        // the comparison.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
        TemporaryFile file(folder.path());
        file.append(bytes);
        HTTPRequest request;
        request.url = server.echoURL();
        request.method = c.method;
        request.timeoutSeconds = 10;
        request.requestBodyFile = file.descriptor();
        // The same descriptor is sent twice; the second send must read the file from its start
        // again.
        for (int round = 0; round < 2; ++round) {
            const HTTPResult result = client.send(request);
            EXPECT_EQ(result.response.statusCode, 200);
            // The echo handler answers with the method, a space, then the body it received.
            EXPECT_TRUE(result.body == std::string(c.method) + " " + bytes)
                << result.body.size() << " bytes came back";
        }
    }
}

} // namespace
} // namespace qh
