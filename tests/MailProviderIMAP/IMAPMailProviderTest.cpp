// The provider's state machine, cursors, batching and recovery, over a fake client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "Common/TempDir.h"
#include "Core/DurableFile.h"
#include "Core/Json.h"
#include "Core/Text.h"
#include "FakeIMAPClient.h"
#include "MailProviderIMAP/IMAPMailProvider.h"
#include "MailProviderIMAP/IMAPProviderError.h"

namespace qh::test {
namespace {

using Calls = std::vector<std::string>;

// The calls the fake records when the provider opens a session, in the order the tests expect
// them: connect, login, the special-use listing, the full listing and the SELECT of INBOX. A test
// whose first operation finds no open connection expects these in front of its own calls.
const Calls connectCalls = {"connect", "login alice", "listSpecialUseMailboxes", "listMailboxes *", "select INBOX"};

// Puts the session's calls in front of rest, for the expectation of a provider's first operation.
// For example, withConnect({"fetch 12,13"}) gives seven entries, the five of connectCalls first.
Calls withConnect(const Calls& rest) {
    Calls all = connectCalls;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// Builds a summary whose sequence number equals its UID and whose sender and recipient are fixed,
// so that searches and rules tell summaries apart only by subject and date. The date stays empty
// unless given; the listInbox ordering test sets it.
MessageSummary summary(UID uid, std::string subject = "s", std::optional<Date> date = std::nullopt) {
    MessageSummary s;
    s.uid = uid;
    s.sequenceNumber = uid;
    s.subject = std::move(subject);
    s.sender = "Shop <news@deals.example>";
    s.recipients = {"me@home.example"};
    s.date = date;
    return s;
}

// The UID set as it goes on the wire: runs of neighbours as ranges.
std::string compactText(const UIDSet& uids) {
    std::string out;
    // Walks the ordered set once, extending last while the next element is last + 1, and writes
    // each run as first:last or as a lone UID. For example, {3,4,5,9} becomes "3:5,9". Tests
    // compare its length with 7000 to check that a batch fits a command line.
    for (auto it = uids.begin(); it != uids.end();) {
        UID first = *it, last = first;
        for (++it; it != uids.end() && *it == last + 1; ++it) last = *it;
        out += (out.empty() ? "" : ",") + std::to_string(first) + (last != first ? ":" + std::to_string(last) : "");
    }
    return out;
}

// Wraps each string as an IMAP MessageID without parsing it, so tests can hand the provider ids
// such as "x", "-1" or "" that no UID can be read from.
std::vector<MessageID> ids(std::initializer_list<const char*> values) {
    std::vector<MessageID> out;
    for (auto v : values) out.push_back(MessageID{ProviderKind::imap, v});
    return out;
}

// Each test gets a fresh fake and a provider with a random account id. The four-argument
// constructor leaves the later parameters at their defaults; tests that need a journal rebuild
// provider themselves.
class IMAPMailProviderTest : public testing::Test {
protected:
    IMAPMailProviderTest() {
        account.id = UUID::random();
        account.provider = ProviderKind::imap;
        provider = std::make_unique<IMAPMailProvider>(account, IMAPCredentials{"h", 993, "alice", "s3cret"}, client);
    }
    // Sets INBOX's message count and UIDNEXT in the fake's status map. The count decides
    // listInbox's page range and UIDNEXT decides the baseline; for example, setInbox(10, 501)
    // gives a baseline UID of 500.
    void setInbox(uint32_t count, UID uidNext) {
        client->status["INBOX"].messageCount = count;
        client->status["INBOX"].uidNext = uidNext;
    }
    // A rule of one clause, combined with any, that sends mail to spam and belongs to accountID.
    // Passing another account's id gives a rule the provider's search must ignore.
    Rule rule(RuleClause clause, UUID accountID) {
        return Rule::make(UUID::random(), accountID, Combinator::any, {std::move(clause)}, Date::now(), std::nullopt,
                          RuleDestination::spam(), 0);
    }

    Account account;
    std::shared_ptr<FakeIMAPClient> client = std::make_shared<FakeIMAPClient>();
    std::unique_ptr<IMAPMailProvider> provider;
};

// UIDNEXT 501 means no UID above 500 exists yet, so the first poll hands out nothing and sets its
// cursor at 500. The second poll, given the bare "500", asks only for UIDs from 501 on.
TEST_F(IMAPMailProviderTest, BaselineIsOneBelowUIDNextAndNewMailComesNext) {
    setInbox(10, 501);
    auto baseline = provider->fetchNewMessages(std::nullopt);
    // UIDVALIDITY, the highest UID and the newest arrival (here: the baseline's moment).
    EXPECT_TRUE(baseline.newCursor.raw.starts_with("7:500:")) << baseline.newCursor.raw;
    EXPECT_TRUE(baseline.messages.empty());

    setInbox(13, 506);
    client->summaries = {summary(505), summary(503), summary(504)};
    client->calls.clear();
    auto batch = provider->fetchNewMessages(SyncCursor{"500"});
    EXPECT_EQ(client->calls, (Calls{"noop", "fetchNew 501"}));
    ASSERT_EQ(batch.messages.size(), 3u);
    EXPECT_EQ(batch.messages[0].id.value, "505");  // the client's order, not sorted
    EXPECT_EQ(batch.messages[1].id.value, "503");
    // The cursor moves to the highest UID fetched, 505, not to the last one in the list, 504. It
    // gains INBOX's UIDVALIDITY prefix even though the cursor passed in had none.
    EXPECT_EQ(batch.newCursor.raw, "7:505");  // a bare cursor is read in INBOX's generation
}

// A server whose SELECT reports no UIDNEXT (the client then reads 0) is asked for its highest UID,
// so that the mail already in INBOX never passes for new at the next poll.
TEST_F(IMAPMailProviderTest, BaselineWithoutUIDNextComesFromTheHighestUIDPresent) {
    // Each case gives INBOX's count and UIDNEXT, what highestUID answers, the UID the baseline
    // must hold, and whether highestUID may be asked at all.
    struct Case {
        const char* name;
        uint32_t count;
        UID uidNext;
        std::optional<UID> highest;
        std::string cursorUID;
        bool asksHighest;
    };
    // With UIDNEXT 0 and 1000 messages, the baseline comes from highestUID: 1042. An empty box
    // with UIDNEXT 0 needs no question and stays at 0. With UIDNEXT 1101 the baseline is 1100, and
    // the 1042 that highestUID would give is never asked for.
    for (const Case& c : {Case{"no UIDNEXT", 1000, 0, 1042, "1042", true},
                          Case{"UIDNEXT 0 on an empty box", 0, 0, std::nullopt, "0", false},
                          Case{"UIDNEXT present", 1000, 1101, 1042, "1100", false}}) {
        SCOPED_TRACE(c.name);
        // A new fake and a new provider for each case, so each baseline is taken on a first
        // connection and the count of highestUID calls starts from zero.
        client = std::make_shared<FakeIMAPClient>();
        provider =
            std::make_unique<IMAPMailProvider>(account, IMAPCredentials{"h", 993, "alice", "s3cret"}, client);
        setInbox(c.count, c.uidNext);
        client->highest = c.highest;
        const auto baseline = provider->fetchNewMessages(std::nullopt);
        EXPECT_TRUE(baseline.newCursor.raw.starts_with("7:" + c.cursorUID + ":")) << baseline.newCursor.raw;
        EXPECT_EQ(std::count(client->calls.begin(), client->calls.end(), "highestUID"),
                  c.asksHighest ? 1 : 0);

        // The next poll asks only for what lies above the baseline.
        client->calls.clear();
        provider->fetchNewMessages(baseline.newCursor);
        // The next fetch starts one above the baseline: 1043 after 1042, 1101 after 1100, and 1
        // after the empty box's 0.
        EXPECT_EQ(client->calls.back(), "fetchNew " + std::to_string(std::stoul(c.cursorUID) + 1));
    }
}

// A destination whose SELECT gives no UIDNEXT is searched for a cut move's copies up to its highest
// UID, not up to the last UID there could be.
TEST_F(IMAPMailProviderTest, SettlingInADestinationWithoutUIDNextEndsAtItsHighestUID) {
    // The journal is passed in so that an open move can be placed in it before the provider's
    // first poll. The 50 is given only to reach the journal parameter.
    auto journal = std::make_shared<InMemoryMoveJournal>();
    provider = std::make_unique<IMAPMailProvider>(account, IMAPCredentials{"h", 993, "alice", "pw"}, client, 50,
                                                  journal);
    setInbox(10, 11);
    // Junk gets a status of its own for SELECT to return. client->highest, 25000, is the highest
    // UID the search for copies may reach.
    client->status["Junk"] = SelectionStatus{5, 0, 0, 11, 0, false, {}, {}};
    client->highest = 25000;
    // An open move out of INBOX generation 7 into Junk, not towards INBOX, holding UID 3 and its
    // Message-ID. Its copies are what the poll then looks for in Junk.
    PendingMove open{UUID::random(), 7, "Junk", false, {}};
    open.messages.emplace_back(3, "<a@example.com>");
    journal->beginMove(account.id, open);
    provider->fetchNewMessages(SyncCursor{"7:0"});
    std::vector<std::string> ranges;
    for (const auto& call : client->calls)
        if (call.starts_with("fetchRange")) ranges.push_back(call);
    // The search for copies walks Junk in windows of 10000 UIDs and stops at the highest UID,
    // 25000. So the last window is 20001:25000 instead of running on to the largest UID there
    // could be.
    EXPECT_EQ(ranges, (std::vector<std::string>{"fetchRange 1:10000", "fetchRange 10001:20000",
                                                "fetchRange 20001:25000"}));
}

// None of these reads as a 32-bit UID: the empty string, letters, a leading blank, and 4294967296,
// one past the largest. Each counts as no usable cursor, so the fetch starts at 1; with nothing
// fetched, the cursor stays at "7:0".
TEST_F(IMAPMailProviderTest, CursorsThatDoNotReadAsUIDsFetchFromTheStart) {
    setInbox(0, 40);
    for (const char* raw : {"", "abc", " 5", "4294967296"}) {
        client->calls.clear();
        auto batch = provider->fetchNewMessages(SyncCursor{raw});
        EXPECT_EQ(client->calls.back(), "fetchNew 1") << raw;
        EXPECT_EQ(batch.newCursor.raw, "7:0");
        EXPECT_TRUE(batch.messages.empty());
    }
}

// With UIDNEXT 4, every UID the box holds is below 4. A cursor of 4 or more, even the largest UID,
// gets a fresh baseline of 3 and no fetch from 5. The cursor 3, below UIDNEXT, still fetches UID
// 4.
TEST_F(IMAPMailProviderTest, CursorAtOrAboveUIDNextTakesANewBaseline) {
    // After a UIDVALIDITY change the old cursor can lie beyond every UID the mailbox will give.
    setInbox(3, 4);
    for (const char* raw : {"4", "9000", "4294967295"}) {
        client->calls.clear();
        auto batch = provider->fetchNewMessages(SyncCursor{raw});
        EXPECT_TRUE(batch.newCursor.raw.starts_with("7:3:")) << raw;
        EXPECT_TRUE(batch.messages.empty());
        EXPECT_EQ(std::count(client->calls.begin(), client->calls.end(), "fetchNew 5"), 0);
    }
    client->summaries = {summary(4)};
    EXPECT_EQ(provider->fetchNewMessages(SyncCursor{"3"}).messages.size(), 1u);
}

// listFolders opens the session first, so each listInbox below starts with a NOOP. The page is the
// last 50 messages, ending at the count: 120 gives 71:120, while 30 and 50 give the whole box. The
// three summaries come back sorted by date, newest first.
TEST_F(IMAPMailProviderTest, ListInboxFetchesTheLastPageNewestFirst) {
    struct Case {
        uint32_t count;
        std::string range;
    };
    provider->listFolders();
    for (const Case& c : {Case{120, "71:120"}, Case{30, "1:30"}, Case{50, "1:50"}}) {
        setInbox(c.count, c.count + 1);
        client->summaries = {summary(1, "old", Date::fromUnix(100)), summary(2, "new", Date::fromUnix(300)),
                             summary(3, "mid", Date::fromUnix(200))};
        client->calls.clear();
        auto messages = provider->listInbox();
        EXPECT_EQ(client->calls, (Calls{"noop", "fetchRecent " + c.range}));
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0].subject, "new");
        EXPECT_EQ(messages[2].subject, "old");
    }
    // An empty INBOX needs no fetch: a count of 0 ends the call with an empty list after the NOOP.
    setInbox(0, 1);
    client->calls.clear();
    EXPECT_TRUE(provider->listInbox().empty());
    EXPECT_EQ(client->calls, (Calls{"noop"}));
}

// The cases run in order on one provider, and each expectation depends on the selection the
// earlier cases left. After the third case sets 118 messages, every later page is 69:118.
TEST_F(IMAPMailProviderTest, ListInboxAsksTheSelectedInboxWithNoopAndSelectsOnlyWhenNeeded) {
    setInbox(120, 121);
    client->summaries = {summary(120)};
    const auto load = [&] {
        client->calls.clear();
        provider->listInbox();
        return client->calls;
    };
    struct Case {
        std::string label;
        std::function<void()> before;
        Calls calls;
    };
    const std::vector<Case> cases = {
        // The connection's own SELECT serves the first load.
        {"first load", [] {}, withConnect({"fetchRecent 71:120"})},
        {"second load", [] {}, {"noop", "fetchRecent 71:120"}},
        // Another client expunged three messages and delivered one: the NOOP's count holds.
        {"expunged and delivered elsewhere", [&] { setInbox(118, 122); }, {"noop", "fetchRecent 69:118"}},
        {"after another selection",
         [&] {
             // Moves UID 120 to Junk and restores it, with the summaries set so the restore's
             // fetch in Junk finds the copy, UID 100. The summaries then go back to 120 for the
             // page that follows.
             provider->moveToSpam(ids({"120"}));
             client->summaries = {summary(100)};
             provider->restoreFromSpam(MessageID{ProviderKind::imap, "120"});
             client->summaries = {summary(120)};
             // The restore ends by selecting INBOX: the page needs no SELECT of its own.
         },
         {"noop", "fetchRecent 69:118"}},
        {"a failed restore left the selection unknown",
         [&] {
             provider->moveToSpam(ids({"119"}));
             // Both queued entries refuse the SELECTs the restore makes, so it fails and ends with
             // INBOX not selected. The next page must therefore select INBOX before fetching.
             const auto refused = std::make_exception_ptr(IMAPLibraryError("select", "NO"));
             client->failures["select"] = {refused, refused};
             EXPECT_THROW(provider->restoreFromSpam(MessageID{ProviderKind::imap, "119"}), IMAPLibraryError);
         },
         {"select INBOX", "fetchRecent 69:118"}},
        {"UIDVALIDITY announced as changed",
         [&] { client->status["INBOX"].uidValidity = 8; },
         {"noop", "select INBOX", "fetchRecent 69:118"}},
        {"session lost on the NOOP", [&] { client->failNext("noop", IMAPLibraryError("noop", "broken pipe")); },
         {"noop", "disconnect", "connect", "login alice", "listSpecialUseMailboxes", "listMailboxes *", "select INBOX",
          "fetchRecent 69:118"}},
        {"a client without NOOP", [&] { client->answersNoop = false; }, {"select INBOX", "fetchRecent 69:118"}},
    };
    // c.before() runs before load() clears the calls, so whatever the preparation sends is left
    // out of each expectation.
    for (const auto& c : cases) {
        c.before();
        EXPECT_EQ(load(), c.calls) << c.label;
    }
}

TEST_F(IMAPMailProviderTest, MovesDropUnreadableIDsAndGoInFewBatches) {
    // "x" is dropped before anything is sent; 12 and 13 go together in one fetch and one MOVE to
    // Junk.
    provider->moveToSpam(ids({"12", "x", "13"}));
    // Never fetched: what finds them again after a lost answer is asked first.
    EXPECT_EQ(client->calls, withConnect({"fetch 12,13", "move 12,13 -> Junk"}));

    client->calls.clear();
    // When no id reads as a UID, the provider sends nothing at all, not even a NOOP or a SELECT.
    provider->moveToSpam(ids({"x", "-1", ""}));
    EXPECT_TRUE(client->calls.empty());

    // As few MOVE commands as fit in a command line of the UID set: a run of neighbours is one
    // range, scattered UIDs are cut into batches, in list order.
    struct Case {
        // first is the lowest UID, step the gap between neighbours in list order, count how many
        // UIDs there are, and batchSizes the MOVE batches the fake must receive.
        UID first, step, count;
        std::vector<size_t> batchSizes;
    };
    // 5000 neighbours compact to "1:5000", one batch. UIDs from 100000 in steps of 4 have six
    // digits each, so 1000 of them take 6000 digits and 999 commas, 6999 characters, and a 1001st
    // would pass 7000. 7, 9 and 11 fit in one batch.
    for (const Case& c : {Case{1, 1, 5000, {5000}}, Case{1, 1, 120, {120}}, Case{100000, 4, 3000, {1000, 1000, 1000}}, Case{7, 2, 3, {3}}}) {
        std::vector<MessageID> many;
        for (UID i = 0; i < c.count; ++i) many.push_back(MessageID{ProviderKind::imap, std::to_string(c.first + i * c.step)});
        client->moved.clear();
        client->calls.clear();
        provider->moveToFolder(many, "Receipts");
        // INBOX is selected already: no SELECT at all, and never one per batch.
        EXPECT_EQ(std::count(client->calls.begin(), client->calls.end(), "select INBOX"), 0);
        std::vector<size_t> sizes;
        for (const auto& batch : client->moved) sizes.push_back(batch.size());
        EXPECT_EQ(sizes, c.batchSizes);
        // The first batch starts at the first UID given, so the batches follow the list's order.
        EXPECT_EQ(*client->moved.front().begin(), c.first);
        for (const auto& batch : client->moved) EXPECT_LE(compactText(batch).size(), 7000u);
    }
}

// Every UID set taken from a search goes out in batches that fit a command line: a rule that
// catches thousands of scattered messages is fetched, and a move of them all settled, whole.
TEST_F(IMAPMailProviderTest, UIDSetsFromASearchAreFetchedInBatchesThatFitACommandLine) {
    // The same 3000 scattered UIDs as in the move test. No two are neighbours, so none merge into
    // a range, and 1000 per batch is the most that fits.
    std::vector<UID> scattered;
    for (UID i = 0; i < 3000; ++i) scattered.push_back(100000 + i * 4);
    auto journal = std::make_shared<InMemoryMoveJournal>();
    struct Case {
        std::string label;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"search",
         [&] {
             // Each UID the search returns is fetched so the rule engine can judge it.
             client->searchHits = scattered;
             provider->searchInbox(rule(RuleClause::subjectContains("s"), account.id));
         }},
        {"a move whose answer never came",
         [&] {
             // An open move naming all 3000 UIDs with empty Message-IDs. Polling with the "7:0"
             // cursor makes the provider look them up.
             PendingMove open{UUID::random(), 7, "Junk", false, {}};
             for (UID uid : scattered) open.messages.emplace_back(uid, "");
             journal->beginMove(account.id, open);
             provider->fetchNewMessages(SyncCursor{"7:0"});
         }},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh client and provider, but both share the one journal; only the
        // second case begins a move in it.
        client = std::make_shared<FakeIMAPClient>();
        provider = std::make_unique<IMAPMailProvider>(account, IMAPCredentials{"h", 993, "alice", "pw"}, client, 50,
                                                      journal);
        setInbox(20000, 120000);
        c.run();
        std::vector<UID> fetched;
        for (const auto& call : client->calls) {
            // The space after "fetch" keeps out "fetchRange" and "fetchNew". Because no two UIDs
            // here are neighbours, each comma-separated item is a single UID that stoul reads
            // whole.
            if (!call.starts_with("fetch ")) continue;
            UIDSet batch;
            std::istringstream list(call.substr(6));
            for (std::string uid; std::getline(list, uid, ',');) batch.insert(std::stoul(uid));
            EXPECT_LE(compactText(batch).size(), 7000u) << c.label;
            fetched.insert(fetched.end(), batch.begin(), batch.end());
        }
        // Taken together, the batches hold each UID once, in the order the search gave them.
        EXPECT_EQ(fetched, scattered) << c.label;
    }
}

// The 3000 UIDs 10, 20, … 30000 need several batches. The second MOVE fails with a NO for quota,
// and the call ends with that error.
TEST_F(IMAPMailProviderTest, AFailedBatchStopsTheMoveAndLeavesEarlierBatchesMoved) {
    std::vector<MessageID> many;
    for (int i = 1; i <= 3000; ++i) many.push_back(MessageID{ProviderKind::imap, std::to_string(i * 10)});
    provider->listFolders();
    client->failures["move"].push_back(nullptr);  // the first batch passes
    client->failNext("move", IMAPLibraryError("uid move", "NO", "", "quota"));
    EXPECT_THROW(provider->moveToFolder(many, "F"), IMAPLibraryError);
    // Only the first batch reached the fake, and it held fewer than 3000 UIDs. So the move was
    // split, and it stopped at the batch that failed.
    ASSERT_EQ(client->moved.size(), 1u);
    EXPECT_LT(client->moved[0].size(), 3000u);
}

TEST_F(IMAPMailProviderTest, RestoreMovesBackExactlyTheRecordedMessage) {
    provider->moveToSpam(ids({"41", "42"}));  // COPYUID: 41 -> 100, 42 -> 101
    // A fetch in Junk returns UID 101, so the restore finds the copy the move's COPYUID named for
    // 42.
    client->summaries = {summary(101)};
    client->calls.clear();
    provider->restoreFromSpam(MessageID{ProviderKind::imap, "42"});
    // Without a Message-ID, what the move keeps of the message is asked before it goes.
    EXPECT_EQ(client->calls, (Calls{"select Junk", "fetch 101", "fetch 101", "move 101 -> INBOX", "select INBOX"}));
    // Restored once: a second restore sends nothing.
    client->calls.clear();
    // The second restore finds the message recorded as restored and sends no call, not even a
    // SELECT.
    provider->restoreFromSpam(MessageID{ProviderKind::imap, "42"});
    EXPECT_EQ(client->calls, Calls{});
}

// "Not found" is said only after the folder was looked at; without a record that tells what to
// look for, the restore fails with its own reason.
TEST_F(IMAPMailProviderTest, RestoreLooksForTheMessageAndSaysNotFoundOnlyAfterLooking) {
    // The two failures differ: noRecord comes when no journal record says where to look, notFound
    // only after the folder was selected and fetched or searched.
    const std::string noRecord = "unexpectedResponse(\"Cannot look for message 42 in Projects: no record of its move\")";
    const std::string notFound = "unexpectedResponse(\"Message 42 not found in Projects\")";
    struct Case {
        std::string label;
        bool headerKnown;  // the message was listed (its Message-ID seen) before it was moved
        std::function<void()> arrange;
        std::string folder;
        std::string failure;  // empty: restored
        Calls calls;          // after connecting
    };
    // Every case except the "never moved" ones moves 42 to Projects first. "server gave no
    // COPYUID" sets destinationValidity to 0, so the move leaves no record. "Elsewhere" asks in a
    // folder the message never went to. Once a folder's UIDVALIDITY has changed, it can only be
    // searched by the Message-ID that headerKnown keeps.
    const std::vector<Case> cases = {
        {"never moved", false, [] {}, "Projects", noRecord, {}},
        {"never moved, header known", true, [] {}, "Projects", noRecord, {}},
        {"server gave no COPYUID", true, [] {}, "Projects", noRecord, {}},
        {"moved to another folder", true, [] {}, "Elsewhere",
         "unexpectedResponse(\"Cannot look for message 42 in Elsewhere: no record of its move\")", {}},
        {"folder recreated, no header recorded", false, [&] { client->status["Projects"].uidValidity = 99; },
         "Projects",
         "unexpectedResponse(\"Cannot look for message 42 in Projects: its UIDVALIDITY changed and no Message-ID was "
         "recorded\")",
         {"select Projects", "select INBOX"}},
        {"message gone from the folder", false, [&] { client->summaries = {}; }, "Projects", notFound,
         {"select Projects", "fetch 100", "select INBOX"}},
        {"folder recreated, message gone", true,
         [&] {
             client->status["Projects"].uidValidity = 99;
             client->searchHits = {};
         },
         "Projects", notFound, {"select Projects", "searchMessageID <m42@x>", "select INBOX"}},
        {"folder recreated, found by its Message-ID", true,
         [&] {
             client->status["Projects"].uidValidity = 99;
             client->searchHits = {7};
         },
         "Projects", "", {"select Projects", "searchMessageID <m42@x>", "move 7 -> INBOX", "select INBOX"}},
        {"recorded message there", true, [] {}, "Projects", "",
         {"select Projects", "fetch 100", "move 100 -> INBOX", "select INBOX"}},
    };
    for (const auto& c : cases) {
        client = std::make_shared<FakeIMAPClient>();
        provider = std::make_unique<IMAPMailProvider>(account, IMAPCredentials{"h", 993, "alice", "pw"}, client);
        // With an INBOX count of 42, listInbox's page covers UID 42, so the provider sees the
        // summary before the move, and its Message-ID when headerKnown is set.
        client->summaries = {summary(42)};
        client->summaries[0].messageID = "<m42@x>";
        if (!c.headerKnown) client->summaries[0].messageID.reset();
        client->status["INBOX"].messageCount = 42;
        provider->listInbox();
        // From here on, fetches in Projects return the message as UID 100, the UID the tests
        // expect the move to give it there.
        client->summaries[0].uid = 100;  // as the folder holds it after the move
        if (c.label == "server gave no COPYUID") client->destinationValidity = 0;
        // The label decides which cases move first: any label containing "never moved" skips the
        // move.
        if (c.label.find("never moved") == std::string::npos) provider->moveToFolder(ids({"42"}), "Projects");
        c.arrange();
        client->moved.clear();
        client->calls.clear();
        try {
            provider->restoreFromFolder(MessageID{ProviderKind::imap, "42"}, c.folder);
            EXPECT_EQ(c.failure, "") << c.label << ": restored";
        } catch (const IMAPProviderError& e) {
            EXPECT_EQ(e.description(), c.failure) << c.label;
        }
        // A MOVE reaches the fake exactly when the restore succeeds, and never when it fails.
        EXPECT_EQ(client->moved.empty(), !c.failure.empty()) << c.label;
        EXPECT_EQ(client->calls, c.calls) << c.label;
    }
}

// Writes through one journal, closes it at the end of the scope, appends by hand an older line and
// a line cut off partway, then reopens the file and reads everything back.
TEST(FileMoveJournalTest, SurvivesAReopenAndSkipsBrokenLines) {
    const auto path = std::filesystem::temp_directory_path() / ("qh-journal-" + UUID::random().uuidString());
    const auto account = UUID::random();
    // The fields come in the order the journal's lines name them: INBOX UIDVALIDITY and UID,
    // destination mailbox, its UIDVALIDITY and UID, then the Message-ID, which is empty for b.
    const MovedMessage a{7, 42, "Junk", 11, 100, "<m42@x>"};
    const MovedMessage b{7, 43, "Büro", 12, 5, ""};
    // An open move from INBOX generation 7 into Junk, not towards INBOX, of UIDs 44 and 45, with
    // the destination's UIDVALIDITY 11 and UIDNEXT 101. UID 45 also carries an arrival time, a
    // size and an envelope.
    PendingMove open{UUID::random(), 7, "Junk", false, {{44, "<m44@x>"}, {45, ""}}, 11, 101};
    open.arrivals[45] = {1797000000, 2048};
    open.envelopes[45] = "0123456789abcdef";
    // A restore: towards INBOX, from Junk's generation 11, carrying the origin the message had in
    // INBOX, UIDVALIDITY 7 and UID 42.
    PendingMove restore{UUID::random(), 11, "INBOX", true, {{100, ""}}, 7, 60};
    restore.arrivals[100] = {1797000001, 512};
    restore.source = "Junk";
    restore.originUIDValidity = 7;
    restore.originUID = 42;
    const PendingMove done{UUID::random(), 7, "Junk", false, {{46, "<m46@x>"}}};
    // Copied anew after its first copy went.
    PendingMove again{UUID::random(), 7, "Junk", false, {{48, "<m48@x>"}}, 11, 140};
    again.again = true;
    // As lines were written before the destination's UIDNEXT was kept: read with it unknown.
    const PendingMove older{UUID::random(), 7, "Junk", false, {{47, "<m47@x>"}}};
    {
        FileMoveJournal journal(path.string());
        journal.record(account, {a, b});
        // Forgetting 43 removes b, so the reopened journal finds no record under 7:43.
        journal.forget(account, 7, 43);
        journal.beginMove(account, open);
        journal.recordUnmarked(account, open.id, {3, 9});
        journal.beginMove(account, restore);
        // done is begun and then ended, so it is no longer pending after the reopen.
        journal.beginMove(account, done);
        journal.endMove(account, done.id);
        // Two restored copies: 50, known by its Message-ID, and 51, with its origin 7:43.
        journal.recordRestored(account, {RestoredMessage{7, 50, "<back@x>"}, RestoredMessage{7, 51, "", 7, 43}});
        journal.beginMove(account, again);
        // A restore's copy made again after the first went; restores let finish, one of them marked.
        journal.recordRestored(account, {RestoredMessage{7, 58, "", 7, 43}});
        // 43 is marked twice and 49 once. After 49 is forgotten, settledRestores lists 43 only
        // once.
        for (UID origin : {43u, 49u, 43u}) journal.recordSettledRestore(account, origin);
        journal.forgetSettledRestores(account, {49});
    }
    // The first appended line has the older shape, with no destination fields. The second is cut
    // off; it is skipped, and the lines around it are still read.
    std::ofstream(path, std::ios::app)
        << "{\"account\":\"" << account.uuidString() << "\",\"begin\":\"" << older.id.uuidString()
        << "\",\"sourceUIDValidity\":7,\"mailbox\":\"Junk\",\"toInbox\":false,"
           "\"messages\":[[47,\"<m47@x>\"]]}\n"
        << "{\"account\": \"cut sh";
    FileMoveJournal reopened(path.string());
    EXPECT_EQ(reopened.find(account, 7, 42), a);
    EXPECT_FALSE(reopened.find(account, 7, 43));
    // After INBOX changed its UIDVALIDITY the record still names the moved message.
    EXPECT_EQ(reopened.find(account, 8, 42), a);
    // The UIDs recorded as unmarked after the begin come back as part of the open move.
    open.unmarked = {3, 9};
    EXPECT_THAT(reopened.pendingMoves(account), ::testing::UnorderedElementsAre(open, restore, older, again));
    // Of the two restored copies from the same origin, the one recorded last, 58, is returned.
    // Under INBOX generation 8 there is none.
    EXPECT_EQ(reopened.restoredCopyOf(account, 7, 7, 43), (RestoredMessage{7, 58, "", 7, 43}));
    EXPECT_FALSE(reopened.restoredCopyOf(account, 8, 7, 43));
    EXPECT_EQ(reopened.settledRestores(account), std::vector<UID>{43});
    EXPECT_TRUE(reopened.settledRestores(UUID::random()).empty());
    EXPECT_TRUE(reopened.wasRestored(account, 7, 50));
    EXPECT_TRUE(reopened.wasRestoredMessageID(account, "<back@x>"));
    EXPECT_FALSE(reopened.wasRestored(account, 8, 50));
    EXPECT_TRUE(reopened.wasRestoredFrom(account, 7, 43));
    // With the generation left unset, the origin UID alone is enough to match.
    EXPECT_TRUE(reopened.wasRestoredFrom(account, std::nullopt, 43));
    EXPECT_FALSE(reopened.wasRestoredFrom(account, 8, 43));
    EXPECT_FALSE(reopened.find(UUID::random(), 7, 42));
    std::filesystem::remove(path);
}

// A number no UID, UIDVALIDITY, date or size can be makes its line unreadable, as a line cut
// short is: it is dropped whole, counted, and the lines around it still count.
TEST(FileMoveJournalTest, NumbersOutOfRangeMakeALineUnreadableAndDroppedLinesAreCounted) {
    // Each damaged line sits after the same well-formed record and open move, so every rewritten
    // file can be compared with one expected text.
    const auto account = UUID::random();
    const auto moveID = UUID::random();
    const std::string head = "{\"account\":\"" + account.uuidString() + "\",";
    const std::string kept = head + "\"inboxUIDValidity\":7,\"inboxUID\":42,\"mailbox\":\"Junk\","
                                    "\"mailboxUIDValidity\":11,\"uid\":100}\n" +
                             head + "\"begin\":\"" + moveID.uuidString() +
                             "\",\"sourceUIDValidity\":7,\"mailbox\":\"Junk\",\"toInbox\":false,"
                             "\"messages\":[[44,\"\"]],\"arrivals\":[[44,1797000000,2048]]}\n";
    enum class Kind { uid32, signed64, unsigned64 };
    // For each kind, numbers that none of its values can be: too large, fractional, negative where
    // the kind is unsigned, one past the maximum, and an integer written as "7.0".
    const std::map<Kind, std::vector<std::string>> outOfRange = {
        {Kind::uid32, {"1e30", "-1.5", "-1", "4294967296", "7.0"}},
        {Kind::signed64, {"1e30", "-1.5", "9223372036854775808", "7.0"}},
        {Kind::unsigned64, {"1e30", "-1.5", "-1", "18446744073709551616", "7.0"}},
    };
    struct Line {
        std::string label;
        Kind kind;
        std::string text;  // "N" stands for the number
    };
    const std::vector<Line> lines = {
        {"record's INBOX UIDVALIDITY", Kind::uid32,
         "\"inboxUIDValidity\":N,\"inboxUID\":43,\"mailbox\":\"Junk\",\"mailboxUIDValidity\":11,\"uid\":101}"},
        {"record's UID", Kind::uid32,
         "\"inboxUIDValidity\":7,\"inboxUID\":43,\"mailbox\":\"Junk\",\"mailboxUIDValidity\":11,\"uid\":N}"},
        {"forget's UID", Kind::uid32, "\"inboxUIDValidity\":7,\"inboxUID\":N,\"forget\":true}"},
        {"move's source UIDVALIDITY", Kind::uid32,
         "\"begin\":\"" + UUID::random().uuidString() +
             "\",\"sourceUIDValidity\":N,\"mailbox\":\"Junk\",\"toInbox\":false,\"messages\":[[45,\"\"]]}"},
        {"move's destination UIDNEXT", Kind::uid32,
         "\"begin\":\"" + UUID::random().uuidString() +
             "\",\"sourceUIDValidity\":7,\"mailbox\":\"Junk\",\"toInbox\":false,\"messages\":[[45,\"\"]],"
             "\"destinationUIDNext\":N}"},
        {"moved message's UID", Kind::uid32,
         "\"begin\":\"" + UUID::random().uuidString() +
             "\",\"sourceUIDValidity\":7,\"mailbox\":\"Junk\",\"toInbox\":false,\"messages\":[[N,\"\"]]}"},
        {"arrival time", Kind::signed64,
         "\"begin\":\"" + UUID::random().uuidString() +
             "\",\"sourceUIDValidity\":7,\"mailbox\":\"Junk\",\"toInbox\":false,\"messages\":[[45,\"\"]],"
             "\"arrivals\":[[45,N,2048]]}"},
        {"size", Kind::unsigned64,
         "\"begin\":\"" + UUID::random().uuidString() +
             "\",\"sourceUIDValidity\":7,\"mailbox\":\"Junk\",\"toInbox\":false,\"messages\":[[45,\"\"]],"
             "\"arrivals\":[[45,1797000000,N]]}"},
        {"unmarked UID", Kind::uid32, "\"unmarked\":\"" + moveID.uuidString() + "\",\"uids\":[N]}"},
        {"restored UID", Kind::uid32, "\"inboxUIDValidity\":7,\"restored\":N,\"messageID\":\"<a@x>\"}"},
    };
    // Opening a journal rewrites its file, so opening one that holds only the kept lines gives the
    // text every damaged file must be rewritten to.
    test::TempDir dir;
    // What the well-formed lines alone leave, as the file is rewritten on opening.
    const auto expectedPath = dir / "expected";
    std::ofstream(expectedPath) << kept;
    FileMoveJournal expected(expectedPath.string());
    EXPECT_EQ(expected.droppedLines(), 0u);
    std::ifstream expectedIn(expectedPath);
    const std::string expectedText((std::istreambuf_iterator<char>(expectedIn)), std::istreambuf_iterator<char>());
    int index = 0;
    for (const auto& line : lines) {
        for (const auto& number : outOfRange.at(line.kind)) {
            SCOPED_TRACE(line.label + " " + number);
            const auto path = dir / ("journal-" + std::to_string(index++));
            std::string text = line.text;
            text.replace(text.find('N'), 1, number);
            // The line itself, and one cut short by a crash after it.
            std::ofstream(path) << kept << head << text << "\n" << head << "\"inboxUID\n";
            FileMoveJournal journal(path.string());
            EXPECT_EQ(journal.droppedLines(), 2u);
            std::ifstream in(path);
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), expectedText);
        }
    }
}

// A message moved, restored and moved again under two INBOX generations has two records for the
// same UID; asked under a third generation, the one written last names where it is now, whatever
// the order of the generations' numbers, also after a reopen of the file.
TEST(FileMoveJournalTest, AcrossGenerationsTheRecordWrittenLastWins) {
    // Both records name INBOX UID 42, under generations 9 and 7, in different folders. Trying both
    // orders shows that the later write wins, not the larger or the smaller generation.
    const auto account = UUID::random();
    const MovedMessage underNine{9, 42, "Junk", 11, 100, ""};
    const MovedMessage underSeven{7, 42, "Deals", 12, 5, ""};
    const std::vector<std::vector<MovedMessage>> orders = {{underNine, underSeven}, {underSeven, underNine}};
    for (const auto& order : orders) {
        SCOPED_TRACE("last written under " + std::to_string(order.back().inboxUIDValidity));
        const auto path = std::filesystem::temp_directory_path() / ("qh-journal-" + UUID::random().uuidString());
        {
            FileMoveJournal journal(path.string());
            for (const auto& moved : order) journal.record(account, {moved});
            // Generation 8 has no record of its own, so the record written last answers.
            // Generation 7 has its own record and gets it, whatever was written after it.
            EXPECT_EQ(journal.find(account, 8, 42), order.back());
            EXPECT_EQ(journal.find(account, 7, 42), underSeven) << "its own generation first";
        }
        // The second open reads the file the first one rewrote.
        for (int open = 1; open <= 2; ++open) {
            FileMoveJournal reopened(path.string());
            EXPECT_EQ(reopened.find(account, 8, 42), order.back()) << "open " << open;
        }
        std::filesystem::remove(path);
    }
}

// A journal as many ended move commands on a server without UIDPLUS leave it: each with its
// begin line, the other \Deleted messages it unmarked, its record and its end. Opening it keeps
// the records, the restored messages and the open move with its list, and nothing else.
TEST(FileMoveJournalTest, OpeningKeepsOnlyWhatSettlingAndRestoresStillNeed) {
    // Writes 10000 moves in the four-line shape described above, then the restore of the first
    // message and the forget of its record. After that, 1000's record is gone and 20000 is known
    // as restored from 7:1000.
    const auto path = std::filesystem::temp_directory_path() / ("qh-journal-" + UUID::random().uuidString());
    const auto account = UUID::random();
    const auto line = [&](Json j) {
        j["account"] = account.uuidString();
        return j.dump() + "\n";
    };
    constexpr UID commands = 10000;
    std::vector<UID> others(5);
    {
        std::ofstream out(path);
        for (UID i = 0; i < commands; ++i) {
            const auto id = UUID::random().uuidString();
            const UID uid = 1000 + i;
            // Five other UIDs per command, from 100000 + 5i to 100000 + 5i + 4, so no UID repeats
            // across commands.
            for (size_t k = 0; k < others.size(); ++k) others[k] = 100000 + 5 * i + static_cast<UID>(k);
            out << line({{"begin", id}, {"sourceUIDValidity", 7}, {"mailbox", "Junk"}, {"toInbox", false},
                         {"messages", Json::array({Json{uid, "<m" + std::to_string(uid) + "@x>"}})},
                         {"destinationUIDValidity", 11}, {"destinationUIDNext", 5000 + i}})
                << line({{"unmarked", id}, {"uids", others}})
                << line({{"inboxUIDValidity", 7}, {"inboxUID", uid}, {"mailbox", "Junk"}, {"mailboxUIDValidity", 11},
                         {"uid", 5000 + i}, {"messageID", "<m" + std::to_string(uid) + "@x>"}})
                << line({{"end", id}});
        }
        // The first message was restored since.
        out << line({{"inboxUIDValidity", 7}, {"restored", 20000}, {"messageID", "<m1000@x>"},
                     {"originUIDValidity", 7}, {"originUID", 1000}})
            << line({{"inboxUIDValidity", 7}, {"inboxUID", 1000}, {"forget", true}});
    }
    // This move is begun after the file is opened, so it is the only one still open. Its
    // destination UIDNEXT, 16000, lies past those of all the ended moves.
    PendingMove open{UUID::random(), 7, "Junk", false, {{30000, "<open@x>"}}, 11, 16000};
    {
        FileMoveJournal journal(path.string());
        journal.beginMove(account, open);
        // Settled twice, refused the first time: each message listed once.
        journal.recordUnmarked(account, open.id, {3, 9});
        journal.recordUnmarked(account, open.id, {9, 12});
    }
    FileMoveJournal reopened(path.string());
    std::map<std::string, size_t> kinds;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
        const auto j = parseJson(text);
        for (const char* kind : {"begin", "unmarked", "end", "forget", "restored"})
            if (j.contains(kind)) ++kinds[kind];
        if (j.contains("inboxUID")) ++kinds["record"];
    }
    // Only the open move's begin, its single merged unmarked line, the restored line and 9999
    // records survive. Every end and forget line is gone, as are the ended moves' begins and
    // unmarked lists.
    EXPECT_EQ(kinds, (std::map<std::string, size_t>{
                         {"begin", 1}, {"unmarked", 1}, {"restored", 1}, {"record", commands - 1}}));
    // The unmarked UIDs are the union {3, 9, 12}, with 9 listed once.
    open.unmarked = {3, 9, 12};
    EXPECT_THAT(reopened.pendingMoves(account), ::testing::ElementsAre(open));
    EXPECT_EQ(reopened.find(account, 7, 1001), (MovedMessage{7, 1001, "Junk", 11, 5001, "<m1001@x>"}));
    EXPECT_EQ(reopened.find(account, 7, 1000 + commands - 1),
              (MovedMessage{7, 1000 + commands - 1, "Junk", 11, 5000 + commands - 1,
                            "<m" + std::to_string(1000 + commands - 1) + "@x>"}));
    EXPECT_FALSE(reopened.find(account, 7, 1000));
    EXPECT_TRUE(reopened.wasRestoredFrom(account, 7, 1000));
    EXPECT_TRUE(reopened.wasRestored(account, 7, 20000));
    std::filesystem::remove(path);
}

// What a crash must not lose goes to disk before the call returns, in one synced write however
// many messages it names; an end may wait for the next one.
TEST(FileMoveJournalTest, EachStepIsOneSyncedWriteAndAnEndWaitsForTheNext) {
    // syncedWrites is read before and after each call, and the difference is that step's count.
    const auto path = std::filesystem::temp_directory_path() / ("qh-journal-" + UUID::random().uuidString());
    const auto account = UUID::random();
    FileMoveJournal journal(path.string());
    const PendingMove move{UUID::random(), 7, "Junk", false, {{42, "<a@x>"}, {43, "<b@x>"}}, 11, 100};
    struct Step {
        std::string label;
        std::function<void()> call;
        uint64_t synced;
    };
    // A record naming two messages still costs exactly one write. The end of a command is the one
    // step whose own call syncs nothing.
    const std::vector<Step> steps = {
        {"the command about to be sent", [&] { journal.beginMove(account, move); }, 1},
        {"the COPYUID answer",
         [&] { journal.record(account, {{7, 42, "Junk", 11, 100, "<a@x>"}, {7, 43, "Junk", 11, 101, "<b@x>"}}); }, 1},
        {"the marks an expunge takes off", [&] { journal.recordUnmarked(account, move.id, {3, 9}); }, 1},
        {"the end of the command", [&] { journal.endMove(account, move.id); }, 0},
        {"the restored messages",
         [&] { journal.recordRestored(account, {{7, 50, "<a@x>", 7, 42}, {7, 51, "<b@x>", 7, 43}}); }, 1},
        {"a record done with", [&] { journal.forget(account, 7, 42); }, 1},
    };
    for (const auto& step : steps) {
        const auto before = syncedWrites();
        step.call();
        EXPECT_EQ(syncedWrites() - before, step.synced) << step.label;
    }
    std::filesystem::remove(path);
}

// Each call must fail on "abc" before it selects any folder.
TEST_F(IMAPMailProviderTest, InvalidIDsFailBeforeAnythingIsSelected) {
    auto expectInvalid = [&](auto&& call) {
        client->calls.clear();
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const IMAPProviderError& e) {
            EXPECT_EQ(e.description(), "unexpectedResponse(\"Invalid UID abc\")");
        }
        EXPECT_EQ(std::count_if(client->calls.begin(), client->calls.end(),
                                [](const std::string& c) { return c.rfind("select", 0) == 0; }),
                  client->calls.empty() ? 0 : 1);  // only ensureConnected's select
    };
    const MessageID bad{ProviderKind::imap, "abc"};
    expectInvalid([&] { provider->restoreFromFolder(bad, "F"); });
    expectInvalid([&] { provider->restoreFromSpam(bad); });
    expectInvalid([&] { provider->fetchBody(bad); });
}

// With no hits, nothing is fetched. With hits 1 and 2, both are fetched, and the rule keeps "Big
// deal today" for "Deal", so the match here ignores case. A body clause makes the fetch include
// bodies.
TEST_F(IMAPMailProviderTest, SearchKeepsWhatTheRuleEngineAccepts) {
    const auto spamRule = rule(RuleClause::subjectContains("Deal"), account.id);
    client->searchHits = {};
    EXPECT_TRUE(provider->searchInbox(spamRule).empty());
    EXPECT_EQ(client->calls.back(), "search");  // no fetch without hits

    client->searchHits = {1, 2};
    client->summaries = {summary(1, "Big deal today"), summary(2, "Unrelated")};
    auto found = provider->searchInbox(spamRule);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id.value, "1");
    EXPECT_EQ(client->calls.back(), "fetch 1,2");
    provider->searchInbox(rule(RuleClause::bodyContains("x"), account.id));
    EXPECT_EQ(client->calls.back(), "fetch 1,2 with bodies");

    // A rule belonging to another account finds nothing, even though the fake's hits and summaries
    // are unchanged.
    EXPECT_TRUE(provider->searchInbox(rule(RuleClause::subjectContains("Deal"), UUID::random())).empty());
}

// INBOX in either case is dropped, and so is the dotless-i name, which upper-cases to INBOX;
// \Archive and \Junk entries are dropped too. The \Noselect Projects/Old stays. Code-point order
// puts "P" before "p" and both before U+0130.
TEST_F(IMAPMailProviderTest, ListFoldersDropsInboxAndSpecialUseAndSortsByCodePoint) {
    client->mailboxes = {{"INBOX", {}, "/"},          {"inbox", {}, "/"},        {"Archive", {"\\Archive"}, "/"},
                         {"projects", {}, "/"},       {"Projects/Old", {"\\Noselect"}, "/"},
                         {"Spam", {"\\Junk"}, "/"},   {"Projects", {}, "/"},
                         // Full Unicode upper-casing makes the dotless i an I.
                         {"\u0131nbox", {}, "/"},    {"\u0130NBOX", {}, "/"}};
    EXPECT_EQ(provider->listFolders(),
              (std::vector<std::string>{"Projects", "Projects/Old", "projects", "\u0130NBOX"}));
}

// After a reset connection, the provider disconnects, opens a whole new session and repeats the
// listing once, and this time it succeeds.
TEST_F(IMAPMailProviderTest, ALostConnectionIsReopenedAndTheOperationRunOnce) {
    provider->listFolders();
    client->calls.clear();
    client->failNext("listAllMailboxes", IMAPLibraryError("list", "Connection Reset by peer"));
    EXPECT_NO_THROW(provider->listFolders());
    EXPECT_EQ(client->calls, (Calls{"listAllMailboxes", "disconnect", "connect", "login alice",
                                    "listSpecialUseMailboxes", "listMailboxes *", "select INBOX",
                                    "listAllMailboxes"}));

    // A second failure of any kind reaches the caller; there is no third attempt.
    client->failNext("listAllMailboxes", IMAPLibraryError("list", "broken pipe"));
    // Queued in order: the first listing fails with a broken pipe, the retry fails with a NO, and
    // the disconnect between them fails with a timeout.
    client->failNext("listAllMailboxes", IMAPLibraryError("list", "NO", "", "second"));
    client->failNext("disconnect", IMAPLibraryError("logout", "timed out"));  // ignored
    try {
        provider->listFolders();
        ADD_FAILURE() << "no error";
    } catch (const IMAPLibraryError& e) {
        // The caller sees the retry's error, "second", and neither the first failure nor the
        // disconnect's.
        EXPECT_EQ(e.responseText(), "second");
    }
}

// A NO with TRYCREATE is not treated as a lost connection: the error reaches the caller with its
// code, and no disconnect is sent.
TEST_F(IMAPMailProviderTest, OtherFailuresPassUntouchedAndKeepTheConnection) {
    provider->listFolders();
    client->calls.clear();
    client->failNext("move", IMAPLibraryError("uid move", "NO", "TRYCREATE", "Mailbox doesn't exist: New"));
    try {
        provider->moveToFolder(ids({"3"}), "New");
        ADD_FAILURE() << "no error";
    } catch (const IMAPLibraryError& e) {
        EXPECT_NE(lowercased(e.description()).find("trycreate"), std::string::npos);
    }
    EXPECT_EQ(std::count(client->calls.begin(), client->calls.end(), "disconnect"), 0);
}

// The server's NO becomes loginFailed, carrying its code and text; the password appears nowhere in
// the description.
TEST_F(IMAPMailProviderTest, ARejectedLoginIsLoginFailedWithoutThePassword) {
    client->failNext("login", IMAPLibraryError("login", "NO", "AUTHENTICATIONFAILED", "Authentication failed."));
    try {
        provider->listInbox();
        ADD_FAILURE() << "no error";
    } catch (const IMAPProviderError& e) {
        EXPECT_EQ(e.kind(), IMAPProviderError::Kind::loginFailed);
        EXPECT_EQ(e.description(),
                  "loginFailed(reason: \"login failed: NO [AUTHENTICATIONFAILED] Authentication failed.\")");
        EXPECT_EQ(e.description().find("s3cret"), std::string::npos);
    }
    // A reconnection whose login is rejected reports loginFailed too.
    provider->listFolders();
    // The lost channel makes the provider log in again, and a NO to that login also becomes
    // loginFailed.
    client->failNext("listAllMailboxes", IMAPLibraryError("list", "channel closed"));
    client->failNext("login", IMAPLibraryError("login", "NO", "", "no"));
    try {
        provider->listFolders();
        ADD_FAILURE() << "no error";
    } catch (const IMAPProviderError& e) {
        EXPECT_EQ(e.kind(), IMAPProviderError::Kind::loginFailed);
    }
}

// The special-use listing names no \Junk mailbox, and "INBOX/Junk" carries no attribute, so no
// junk folder is found. Each call then fails, and each opens a new connection, two in all.
TEST_F(IMAPMailProviderTest, WithoutAJunkMailboxEveryOperationFails) {
    client->specialUse = {{"INBOX", {"\\Inbox"}, "/"}};
    client->mailboxes = {{"INBOX", {"\\Inbox"}, "/"}, {"INBOX/Junk", {}, "/"}};
    for (int i = 0; i < 2; ++i) {
        try {
            provider->listFolders();
            ADD_FAILURE() << "no error";
        } catch (const IMAPProviderError& e) {
            EXPECT_EQ(e.description(), "junkMailboxNotFound");
        }
    }
    EXPECT_EQ(std::count(client->calls.begin(), client->calls.end(), "connect"), 2);
}

// A refused INBOX SELECT fails the call. The next call connects from scratch without sending a
// disconnect first.
TEST_F(IMAPMailProviderTest, AFailedInboxSelectionMakesTheNextCallConnectAgain) {
    client->failNext("select", IMAPLibraryError("select", "NO", "", "busy"));
    EXPECT_THROW(provider->listFolders(), IMAPLibraryError);
    EXPECT_NO_THROW(provider->listFolders());
    EXPECT_EQ(std::count(client->calls.begin(), client->calls.end(), "connect"), 2);
    EXPECT_EQ(std::count(client->calls.begin(), client->calls.end(), "disconnect"), 0);
}

// A failed full listing does not stop the call: the special-use listing alone finds Junk, and the
// move goes there.
TEST_F(IMAPMailProviderTest, AListingFailureLeavesDiscoveryToTheSpecialUseEntries) {
    client->failNext("listMailboxes", IMAPLibraryError("list", "NO", "", "x"));
    provider->moveToSpam(ids({"1"}));
    EXPECT_EQ(client->calls.back(), "move 1 -> Junk");
}

}  // namespace
}  // namespace qh::test

namespace qh::test {
namespace {

TEST_F(IMAPMailProviderTest, InboxOperationsSelectInboxWhenAFailedBodyFetchLeftItUnselected) {
    // fetchBody reads a moved message in its folder. When that fails it selects INBOX again; when
    // even that fails, the next INBOX operation selects it before searching or moving.
    provider->moveToFolder(ids({"12"}), "Receipts");
    for (bool reselectFails : {false, true}) {
        // The first fetchMessage passes and the one in Receipts is refused. With reselectFails,
        // the Receipts SELECT passes and the return to INBOX is refused.
        client->failures["fetchMessage"] = {nullptr, std::make_exception_ptr(IMAPLibraryError("uid fetch", "NO"))};
        if (reselectFails)
            client->failures["select"] = {nullptr, std::make_exception_ptr(IMAPLibraryError("select", "NO"))};
        client->calls.clear();
        EXPECT_THROW(provider->fetchBody(MessageID{ProviderKind::imap, "12"}), IMAPLibraryError);
        EXPECT_EQ(client->calls, (Calls{"fetchMessage 12", "select Receipts", "fetchMessage 100", "select INBOX"}));

        client->calls.clear();
        provider->searchInbox(rule(RuleClause::from(AddressMatch::makeExact("a@b.c")), account.id));
        // The search selects INBOX first only when the failed return left it unselected.
        const Calls expected = reselectFails ? Calls{"select INBOX", "search"} : Calls{"search"};
        EXPECT_EQ(client->calls, expected);
        client->calls.clear();
        provider->moveToSpam(ids({"13"}));
        // The search has reselected INBOX, or it was never lost, so the move needs no SELECT.
        EXPECT_EQ(client->calls, (Calls{"fetch 13", "move 13 -> Junk"}));
    }
}

TEST_F(IMAPMailProviderTest, AChangedUIDValidityTakesANewBaselineAndKeysTheJournal) {
    // INBOX stays selected between polls; the server tells of a changed UIDVALIDITY in an
    // untagged OK [UIDVALIDITY n] to the NOOP, or ends the session.
    struct Case {
        const char* label;
        bool announced;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"announced", true, {"noop", "select INBOX"}},
        {"session ended", false,
         {"noop", "disconnect", "connect", "login alice", "listSpecialUseMailboxes", "listMailboxes *",
          "select INBOX"}},
    };
    for (const auto& c : cases) {
        client = std::make_shared<FakeIMAPClient>();
        auto journal = std::make_shared<InMemoryMoveJournal>();
        provider = std::make_unique<IMAPMailProvider>(account, IMAPCredentials{"h", 993, "alice", "s3cret"}, client,
                                                      50, journal);
        setInbox(10, 501);
        // The first poll, with cursor 500 and UIDNEXT 501 under UIDVALIDITY 7, fetches from 501
        // and leaves the cursor at "7:500".
        EXPECT_EQ(provider->fetchNewMessages(SyncCursor{"500"}).newCursor.raw, "7:500") << c.label;

        // The mailbox was recreated: its UIDs start again and grow past the old cursor.
        client->status["INBOX"].uidValidity = 8;
        client->announcesUIDValidity = c.announced;
        if (!c.announced)
            client->failNext("noop", IMAPLibraryError("noop", "connection lost: channel closed by the server"));
        // UIDNEXT 901 in generation 8 makes the new baseline 900, and that poll hands out neither
        // summary 501 nor 502.
        setInbox(900, 901);
        client->summaries = {summary(501), summary(502)};
        client->calls.clear();
        auto batch = provider->fetchNewMessages(SyncCursor{"500"});
        EXPECT_EQ(batch.newCursor.raw, "8:900") << c.label;
        EXPECT_TRUE(batch.messages.empty()) << c.label;
        EXPECT_EQ(client->calls, c.calls) << c.label;
        client->calls.clear();
        // The next poll from 900 fetches from 901 and hands out the fake's two summaries.
        EXPECT_EQ(provider->fetchNewMessages(SyncCursor{"900"}).messages.size(), 2u) << c.label;
        EXPECT_EQ(client->calls, (Calls{"noop", "fetchNew 901"})) << c.label;

        provider->moveToSpam(ids({"501"}));
        // The move records 501 under generation 8, INBOX's current UIDVALIDITY.
        ASSERT_TRUE(journal->find(account.id, 8, 501)) << c.label;
        EXPECT_EQ(journal->find(account.id, 8, 501)->inboxUIDValidity, 8u) << c.label;

        // After a restart nothing is known to compare with: the stored cursor is trusted.
        IMAPMailProvider restarted(account, IMAPCredentials{"h", 993, "alice", "s3cret"}, client);
        EXPECT_EQ(restarted.fetchNewMessages(SyncCursor{"500"}).messages.size(), 2u) << c.label;
    }
}

// The cases run in order on one provider, each starting from the selection and the known UIDNEXT
// the case before it left.
TEST_F(IMAPMailProviderTest, PollsWhileInboxStaysSelectedAskWithNoopAndSelectOnlyWhenNeeded) {
    setInbox(10, 501);
    const auto baseline = provider->fetchNewMessages(std::nullopt);  // connects and selects
    ASSERT_TRUE(baseline.newCursor.raw.starts_with("7:500:"));
    struct Case {
        std::string label;
        std::function<void()> before;
        std::string cursor;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"nothing new", [] {}, "7:500", {"noop", "fetchNew 501"}},
        {"new mail",
         [&] {
             setInbox(12, 503);
             client->summaries = {summary(501), summary(502)};
         },
         "7:500", {"noop", "fetchNew 501"}},
        // The UIDs fetched raise what UIDNEXT is known to be: their cursor needs no SELECT.
        {"after new mail", [&] { client->summaries = {}; }, "7:502", {"noop", "fetchNew 503"}},
        // A cursor beyond every UID known needs the server's UIDNEXT.
        {"cursor beyond UIDNEXT", [] {}, "7:9000", {"noop", "select INBOX"}},
        // A restore whose return to INBOX failed leaves the selection unknown.
        {"selection unknown",
         [&] {
             provider->moveToSpam(ids({"12"}));
             client->summaries = {summary(100)};
             const auto refused = std::make_exception_ptr(IMAPLibraryError("select", "NO"));
             // The first SELECT passes and the next two are refused, so the restore fails and
             // leaves INBOX unselected.
             client->failures["select"] = {nullptr, refused, refused};
             EXPECT_THROW(provider->restoreFromSpam(MessageID{ProviderKind::imap, "12"}), IMAPLibraryError);
             client->summaries = {};
         },
         "7:502", {"select INBOX", "fetchNew 503"}},
        {"no cursor", [] {}, "", {"select INBOX"}},
        // A session lost on the NOOP is reopened; the reconnect's SELECT serves the poll.
        {"session lost", [&] { client->failNext("noop", IMAPLibraryError("noop", "broken pipe")); }, "7:502",
         {"noop", "disconnect", "connect", "login alice", "listSpecialUseMailboxes", "listMailboxes *", "select INBOX",
          "fetchNew 503"}},
        {"a client without NOOP", [&] { client->answersNoop = false; }, "7:502", {"select INBOX", "fetchNew 503"}},
    };
    for (const auto& c : cases) {
        c.before();
        client->calls.clear();
        // An empty cursor string stands for no cursor at all, which the provider answers with a
        // SELECT and a new baseline.
        const auto batch = provider->fetchNewMessages(c.cursor.empty() ? std::nullopt
                                                                        : std::optional<SyncCursor>(SyncCursor{c.cursor}));
        EXPECT_EQ(client->calls, c.calls) << c.label;
        if (c.label == "new mail") {
            EXPECT_EQ(batch.messages.size(), 2u);
            EXPECT_EQ(batch.newCursor.raw, "7:502");
        }
        if (c.label == "cursor beyond UIDNEXT") {
            // The baseline is 502 because UIDNEXT is still 503 from the "new mail" case.
            EXPECT_TRUE(batch.newCursor.raw.starts_with("7:502:")) << batch.newCursor.raw;
        }
    }
}

TEST_F(IMAPMailProviderTest, AfterAGenerationChangeWhatArrivedSinceTheCursorComesAndRestoredMailDoesNot) {
    auto journal = std::make_shared<InMemoryMoveJournal>();
    provider = std::make_unique<IMAPMailProvider>(account, IMAPCredentials{"h", 993, "alice", "s3cret"}, client, 50,
                                                  journal);
    // The journal knows a message restored under generation 7 by its Message-ID alone.
    journal->recordRestored(account.id, {RestoredMessage{7, 12, "<restored@x>"}});
    client->status["INBOX"].uidValidity = 8;
    setInbox(4, 5);
    auto at = [&](UID uid, double unix, std::string messageID) {
        auto s = summary(uid);
        s.internalDate = Date::fromUnix(unix);
        s.messageID = std::move(messageID);
        return s;
    };
    client->summaries = {at(1, 999, "<old@x>"), at(2, 1000, "<same-second@x>"), at(3, 1000, "<restored@x>"),
                         at(4, 1001, "<new@x>")};
    // The cursor's third field, 1000, is the newest arrival seen under generation 7. Arrival 999
    // is older and is left out; 1000 may still be new, so UID 2 comes, but UID 3, whose Message-ID
    // the journal lists as restored, does not. 1001 comes. The cursor becomes generation 8, UID 4,
    // arrival 1001.
    const auto batch = provider->fetchNewMessages(SyncCursor{"7:500:1000"});
    std::vector<std::string> ids;
    for (const auto& m : batch.messages) ids.push_back(m.id.value);
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "4"}));
    EXPECT_EQ(batch.newCursor.raw, "8:4:1001");
}

TEST_F(IMAPMailProviderTest, ARestoredMessageIsNotHandedOutAgain) {
    setInbox(10, 13);
    client->summaries = {summary(12)};
    provider->moveToSpam(ids({"12"}));  // COPYUID: Junk UID 100
    client->summaries = {summary(100)};
    client->nextDestinationUID = 13;     // back in INBOX as UID 13
    client->status["Junk"].uidValidity = 11;  // as the move's COPYUID said
    client->destinationValidity = 7;          // INBOX's, as the restore's COPYUID names it
    provider->restoreFromSpam(MessageID{ProviderKind::imap, "12"});
    setInbox(11, 14);
    client->summaries = {summary(13)};
    // UID 13 is the restored copy, so a poll from 12 hands out nothing.
    EXPECT_TRUE(provider->fetchNewMessages(SyncCursor{"7:12"}).messages.empty());
}

TEST_F(IMAPMailProviderTest, SummariesWithoutAUIDAreDropped) {
    setInbox(3, 10);
    MessageSummary noUID = summary(0);
    // A summary without a UID has no id to give, and both the poll and listInbox leave it out.
    noUID.uid.reset();
    noUID.sequenceNumber = 2;
    client->summaries = {summary(5), noUID};
    auto batch = provider->fetchNewMessages(SyncCursor{"4"});
    ASSERT_EQ(batch.messages.size(), 1u);
    EXPECT_EQ(batch.messages[0].id.value, "5");
    EXPECT_EQ(provider->listInbox().size(), 1u);
}

}  // namespace
}  // namespace qh::test

namespace qh::test {
namespace {

// A removed account's provider drops its open moves and its records of moves from the journal it
// shares with the other accounts, so that no start reads them again; the others keep theirs.
TEST(FileMoveJournalTest, ARemovedAccountsOpenMovesAndRecordsGoAndTheOthersStay) {
    const auto path = std::filesystem::temp_directory_path() / ("qh-journal-" + UUID::random().uuidString());
    Account removed;
    removed.id = UUID::random();
    removed.provider = ProviderKind::imap;
    const auto other = UUID::random();
    const MovedMessage moved{7, 42, "Junk", 11, 100, "<m42@x>"};
    const PendingMove open{UUID::random(), 7, "Junk", false, {{44, "<m44@x>"}, {45, ""}}, 11, 101};
    // One journal file holds both accounts' records and open moves, written through the same
    // object the provider gets.
    auto journal = std::make_shared<FileMoveJournal>(path.string());
    for (const auto& id : {removed.id, other}) {
        journal->record(id, {moved});
        journal->beginMove(id, open);
    }
    IMAPMailProvider provider(removed, IMAPCredentials{"h", 993, "u", "p"}, std::make_shared<FakeIMAPClient>(), 50,
                              journal);

    provider.forgetAccountRecords();

    // Checks both the live journal and a fresh one read from the file, so the removal must hold in
    // memory and on disk alike.
    for (const auto& reopened : {journal, std::make_shared<FileMoveJournal>(path.string())}) {
        EXPECT_TRUE(reopened->pendingMoves(removed.id).empty());
        EXPECT_FALSE(reopened->find(removed.id, 7, 42));
        EXPECT_EQ(reopened->pendingMoves(other).size(), 1u);
        EXPECT_EQ(reopened->find(other, 7, 42), moved);
    }
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The removed account's id appears nowhere in the file's text, not even in dropped lines.
    EXPECT_EQ(text.find(removed.id.uuidString()), std::string::npos) << text;
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace qh::test
