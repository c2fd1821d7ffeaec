/*
 * Tests pollAccount, the step that fetches an account's new mail from its cursor, matches it
 * against the account's rules, moves or hides what a rule catches and logs each move. It also
 * tests isMissingFolderError and FileMoveIntentLog, the record on disk that lets a later poll
 * finish moves and rule applies that a failure, a crash or the server left open. The PollStepTest
 * fixture wraps an in-memory store and a mail provider in test doubles that can be made to fail,
 * and they share one journal with the event recorder, so a test can compare the exact order of
 * store, server and event calls as lines. Failures are planned by operation name and call number
 * through plan().fail, and hooks run code in the middle of a call. Several tests write the intent
 * log to a temporary file and open it again with a new FileMoveIntentLog, which stands for the
 * next run of the program.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Core/DurableFile.h"
#include "Engine/EventRecorder.h"
#include "Engine/FaultyMailProvider.h"
#include "Engine/FaultyStorageClient.h"
#include "Engine/ManualClock.h"
#include "Engine/Samples.h"
#include "Features/Backend/AppLog.h"
#include "Features/Local/MoveIntents.h"
#include "Features/Local/PollStep.h"
#include "Features/Local/RuleApply.h"
#include "MailProviderIMAP/IMAPProviderError.h"
#include "Providers/Gmail/GmailProviderError.h"

#include <filesystem>
#include <fstream>
#include <functional>

namespace qh {
namespace {

using test::makeAccount;
using test::makeMessage;
using test::makeRule;
using Lines = std::vector<std::string>;

// Shared state for one poll: the account starts with cursor "c0" and is already in the store, so
// each test only adds rules and mail before calling poll().
class PollStepTest : public ::testing::Test {
protected:
    PollStepTest() {
        account.syncCursorRaw = "c0";
        // The account is copied into the store here, so a test that later changes the fixture's
        // account must write it back (insert or update) for the poll to see it.
        storage.inner().insertAccount(account);
    }

    // Reads the time through the manual clock at each call, so each reading takes the clock's time
    // at that moment; the in-memory intent log keeps open moves between the polls of one test.
    PollSummary poll() {
        return pollAccount(account.id, storage, provider, events.sink(), [this] { return clock.now(); }, &intents);
    }
    // Runs a poll that must fail, and returns the error's description.
    std::string failingPoll() {
        return failingPoll([this] { return poll(); });
    }
    // Accepts any std::exception and hands back describe()'s text, so tests compare errors as
    // strings such as network("second"); when nothing is thrown it records a failure and returns
    // an empty string, which then also fails the caller's comparison.
    std::string failingPoll(const std::function<PollSummary()>& run) {
        try {
            run();
        } catch (const std::exception& error) {
            return describe(error);
        }
        ADD_FAILURE() << "the poll did not fail";
        return {};
    }
    // Makes a message of this account and puts it among the provider's new mail for the next
    // fetch; the returned copy lets a test compare ids and the log entry's snapshot.
    Message deliver(const std::string& value, const std::string& from, const std::string& subject = "Hello") {
        auto message = makeMessage(account.id, value, from, subject);
        provider.inner().deliver({message});
        return message;
    }
    // Rules default to createdAt 1000; a test passes 2000 where a rule must rank after another,
    // since the oldest matching rule wins.
    Rule addRule(RuleClause clause, RuleDestination destination, double createdAt = 1000) {
        auto rule = makeRule(account.id, std::move(clause), std::move(destination), createdAt);
        storage.inner().insertRule(rule);
        return rule;
    }
    // Reads the first stored account from the wrapped store, to check what the poll wrote, such as
    // its cursor.
    Account stored() { return storage.inner().listAccounts().at(0); }
    // All of the account's log entries; 1000 is far above the few any test writes.
    std::vector<AutoMoveLogEntry> logEntries() { return storage.inner().listLogEntries(account.id, 1000); }

    // One journal for store, provider and events, so their calls fall into one sequence that tests
    // compare line by line.
    std::shared_ptr<test::Journal> journal = std::make_shared<test::Journal>();
    Account account = makeAccount();
    test::FaultyStorageClient storage{std::make_shared<InMemoryStorageClient>(), journal};
    // Built from account, which works because members are initialized in declaration order and
    // account is declared first.
    test::FaultyMailProvider provider{account, journal};
    test::EventRecorder events{journal};
    // Tests that compare times set a tick of 1, so readings taken one after another differ.
    test::ManualClock clock;
    MoveIntentLog intents;
};

// With no cursor the provider hands out nothing from before, and the poll only stores the cursor
// it got back; with nothing fetched it never reads the rules.
TEST_F(PollStepTest, FirstPollWithoutCursorStoresTheStartingCursorAndReadsNoRules) {
    account.syncCursorRaw.reset();
    // Writes the cursor-less account over the one the constructor stored.
    storage.inner().insertAccount(account);
    deliver("old", "a@x.com");  // arrived before the account was connected: never handed out

    EXPECT_EQ(poll(), (PollSummary{0, 0}));

    // The account is read a second time just before the cursor is written, so the write starts
    // from the stored account rather than the copy read at the start.
    EXPECT_EQ(journal->lines(),
              (Lines{"event syncStarted", "storage listAccounts", "provider fetchNewMessages none",
                     "storage listAccounts", "storage updateAccount", "event syncCompleted"}));
    // The provider hands back c1 here, as it does after c0.
    EXPECT_EQ(stored().syncCursorRaw, "c1");
    const auto completed = events.events().back();
    EXPECT_EQ(completed.fetched, 0);
    EXPECT_EQ(completed.autoMoved, 0);
}

// A full poll: fetch from c0, read rules, write the new cursor, then move and log each caught
// message; the cursor is written before any move.
TEST_F(PollStepTest, OnePollRunsItsStepsInOrderAndLogsTheCaughtMessage) {
    const auto rule = addRule(RuleClause::from(AddressMatch::makeDomain("spam.example")), RuleDestination::spam());
    deliver("m1", "friend@good.example");
    const auto caught = deliver("m2", "offer@spam.example", "Buy now");
    deliver("m3", "other@good.example");
    clock.setTick(1);

    // Three fetched, one caught: PollSummary holds fetched then autoMoved, as the completed
    // event's fields below confirm.
    EXPECT_EQ(poll(), (PollSummary{3, 1}));

    // The rules are read before the cursor moves, to fetch whatever they need with the mail.
    EXPECT_EQ(journal->lines(),
              (Lines{"event syncStarted", "storage listAccounts", "provider fetchNewMessages c0", "storage listRules",
                     "storage listAccounts", "storage updateAccount", "provider moveToSpam m2",
                     "storage insertLogEntry m2", "event syncCompleted"}));
    const auto completed = events.events().back();
    EXPECT_EQ(completed.accountID, account.id);
    EXPECT_EQ(completed.fetched, 3);
    EXPECT_EQ(completed.autoMoved, 1);

    const auto entries = logEntries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries[0];
    EXPECT_EQ(entry.accountID, account.id);
    EXPECT_EQ(entry.messageID, caught.id);
    // The entry carries its own copy of sender, subject and arrival time.
    EXPECT_EQ(entry.messageSnapshot, (MessageSnapshot{caught.from, caught.subject, caught.receivedAt}));
    EXPECT_EQ(entry.ruleID, rule.id);
    EXPECT_FALSE(entry.restored);
    EXPECT_EQ(entry.destination, RuleDestination::spam());
    // The entry's time is read after the move, the completion time after the last entry.
    EXPECT_LT(entry.movedAt, completed.at);
    // Only the caught message reached the server's spam folder; m1 and m3 stay where they were.
    EXPECT_EQ(provider.inner().spamSnapshot(), Lines{"m2"});
}

// Most polls find nothing: such a poll reads no rule and writes nothing.
TEST_F(PollStepTest, APollThatFindsNothingReadsNoRulesAndWritesNothing) {
    // A body rule would need bodies fetched, yet with no mail the rules are not read at all.
    addRule(RuleClause::bodyContains("Buy now"), RuleDestination::spam());
    account.syncCursorRaw = "c1";  // the cursor the provider hands back when nothing came
    storage.inner().updateAccount(account);

    EXPECT_EQ(poll(), (PollSummary{0, 0}));

    // The returned cursor equals the stored one, so no account read or write follows; the
    // first-poll test, which also fetched nothing, wrote because its cursor was new.
    EXPECT_EQ(journal->lines(), (Lines{"event syncStarted", "storage listAccounts",
                                       "provider fetchNewMessages c1", "event syncCompleted"}));
}

// New mail comes without bodies from a provider that fetches them apart; they are asked for only
// when a rule of the account reads them.
struct BodyFetchCase {
    // Names the case in test output.
    std::string name;
    // The clause of the rule under test.
    RuleClause clause;
    // Whether that clause makes the poll ask the provider for bodies.
    bool asksForBodies;
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const BodyFetchCase& c, std::ostream* out) {
    *out << c.name;
}

class PollStepBodies : public PollStepTest, public ::testing::WithParamInterface<BodyFetchCase> {};

TEST_P(PollStepBodies, AreFetchedOnlyForARuleThatReadsThem) {
    // The fetched messages come without bodies, so a body rule can only match after addBodyTexts.
    provider.leaveBodiesOut();
    addRule(GetParam().clause, RuleDestination::spam());
    // A subject rule that never matches; it reads no bodies, so alone it never makes the poll ask
    // for them.
    addRule(RuleClause::subjectContains("never matches"), RuleDestination::hide());
    deliver("m1", "friend@good.example");
    deliver("m2", "offer@spam.example");  // its body is "Body of m2"

    // Two fetched and m2 caught in both cases: the body clause "body of m2" finds "Body of m2"
    // though the letter case differs.
    EXPECT_EQ(poll(), (PollSummary{2, 1}));

    // Bodies are asked for once for the whole batch, m1 included, and before the move.
    EXPECT_EQ(provider.plan().calls(),
              GetParam().asksForBodies ? (Lines{"fetchNewMessages c0", "addBodyTexts m1,m2", "moveToSpam m2"})
                                       : (Lines{"fetchNewMessages c0", "moveToSpam m2"}));
    EXPECT_EQ(provider.inner().spamSnapshot(), Lines{"m2"});
}

// The lambda names each instance after its case, so the body case runs as
// Rules/PollStepBodies.AreFetchedOnlyForARuleThatReadsThem/body.
INSTANTIATE_TEST_SUITE_P(
    Rules, PollStepBodies,
    ::testing::Values(BodyFetchCase{"sender", RuleClause::from(AddressMatch::makeDomain("spam.example")),
                                    false},
                      BodyFetchCase{"body", RuleClause::bodyContains("body of m2"), true}),
    [](const auto& info) { return info.param.name; });

// A hide rule counts as moved and gets a log entry, but the provider is sent no move and the
// message stays in the inbox.
TEST_F(PollStepTest, HideRuleLogsWithoutTouchingTheServer) {
    addRule(RuleClause::subjectContains("newsletter"), RuleDestination::hide());
    deliver("m1", "news@x.com", "Weekly Newsletter");

    EXPECT_EQ(poll(), (PollSummary{1, 1}));

    // Neither move operation appears among the provider's calls.
    EXPECT_EQ(provider.plan().count("moveToSpam") + provider.plan().count("moveToFolder"), 0);
    ASSERT_EQ(logEntries().size(), 1u);
    EXPECT_EQ(logEntries()[0].destination, RuleDestination::hide());
    EXPECT_EQ(provider.inner().inboxSnapshot(), Lines{"m1"});
}

TEST_F(PollStepTest, OldestMatchingRuleWins) {
    // Stored newest first, to show that the store's order (oldest createdAt first) decides.
    addRule(RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam(), 2000);
    // Both rules match m1 (sender at x.com, default subject Hello); this one has the earlier
    // createdAt and wins.
    const auto older = addRule(RuleClause::subjectContains("Hello"), RuleDestination::folder("Older"), 1000);
    deliver("m1", "a@x.com");

    poll();

    // The last provider call is the folder move, not a spam move.
    EXPECT_EQ(provider.plan().calls().back(), "moveToFolder Older m1");
    EXPECT_EQ(logEntries().at(0).ruleID, older.id);
}

// Caught messages are grouped by destination: m1 and m2 go to Lists in one call, in batch order,
// and the Lists call comes first because m1 comes before s1.
TEST_F(PollStepTest, CaughtMessagesMoveTogetherPerDestinationInBatchOrderEachWithItsOwnTime) {
    addRule(RuleClause::from(AddressMatch::makeDomain("list.example")), RuleDestination::folder("Lists"));
    // createdAt 2000 changes nothing here, since no message matches both rules.
    addRule(RuleClause::from(AddressMatch::makeDomain("spam.example")), RuleDestination::spam(), 2000);
    deliver("m1", "a@list.example");
    deliver("s1", "a@spam.example");
    deliver("m2", "b@list.example");
    clock.setTick(1);

    EXPECT_EQ(poll(), (PollSummary{3, 3}));

    EXPECT_EQ(provider.plan().calls(),
              (Lines{"fetchNewMessages c0", "moveToFolder Lists m1,m2", "moveToSpam s1"}));
    EXPECT_EQ(provider.inner().spamSnapshot(), Lines{"s1"});
    const auto entries = logEntries();
    ASSERT_EQ(entries.size(), 3u);
    // With a tick of 1 each entry's time is read on its own, so neighbours differ.
    EXPECT_NE(entries[0].movedAt, entries[1].movedAt);
    EXPECT_NE(entries[1].movedAt, entries[2].movedAt);
}

// The fetched message carries another account's id: it is counted as fetched, but no rule of this
// account catches it.
TEST_F(PollStepTest, MessageOfAnotherAccountIsNeverCaught) {
    addRule(RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
    provider.inner().deliver({makeMessage(UUID::random(), "m1", "a@x.com")});

    EXPECT_EQ(poll(), (PollSummary{1, 0}));
    EXPECT_TRUE(logEntries().empty());
}

// Which error texts count as a missing folder: only the five phrases and Gmail's "label not found",
// in any letter case.
struct MissingFolderCase {
    // Error text handed to isMissingFolderError.
    std::string description;
    // Whether that text should count as a missing folder.
    bool missing;
};
void PrintTo(const MissingFolderCase& c, std::ostream* out) { *out << c.description; }

// Tests the text check alone, without the poll fixture.
class MissingFolderPhrases : public ::testing::TestWithParam<MissingFolderCase> {};

TEST_P(MissingFolderPhrases, AreRecognisedAfterLowerCasing) {
    // The text is wrapped in a plain runtime_error, so only its what() can decide.
    EXPECT_EQ(isMissingFolderError(std::runtime_error(GetParam().description)), GetParam().missing);
}

// Upper, lower and mixed case all match. "Mailbox doesn't exist" alone does not count, so the
// TRYCREATE case is caught by its tag; "folder not found" shows that "not found" alone is no
// phrase.
INSTANTIATE_TEST_SUITE_P(
    Texts, MissingFolderPhrases,
    ::testing::Values(MissingFolderCase{"Mailbox DOES NOT EXIST: Lists", true},
                      MissingFolderCase{"NO [NONEXISTENT] gone", true},
                      MissingFolderCase{"NO [TRYCREATE] Mailbox doesn't exist", true},
                      MissingFolderCase{"MailboxNotFound", true}, MissingFolderCase{"labelNotFound", true},
                      MissingFolderCase{R"(unexpectedStatus(404, body: "Label not found: Lists"))", true},
                      MissingFolderCase{"folder not found", false}, MissingFolderCase{"Mailbox doesn't exist", false},
                      MissingFolderCase{"permission denied", false}));

// Besides texts, a provider's messageNotFound error counts as a missing folder, while a network
// error about something else does not.
TEST(MissingFolderError, ProviderMessageNotFoundCountsAsMissing) {
    EXPECT_TRUE(isMissingFolderError(ProviderError::messageNotFound()));
    EXPECT_FALSE(isMissingFolderError(ProviderError::network("timed out")));
}

// The first folder move fails with a text that counts as missing though the error is a network
// one; the poll creates the folder once and sends the whole group again.
TEST_F(PollStepTest, MissingFolderIsCreatedOnceAndTheMoveRetried) {
    addRule(RuleClause::from(AddressMatch::makeDomain("list.example")), RuleDestination::folder("Lists"));
    provider.makeFolderMissing("Lists", ProviderError::network("Mailbox Does Not Exist: Lists"));
    deliver("m1", "a@list.example");
    deliver("m2", "b@list.example");

    EXPECT_EQ(poll(), (PollSummary{2, 2}));

    // Both messages are retried together, and each gets one entry after the retry.
    EXPECT_EQ(provider.plan().calls(), (Lines{"fetchNewMessages c0", "moveToFolder Lists m1,m2", "createFolder Lists",
                                              "moveToFolder Lists m1,m2"}));
    EXPECT_EQ(logEntries().size(), 2u);
}

// Call 1 fails with a TRYCREATE text, so the folder is created; call 2, the retry, fails with a
// text that is no missing-folder phrase, and that error ends the poll.
TEST_F(PollStepTest, SecondFailedMoveEndsThePollWithItsError) {
    addRule(RuleClause::from(AddressMatch::makeDomain("list.example")), RuleDestination::folder("Lists"));
    provider.plan().fail("moveToFolder", ProviderError::network("[TRYCREATE] first"), 1);
    provider.plan().fail("moveToFolder", ProviderError::network("second"), 2);
    deliver("m1", "a@list.example");
    deliver("m2", "b@list.example");

    // The second error is the one reported, not the first.
    EXPECT_EQ(failingPoll(), "network(\"second\")");

    EXPECT_EQ(provider.plan().calls(),
              (Lines{"fetchNewMessages c0", "moveToFolder Lists m1,m2", "createFolder Lists", "moveToFolder Lists m1,m2"}));
    // No entry and no syncCompleted, yet the cursor already moved to c1, written before the moves.
    EXPECT_TRUE(logEntries().empty());
    EXPECT_EQ(events.kinds(), Lines{"syncStarted"});
    EXPECT_EQ(stored().syncCursorRaw, "c1");  // the rest of the batch is never handled
}

// A missing folder whose creation fails: the create's error ends the poll.
TEST_F(PollStepTest, FailingCreateFolderEndsThePollWithItsOwnError) {
    addRule(RuleClause::from(AddressMatch::makeDomain("list.example")), RuleDestination::folder("Lists"));
    provider.makeFolderMissing("Lists", ProviderError::network("does not exist"));
    provider.plan().fail("createFolder", ProviderError::network("create refused"));
    deliver("m1", "a@list.example");

    EXPECT_EQ(failingPoll(), "network(\"create refused\")");
    // The move is not tried again after a failed create.
    EXPECT_EQ(provider.plan().count("moveToFolder"), 1);
}

// Two failures that must not lead to createFolder: a folder move whose text is no missing-folder
// phrase, and a spam move, which creates no folder whatever its text.
TEST_F(PollStepTest, OtherMoveFailuresAreNotTakenForAMissingFolder) {
    struct Case {
        RuleDestination destination;
        std::string text;
    };
    for (const auto& c : {Case{RuleDestination::folder("Lists"), "not found anywhere"},
                          Case{RuleDestination::spam(), "Mailbox does not exist"}}) {
        SCOPED_TRACE(c.text);
        // Deleting and inserting puts the account back at cursor c0 after the previous round moved
        // it to c1.
        storage.inner().deleteAccount(account.id);
        storage.inner().insertAccount(account);
        // Failures planned in the previous round are cleared before this round's are planned.
        provider.plan().clearFailures("moveToFolder");
        provider.plan().clearFailures("moveToSpam");
        // Both moves fail with the same text: rules pile up over the rounds and both match x.com,
        // so whichever rule decides, the error is the same.
        provider.plan().fail("moveToFolder", ProviderError::network(c.text));
        provider.plan().fail("moveToSpam", ProviderError::network(c.text));
        addRule(RuleClause::from(AddressMatch::makeDomain("x.com")), c.destination);
        // The id carries the text, so each round delivers a different message.
        deliver("m-" + c.text, "a@x.com");

        EXPECT_EQ(failingPoll(), "network(" + quotedText(c.text) + ")");
        EXPECT_EQ(provider.plan().count("createFolder"), 0);
    }
}

// With the account gone the poll fails with accountNotFound after syncStarted, before any provider
// call.
TEST_F(PollStepTest, UnknownAccountFailsAfterSyncStartedWithoutAskingTheProvider) {
    storage.inner().deleteAccount(account.id);

    try {
        poll();
        FAIL() << "the poll did not fail";
    } catch (const PollAccountError& error) {
        EXPECT_EQ(error, PollAccountError::accountNotFound(account.id));
        // The description names the error and the account's UUID.
        EXPECT_EQ(error.description(), "accountNotFound(" + account.id.uuidString() + ")");
    }
    EXPECT_EQ(events.kinds(), Lines{"syncStarted"});
    EXPECT_TRUE(provider.plan().calls().empty());
}

// A failure at each step: its error passes on unchanged, no syncCompleted follows, and what was
// done before stays done.
struct StepFailure {
    std::string where;  // "storage op" or "provider op"
    // Which call of that operation fails, counting from 1.
    int nth;
    // The cursor expected in the store afterwards.
    std::optional<std::string> cursorAfter;
    // Whether m1 should end up in spam.
    bool messageMoved;
    // How many log entries should exist afterwards.
    size_t logEntries;
    bool bodyRule = false;  // a rule of the account reads bodies
};
// Prints a case as, for example, "storage listRules #1".
void PrintTo(const StepFailure& c, std::ostream* out) { *out << c.where << " #" << c.nth; }

class PollStepFailures : public PollStepTest, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(PollStepFailures, PassTheErrorOnAndKeepWhatWasDone) {
    const auto& c = GetParam();
    addRule(RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
    // The extra rule reads bodies and never matches; created later than the spam rule, it leaves
    // m1 to that rule while making the poll ask for bodies.
    if (c.bodyRule) addRule(RuleClause::bodyContains("never there"), RuleDestination::hide(), 2000);
    deliver("m1", "a@x.com");
    // Splits where into owner and operation: "provider moveToSpam" plans a failure of moveToSpam
    // on the provider.
    const auto space = c.where.find(' ');
    auto& plan = c.where.substr(0, space) == "storage" ? storage.plan() : provider.plan();
    plan.fail(c.where.substr(space + 1), std::runtime_error("injected"), c.nth);

    // describe gives a runtime_error's text unchanged, so the poll's failure reads "injected".
    EXPECT_EQ(failingPoll(), "injected");

    EXPECT_EQ(events.kinds(), Lines{"syncStarted"});
    // Failures before the cursor write leave c0; later ones leave c1.
    EXPECT_EQ(stored().syncCursorRaw, c.cursorAfter);
    EXPECT_EQ(provider.inner().spamSnapshot().size(), c.messageMoved ? 1u : 0u);
    EXPECT_EQ(logEntries().size(), c.logEntries);
}

// Trace: a failed first listAccounts, fetch or cursor write leaves c0 and nothing moved; a failed
// spam move leaves c1 and m1 in the inbox; a failed log write leaves c1 and m1 in spam without an
// entry.
INSTANTIATE_TEST_SUITE_P(Steps, PollStepFailures,
                         ::testing::Values(StepFailure{"storage listAccounts", 1, "c0", false, 0},
                                           StepFailure{"provider fetchNewMessages", 1, "c0", false, 0},
                                           StepFailure{"storage updateAccount", 1, "c0", false, 0},
                                           // Read before the cursor moves: the next poll has the batch again.
                                           StepFailure{"storage listRules", 1, "c0", false, 0},
                                           // A lost connection while the bodies come leaves the batch
                                           // to the next poll, as a failed fetch does.
                                           StepFailure{"provider addBodyTexts", 1, "c0", false, 0, true},
                                           StepFailure{"provider moveToSpam", 1, "c1", false, 0},
                                           StepFailure{"storage insertLogEntry", 1, "c1", true, 0}));

// A hook changes the stored account in the middle of the fetch; because the poll reads the account
// again before writing the cursor, the new name and status survive next to c1.
TEST_F(PollStepTest, ChangesMadeDuringTheFetchSurviveTheCursorWrite) {
    provider.plan().hook("fetchNewMessages", [this] {
        auto changed = account;
        changed.displayName = "Renamed";
        changed.status = AccountStatus::needsReauth;
        storage.inner().updateAccount(changed);
    });

    poll();

    const auto after = stored();
    EXPECT_EQ(after.displayName, "Renamed");
    EXPECT_EQ(after.status, AccountStatus::needsReauth);
    EXPECT_EQ(after.syncCursorRaw, "c1");
}

// The account vanishes during the fetch: the second read fails with accountNotFound, so no cursor
// is written and no message is moved.
TEST_F(PollStepTest, AccountRemovedDuringTheFetchIsNotWrittenBack) {
    addRule(RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
    deliver("m1", "a@x.com");
    provider.plan().hook("fetchNewMessages", [this] { storage.inner().deleteAccount(account.id); });

    EXPECT_EQ(failingPoll(), "accountNotFound(" + account.id.uuidString() + ")");
    EXPECT_EQ(storage.plan().count("updateAccount"), 0);
    EXPECT_TRUE(provider.inner().spamSnapshot().empty());
}

// What a crash or a failure leaves between a server's move and its log entry is finished by the
// next poll: every moved message gets exactly one entry, and nothing else gets one.
TEST_F(PollStepTest, AMoveWhoseLogWriteFailedIsLoggedOnceByTheNextPoll) {
    // The second insertLogEntry fails: m1 is logged, m2 is in spam without an entry, and its
    // intent stays open.
    addRule(RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
    deliver("m1", "a@x.com");
    deliver("m2", "b@x.com");
    storage.plan().fail("insertLogEntry", std::runtime_error("disk full"), 2);

    EXPECT_EQ(failingPoll(), "disk full");
    ASSERT_EQ(logEntries().size(), 1u);
    EXPECT_EQ(provider.inner().spamSnapshot().size(), 2u);

    // No new mail, yet the open intent is finished: findMoved is asked once and m2 gets its entry,
    // distinct from m1's.
    EXPECT_EQ(poll(), (PollSummary{0, 0}));
    const auto entries = logEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].messageID, entries[1].messageID);
    EXPECT_EQ(provider.plan().count("findMoved"), 1);
    // The lists that show the log are out of date, though no mail came.
    EXPECT_TRUE(events.events().back().logChanged);
    // Nothing is left open: a third poll asks for nothing more.
    poll();
    EXPECT_EQ(provider.plan().count("findMoved"), 1);
    EXPECT_EQ(logEntries().size(), 2u);
    EXPECT_FALSE(events.events().back().logChanged);
}

// A provider whose move stops with an error (a lost connection unless told otherwise) after its
// first command went through; with no error, it moves as usual.
class CutShortProvider : public test::FaultyMailProvider {
public:
    using FaultyMailProvider::FaultyMailProvider;
    // With fewer than two ids or no cut set it moves as usual; otherwise it moves only the first
    // id to spam, reports it through progress, then runs cut, which throws by default.
    void moveReporting(const std::vector<MessageID>& ids, const std::optional<std::string>& folder,
                       const MoveProgress& progress) override {
        if (ids.size() < 2 || !cut) return FaultyMailProvider::moveReporting(ids, folder, progress);
        inner().moveToSpam({ids[0]});
        progress({ids[0]});
        cut();
    }
    // Replaceable: tests set another error, or nullptr, which lets every move go through.
    std::function<void()> cut = [] { throw ProviderError::network("connection reset"); };
};

// Two caught messages, the move cut after m1: the poll fails with the network error, m1 is logged
// through the progress report, and one intent stays open for m2.
TEST(PollStepIntents, AMoveCutShortLogsWhatMovedAndTheNextPollLeavesTheRestAlone) {
    auto account = makeAccount();
    account.syncCursorRaw = "c0";
    InMemoryStorageClient storage;
    storage.insertAccount(account);
    storage.insertRule(makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam()));
    CutShortProvider provider(account);
    provider.inner().deliver({makeMessage(account.id, "m1", "a@x.com"), makeMessage(account.id, "m2", "b@x.com")});
    MoveIntentLog intents;
    // Events are dropped and the time is fixed at Date{5}; neither is checked here.
    const auto noEvents = [](const ScannerEvent&) {};
    const auto now = [] { return Date{5}; };

    EXPECT_THROW(pollAccount(account.id, storage, provider, noEvents, now, &intents), ProviderError);
    auto entries = storage.listLogEntries(account.id, 10);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].messageID.value, "m1");
    ASSERT_EQ(intents.pending(account.id).size(), 1u);

    // The next poll closes the intent without moving or logging m2, which stays in the inbox.
    pollAccount(account.id, storage, provider, noEvents, now, &intents);
    EXPECT_EQ(storage.listLogEntries(account.id, 10).size(), 1u);  // m2 never moved: no entry
    EXPECT_TRUE(intents.pending(account.id).empty());
    EXPECT_EQ(provider.inner().inboxSnapshot(), Lines{"m2"});
}

// A server that copies what it is asked to move but keeps the originals (as one refusing EXPUNGE
// does) while `refusing`: those moves stay open, and the fetch names them. Once it lets them, its
// next fetch finishes them.
class RefusingProvider : public test::FaultyMailProvider {
public:
    using FaultyMailProvider::FaultyMailProvider;
    // While true, moves are held; a test sets it false to let the server finish them.
    bool refusing = true;

    // When no longer refusing, held moves are carried out first, so the fetch that follows finds
    // them done; while any stay held, the batch names them in unsettledMoves.
    FetchedBatch fetchNewMessages(const std::optional<SyncCursor>& cursor) override {
        if (!refusing) {
            for (const auto& [id, folder] : open_) folder ? inner().moveToFolder({id}, *folder) : inner().moveToSpam({id});
            open_.clear();
        }
        auto batch = FaultyMailProvider::fetchNewMessages(cursor);
        if (!open_.empty()) batch.unsettledMoves = left();
        return batch;
    }
    // While refusing, each id not yet held is held with its destination, and the call throws
    // naming how many are held in all, not just in this call.
    void moveReporting(const std::vector<MessageID>& ids, const std::optional<std::string>& folder,
                       const MoveProgress& progress) override {
        if (!refusing) return FaultyMailProvider::moveReporting(ids, folder, progress);
        // A message copied already is not copied again: it stays held.
        for (const auto& id : ids)
            if (std::none_of(open_.begin(), open_.end(), [&](const auto& open) { return open.first == id; }))
                open_.emplace_back(id, folder);
        throw UnsettledMovesError(left());
    }
    // Asked whether messages moved, it throws while any of them is held, so their intent stays
    // open.
    std::vector<MessageID> findMoved(const std::vector<MessageID>& ids,
                                     const std::optional<std::string>& folder) override {
        for (const auto& id : ids)
            if (std::any_of(open_.begin(), open_.end(), [&](const auto& open) { return open.first == id; }))
                throw UnsettledMovesError(left());
        return FaultyMailProvider::findMoved(ids, folder);
    }

private:
    // Two held messages, for example, give "2 moved messages could not be removed".
    std::string left() const { return std::to_string(open_.size()) + " moved messages could not be removed"; }
    // Held messages with their destination: a folder name, or none for spam.
    std::vector<std::pair<MessageID, std::optional<std::string>>> open_;
};

// Moves the server will not finish stop no poll: each destination's messages are asked for, new
// mail is fetched and triaged, the poll completes and then fails naming what is left. The moves
// are logged by the poll whose fetch finishes them.
TEST(PollStepIntents, MovesTheServerWillNotFinishStayOpenAndStopNothingElse) {
    auto account = makeAccount();
    account.syncCursorRaw = "c0";
    InMemoryStorageClient storage;
    storage.insertAccount(account);
    storage.insertRule(makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam()));
    storage.insertRule(
        makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("y.com")), RuleDestination::folder("News"), 2000));
    RefusingProvider provider(account);
    MoveIntentLog intents;
    std::vector<ScannerEvent> events;
    const auto poll = [&] {
        events.clear();
        return pollAccount(account.id, storage, provider, [&](const ScannerEvent& e) { events.push_back(e); },
                           [] { return Date{5}; }, &intents);
    };
    const auto failedPoll = [&] {
        try {
            poll();
        } catch (const UnsettledMovesError& error) {
            return error.description();
        }
        ADD_FAILURE() << "the poll did not fail";
        return std::string();
    };
    provider.inner().deliver({makeMessage(account.id, "m1", "a@x.com"), makeMessage(account.id, "m2", "b@y.com")});
    // First poll: m1 for spam and m2 for News are both held, yet the poll emits syncCompleted with
    // two fetched before it fails.
    EXPECT_EQ(failedPoll(), "2 moved messages could not be removed");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, ScannerEvent::Kind::syncCompleted);
    EXPECT_EQ(events.back().fetched, 2);

    provider.inner().deliver({makeMessage(account.id, "m3", "c@x.com")});
    // m3 joins the held moves, so the count reads 3 and the fetch count 1.
    EXPECT_EQ(failedPoll(), "3 moved messages could not be removed");
    EXPECT_EQ(events.back().kind, ScannerEvent::Kind::syncCompleted);
    EXPECT_EQ(events.back().fetched, 1);
    EXPECT_TRUE(storage.listLogEntries(account.id, 10).empty());
    // Three intents: m1's and m2's, one per destination, and m3's from the second poll.
    EXPECT_EQ(intents.pending(account.id).size(), 3u);

    provider.refusing = false;
    // The fetch now finishes all three moves; no new mail, but all three are logged and the log is
    // marked changed.
    EXPECT_EQ(poll(), (PollSummary{0, 0}));
    EXPECT_TRUE(events.back().logChanged);
    EXPECT_EQ(storage.listLogEntries(account.id, 10).size(), 3u);
    EXPECT_TRUE(intents.pending(account.id).empty());
    // m2 went to News, so only m1 and m3 are in spam and the inbox is empty.
    EXPECT_EQ(provider.inner().spamSnapshot(), (Lines{"m1", "m3"}));
    EXPECT_TRUE(provider.inner().inboxSnapshot().empty());
}

// Messages whose move the server holds (copied, the originals kept) are covered again: by the rule
// applied once more, by an apply a quit cut short that the next poll carries out, or by the
// intents an earlier version wrote at each try. None of these writes them into another intent or
// is shown done; once the server lets the move finish, each message has one log entry.
TEST(PollStepIntents, MessagesWhoseMoveIsHeldAreLoggedOnceWhateverCoversThemAgain) {
    struct Case {
        const char* name;
        // Covers the held messages again; returns whether that was shown done.
        std::function<bool(RefusingProvider&, InMemoryStorageClient&, FileMoveIntentLog&, const Rule&)> again;
        // How many intents the file should hold after again runs.
        size_t openIntents;
    };
    const auto now = [] { return Date{5}; };
    // Declared outside the loop so the case lambdas, which capture by reference, see each round's
    // file.
    std::filesystem::path path;
    // True unless UnsettledMovesError escapes; any other exception passes through.
    const auto shownDone = [](const std::function<void()>& run) {
        try {
            run();
        } catch (const UnsettledMovesError&) {
            return false;
        }
        return true;
    };
    const Case cases[] = {
        {"the rule applied again",
         [&](RefusingProvider& provider, InMemoryStorageClient& storage, FileMoveIntentLog& intents, const Rule& rule) {
             // A second rule with the same clause applied to the inbox while the server still
             // holds m1 and m2.
             return shownDone([&] { applyRuleToInbox(rule, provider, storage, intents, now, false); });
         },
         1},
        {"an apply cut short, carried out by the next poll",
         [&](RefusingProvider& provider, InMemoryStorageClient& storage, FileMoveIntentLog& intents, const Rule& rule) {
             // Records an apply as begun, as a run that quit would leave it; a new log on the same
             // file, the next run, inherits it and its poll carries it out.
             intents.beginApply(rule.id, rule.accountID);
             FileMoveIntentLog next(path.string());
             const bool done = shownDone([&] {
                 pollAccount(rule.accountID, storage, provider, [](const ScannerEvent&) {}, now, &next);
             });
             // The apply is not kept for later polls even though its moves are still held.
             EXPECT_TRUE(next.inheritedApplies(rule.accountID).empty()) << "tried again at every poll";
             return done;
         },
         1},
        {"an intent per try, as earlier versions wrote",
         [&](RefusingProvider&, InMemoryStorageClient&, FileMoveIntentLog& intents, const Rule& rule) {
             // Copies the open intent with new ids for it and its entries, so two intents cover
             // the same messages.
             auto copy = intents.pending(rule.accountID).at(0);
             copy.id = UUID::random();
             for (auto& entry : copy.entries) entry.id = UUID::random();
             intents.begin(copy);
             // Nothing is tried here, so nothing can be shown done.
             return false;
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file per case, removed when the round ends.
        path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
        struct RemoveFile {
            std::filesystem::path path;
            ~RemoveFile() { std::filesystem::remove(path); }
        } removeFile{path};
        auto account = makeAccount();
        account.syncCursorRaw = "c0";
        InMemoryStorageClient storage;
        storage.insertAccount(account);
        const auto rule =
            makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
        storage.insertRule(rule);
        RefusingProvider provider(account);
        provider.inner().seedInbox({makeMessage(account.id, "m1", "a@x.com"), makeMessage(account.id, "m2", "b@x.com")});
        // optional so the log can be replaced by a fresh reader of the same file, as after a
        // restart.
        std::optional<FileMoveIntentLog> intents(std::in_place, path.string());
        // The first apply: both moves are held and it fails with UnsettledMovesError.
        EXPECT_THROW(applyRuleToInbox(rule, provider, storage, *intents, now, false), UnsettledMovesError);

        const auto again = makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("x.com")),
                                    RuleDestination::spam(), 2000);
        storage.insertRule(again);
        EXPECT_FALSE(c.again(provider, storage, *intents, again)) << "shown done";
        // A new reader of the file sees exactly the expected number of open intents.
        EXPECT_EQ(FileMoveIntentLog(path.string()).pending(account.id).size(), c.openIntents)
            << "written into another intent";
        EXPECT_TRUE(storage.listLogEntries(account.id, 10).empty());

        provider.refusing = false;
        intents.emplace(path.string());
        // The fetch finishes the held moves and the poll logs each message once, even when two
        // intents named it.
        pollAccount(account.id, storage, provider, [](const ScannerEvent&) {}, now, &*intents);
        std::vector<std::string> logged;
        for (const auto& entry : storage.listLogEntries(account.id, 10)) logged.push_back(entry.messageID.value);
        // Sorted, since only which messages were logged is checked, not their order.
        std::sort(logged.begin(), logged.end());
        EXPECT_EQ(logged, (Lines{"m1", "m2"}));
        EXPECT_EQ(provider.inner().spamSnapshot(), (Lines{"m1", "m2"}));
        EXPECT_TRUE(intents->pending(account.id).empty());
    }
}

// A rule apply an earlier run left unfinished is carried out by the next poll. Only the server's
// own refusal gives it up (logged, and shown at every poll until the rule changes or goes), so
// that later polls do not try it again; the way to the server, the sign-in, the store or a quit
// keeps it for the poll after. Either way the poll reports what it did, then fails, as a failed
// poll is shown: with the error that kept it, or with the apply given up.
struct InheritedApplyFailure {
    // Names the case in test output.
    const char* name;
    // Plans the failure and returns its description.
    std::function<std::string(test::FaultyMailProvider&, test::FaultyStorageClient&)> disturb;
    // What the quit check hands the poll during the failing poll.
    bool quitting;
    // Whether the apply is kept for the next poll rather than given up.
    bool kept;
};
void PrintTo(const InheritedApplyFailure& c, std::ostream* out) { *out << c.name; }

// Gives each case its own intent file, deleted with the fixture.
class InheritedApplyFailures : public PollStepTest, public ::testing::WithParamInterface<InheritedApplyFailure> {
protected:
    ~InheritedApplyFailures() override { std::filesystem::remove(path); }
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
};

TEST_P(InheritedApplyFailures, GiveTheApplyUpOnlyWhenTheServerRefusedIt) {
    const auto& c = GetParam();
    // The apply of this x.com rule was left unfinished; old is the message it should move, and m1
    // from y.com is new mail no rule catches, so the poll fetches one message.
    const auto rule = addRule(RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::folder("Lists"));
    provider.inner().seedInbox({makeMessage(account.id, "old", "a@x.com")});
    FileMoveIntentLog(path.string()).beginApply(rule.id, account.id);  // the run that quit before applying
    // A second log on the same file, as the next run, which inherits the apply.
    FileMoveIntentLog next(path.string());
    const std::string failure = c.disturb(provider, storage);
    deliver("m1", "b@y.com");
    // Mutable so the second half can stop quitting before polling again.
    bool quitting = c.quitting;
    const auto pollNext = [&] {
        return pollAccount(account.id, storage, provider, events.sink(), [this] { return clock.now(); }, &next,
                           [&] { return quitting; });
    };
    // The start of a given-up text: the rule's summary with its destination after an arrow.
    const std::string givenUp = "Gave up applying the rule [from domain x.com \u2192 folder \"Lists\"] to the inbox: ";

    const std::string shown = failingPoll(pollNext);
    if (c.kept) {
        EXPECT_EQ(shown, failure);
    } else {
        // rfind from position 0 returns 0 only when the text starts with givenUp.
        EXPECT_EQ(shown.rfind(givenUp, 0), 0u) << shown;
        EXPECT_TRUE(shown.ends_with("Edit or delete the rule to clear this. The server answered: " + failure)) << shown;
    }
    // The poll still completes its own work and reports one fetched message before failing.
    EXPECT_EQ(events.kinds(), (Lines{"syncStarted", "syncCompleted"}));
    EXPECT_EQ(events.events().back().fetched, 1);
    const FileMoveIntentLog reopened(path.string());
    // Fresh readers of the file: a kept apply stays inherited, a given-up one moves to the
    // given-up list.
    EXPECT_EQ(FileMoveIntentLog(path.string()).inheritedApplies(account.id).size(), c.kept ? 1u : 0u);
    EXPECT_EQ(FileMoveIntentLog(path.string()).givenUpApplies(account.id).size(), c.kept ? 0u : 1u);
    // old stays in the inbox either way; m1 was never caught.
    EXPECT_EQ(provider.inner().inboxSnapshot(), (Lines{"m1", "old"}));

    // The cause has passed: a kept apply is finished; one given up is not tried again, and shows
    // until the rule changes.
    quitting = false;
    // Removes every planned failure the cases use, so the cause has passed.
    for (const char* op : {"searchInbox", "moveToFolder", "createFolder"}) provider.plan().clearFailures(op);
    for (const char* op : {"listRules", "insertLogEntry"}) storage.plan().clearFailures(op);
    const int searches = provider.plan().count("searchInbox");
    if (c.kept) {
        // The kept apply now runs: nothing new fetched, old moved and counted in autoMoved.
        EXPECT_EQ(pollNext(), (PollSummary{0, 1}));
        EXPECT_EQ(provider.inner().inboxSnapshot(), Lines{"m1"});
    } else {
        // A given-up apply fails each poll with the same text and is not searched again until
        // dismissGivenUp clears it; old is then left where it is.
        EXPECT_EQ(failingPoll(pollNext), shown);
        next.dismissGivenUp(rule.id);
        EXPECT_EQ(pollNext(), (PollSummary{0, 0}));
        EXPECT_EQ(provider.inner().inboxSnapshot(), (Lines{"m1", "old"}));
    }
    // Only the kept apply searched once more.
    EXPECT_EQ(provider.plan().count("searchInbox"), searches + (c.kept ? 1 : 0));
    EXPECT_EQ(events.kinds().back(), "syncCompleted");
    EXPECT_TRUE(FileMoveIntentLog(path.string()).inheritedApplies(account.id).empty());
    EXPECT_TRUE(FileMoveIntentLog(path.string()).givenUpApplies(account.id).empty());
}

// Builds a disturb that plans one error on op and returns describe of that error, the text
// expected from the poll.
template <class E>
std::function<std::string(test::FaultyMailProvider&, test::FaultyStorageClient&)> failing(const char* op, E error) {
    return [op, error](test::FaultyMailProvider& p, test::FaultyStorageClient&) {
        p.plan().fail(op, error);
        return describe(error);
    };
}

// Only the server's refusals are given up: the refused search, the refused create after a missing
// folder and the refused move. The connection, timeouts, sign-in, greeting, TLS, Gmail's 503, the
// store and an unknown error keep the apply, as does a network error while quitting.
INSTANTIATE_TEST_SUITE_P(
    Cases, InheritedApplyFailures,
    ::testing::Values(
        InheritedApplyFailure{"SearchRefused",
                              failing("searchInbox", ProviderError::unsupportedOperation("SEARCH refused")), false,
                              false},
        InheritedApplyFailure{"FolderRefused",
                              [](test::FaultyMailProvider& p, test::FaultyStorageClient&) {
                                  // messageNotFound from the move counts as a missing folder, so
                                  // the poll tries to create Lists and meets the refusal.
                                  p.makeFolderMissing("Lists", ProviderError::messageNotFound());
                                  const IMAPLibraryError refusal("create", "NO", "NOPERM", "not allowed");
                                  p.plan().fail("createFolder", refusal);
                                  return describe(refusal);
                              },
                              false, false},
        // libetpan's own word for a NO to UID MOVE.
        InheritedApplyFailure{"MoveRefused", failing("moveToFolder", IMAPLibraryError("uid move", "NO (error 21)")),
                              false, false},
        InheritedApplyFailure{"CutByTheQuit", failing("searchInbox", ProviderError::network("connection closed")),
                              true, true},
        InheritedApplyFailure{"LoginRejected", failing("searchInbox", ProviderError::notAuthenticated()), false,
                              true},
        // The IMAP client's failures, once the provider's own reconnect failed too.
        InheritedApplyFailure{
            "ConnectionLostInTheMove",
            failing("moveToFolder", IMAPLibraryError(MailboxFailureKind::connection, "uid move",
                                                     "connection lost: channel closed by the server")),
            false, true},
        InheritedApplyFailure{"TimedOut",
                              failing("searchInbox",
                                      IMAPLibraryError(MailboxFailureKind::timeout, "uid search",
                                                       "the server gave no complete answer within 30 s while "
                                                       "connecting and logging in")),
                              false, true},
        // What a server past its connections per user and address greets with.
        InheritedApplyFailure{"TurnedAwayByAByeGreeting",
                              failing("searchInbox", IMAPLibraryError(MailboxFailureKind::greeting, "connect",
                                                                      "server does not accept the connection")),
                              false, true},
        InheritedApplyFailure{"TLSHandshakeFailed",
                              failing("searchInbox",
                                      IMAPLibraryError(MailboxFailureKind::tls, "connect", "TLS handshake failed")),
                              false, true},
        InheritedApplyFailure{"SignInFailed",
                              failing("searchInbox", IMAPProviderError::loginFailed("login failed: NO "
                                                                                    "[AUTHENTICATIONFAILED]")),
                              false, true},
        InheritedApplyFailure{"GmailServerFault",
                              failing("searchInbox", GmailProviderError::unexpectedStatus(503, "try later")), false,
                              true},
        // The store is no answer of the server's: the apply waits, and the poll says why.
        InheritedApplyFailure{"StoreFailedToReadTheRules",
                              [](test::FaultyMailProvider&, test::FaultyStorageClient& storage) {
                                  // The poll itself reads the rules first, for the mail it brought.
                                  storage.plan().fail("listRules", std::runtime_error("database is locked"), 2);
                                  // A plain runtime_error is described by its own text.
                                  return std::string("database is locked");
                              },
                              false, true},
        InheritedApplyFailure{"UnknownError", failing("searchInbox", std::runtime_error("something else")), false,
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

// A store that fails to log what an unfinished apply moved fails the poll with its own error and
// keeps the apply: the next poll logs the move the server made and finds nothing left to move.
TEST_F(PollStepTest, AnUnfinishedApplyWhoseLogWriteFailsWaitsForTheNextPoll) {
    const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
    const auto rule = addRule(RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
    provider.inner().seedInbox({makeMessage(account.id, "old", "a@x.com")});
    // The apply a quit left open; next inherits it.
    FileMoveIntentLog(path.string()).beginApply(rule.id, account.id);
    FileMoveIntentLog next(path.string());
    // Only the first log write fails: the apply's move of old to spam goes through and its entry
    // is lost.
    storage.plan().fail("insertLogEntry", std::runtime_error("disk I/O error"), 1);
    const auto pollNext = [&] {
        return pollAccount(account.id, storage, provider, events.sink(), [this] { return clock.now(); }, &next);
    };

    EXPECT_EQ(failingPoll(pollNext), "disk I/O error");
    // The poll completed before failing with the store's error.
    EXPECT_EQ(events.kinds(), (Lines{"syncStarted", "syncCompleted"}));
    EXPECT_EQ(FileMoveIntentLog(path.string()).inheritedApplies(account.id).size(), 1u);
    EXPECT_TRUE(logEntries().empty());

    // The next poll logs old's move without moving anything; the summary counts it neither as
    // fetched nor as moved, but logChanged is still set.
    EXPECT_EQ(pollNext(), (PollSummary{0, 0}));
    ASSERT_EQ(logEntries().size(), 1u);
    EXPECT_EQ(logEntries()[0].messageID.value, "old");
    EXPECT_TRUE(events.events().back().logChanged);
    EXPECT_TRUE(FileMoveIntentLog(path.string()).inheritedApplies(account.id).empty());
    std::filesystem::remove(path);
}

// A cause that never passes: a kept apply fails every poll with it and is tried at each, a given-up
// one shows at each without being tried; neither makes the record grow.
TEST_F(PollStepTest, AnUnfinishedApplyThatNeverGoesThroughFailsEveryPollAndTheRecordStaysTheSame) {
    // Round false: the search fails with a network error; round true: it is refused. Rules and
    // mail stay in the fixture between rounds, so each round deletes its rule at the end.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "connection down");
        const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
        const auto rule = addRule(RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
        provider.inner().seedInbox({makeMessage(account.id, "old", "a@x.com")});
        FileMoveIntentLog(path.string()).beginApply(rule.id, account.id);
        FileMoveIntentLog next(path.string());
        // A failure planned with no call number hits every later search, so the previous round's
        // is cleared first.
        provider.plan().clearFailures("searchInbox");
        if (refused)
            provider.plan().fail("searchInbox", ProviderError::unsupportedOperation("SEARCH refused"));
        else
            provider.plan().fail("searchInbox", ProviderError::network("connection refused"));
        const auto pollNext = [&] {
            return pollAccount(account.id, storage, provider, events.sink(), [this] { return clock.now(); }, &next);
        };

        // The first poll records the outcome; the file's size and the search count after it are
        // the baseline for twenty more polls.
        const std::string first = failingPoll(pollNext);
        const auto size = std::filesystem::file_size(path);
        const int searches = provider.plan().count("searchInbox");
        for (int poll = 1; poll <= 20; ++poll) {
            EXPECT_EQ(failingPoll(pollNext), first);
            EXPECT_EQ(events.kinds().back(), "syncCompleted");
        }
        // A kept apply searches at each of the 20 polls; a given-up one never does.
        EXPECT_EQ(provider.plan().count("searchInbox"), searches + (refused ? 0 : 20));
        // The file does not grow: repeating the same failure writes nothing new.
        EXPECT_EQ(std::filesystem::file_size(path), size);
        EXPECT_EQ(FileMoveIntentLog(path.string()).inheritedApplies(account.id).size(), refused ? 0u : 1u);
        EXPECT_EQ(FileMoveIntentLog(path.string()).givenUpApplies(account.id).size(), refused ? 1u : 0u);
        EXPECT_TRUE(logEntries().empty());
        storage.inner().deleteRule(rule.id);
        std::filesystem::remove(path);
    }
}

// A given-up apply names its rule and how many of its messages stay in the inbox, in its log line
// and in the text every poll fails with; it outlives a restart and ends when its rule goes.
TEST(PollStepGivenUp, NamesTheRuleAndWhatStaysUntilTheRuleGoes) {
    struct Case {
        const char* name;
        std::vector<RuleClause> clauses;
        std::string cause;   // the server's answer to the move
        std::string text;    // what the poll fails with
    };
    const std::string longValue(300, 'v');  // no blank, no dot: nothing a cut could look for
    // The server's answer is cut to its first 400 bytes, the error's name included, followed by an
    // ellipsis.
    const std::string longCause(5000, 'n');
    std::string accents = "a";
    while (accents.size() < 81) accents += "\u00e9";  // two bytes each: the bound falls inside one
    // One clause: three messages, the first moved before the refusal, so 2 of 3 stay. Five
    // clauses: three are shown, each value cut to 80 bytes with an ellipsis, and the other two are
    // counted as "or 2 more".
    const std::vector<Case> cases{
        {"one clause",
         {RuleClause::from(AddressMatch::makeDomain("x.com"))},
         "MOVE refused",
         "Gave up applying the rule [from domain x.com \u2192 spam] to the inbox: 2 of its 3 messages stay there. "
         "Edit or delete the rule to clear this. The server answered: unsupportedOperation(\"MOVE refused\")"},
        {"long values cut to their bounds",
         {RuleClause::from(AddressMatch::makeDomain("x.com")), RuleClause::subjectContains(longValue),
          RuleClause::fromNameContains(accents), RuleClause::bodyContains("a"), RuleClause::bodyContains("b")},
         longCause,
         "Gave up applying the rule [from domain x.com or subject contains \"" + longValue.substr(0, 80) +
             "\u2026\" or sender name contains \"" + accents.substr(0, 79) +
             "\u2026\" or 2 more \u2192 spam] to the inbox: 2 of its 3 messages stay there. Edit or delete the rule "
             "to clear this. The server answered: " +
             ("unsupportedOperation(\"" + longCause).substr(0, 400) + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
        auto account = makeAccount();
        account.syncCursorRaw = "c0";
        InMemoryStorageClient storage;
        storage.insertAccount(account);
        // makeRule takes one clause; the full list is set afterwards.
        auto rule = makeRule(account.id, c.clauses.front(), RuleDestination::spam());
        rule.clauses = c.clauses;
        storage.insertRule(rule);
        CutShortProvider provider(account);
        // The cut throws a refusal, so the apply is given up after the first message moved.
        provider.cut = [cause = c.cause] { throw ProviderError::unsupportedOperation(cause); };
        provider.inner().seedInbox({makeMessage(account.id, "m0", "a@x.com"), makeMessage(account.id, "m1", "b@x.com"),
                                    makeMessage(account.id, "m2", "c@x.com")});
        FileMoveIntentLog(path.string()).beginApply(rule.id, account.id);
        // Log lines older than this are left out of the check.
        const auto since = Date::now();
        // Returns the failure's description, or "completed" when the poll succeeds.
        const auto pollOnce = [&](FileMoveIntentLog& intents) -> std::string {
            try {
                pollAccount(account.id, storage, provider, [](const ScannerEvent&) {}, [] { return Date{5}; },
                            &intents);
            } catch (const std::exception& error) {
                return describe(error);
            }
            return "completed";
        };
        {
            // Closed at the end of its block, as a run that ends.
            FileMoveIntentLog next(path.string());
            EXPECT_EQ(pollOnce(next), c.text);
        }
        std::vector<std::string> lines;
        // Exactly one polling line names the rule: the give-up is logged once, prefixed with the
        // account and rule ids.
        for (const auto& entry : processLogBuffer().entries(since, AppLog::subsystem))
            if (entry.category == "polling" && entry.message.find(rule.id.uuidString()) != std::string::npos)
                lines.push_back(entry.message);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "poll account=" + account.id.uuidString() + ": rule " + rule.id.uuidString() + ": " + c.text);

        // A new run shows the same text; once the rule is deleted the poll completes and the
        // record is gone.
        FileMoveIntentLog restarted(path.string());
        EXPECT_EQ(pollOnce(restarted), c.text);
        storage.deleteRule(rule.id);
        EXPECT_EQ(pollOnce(restarted), "completed");
        EXPECT_TRUE(FileMoveIntentLog(path.string()).givenUpApplies(account.id).empty());
        std::filesystem::remove(path);
    }
}

// Unfinished applies whose searches miss the messages their rules were made from look for them in
// one listing of the inbox, not one each; what an earlier apply moved is not moved again.
TEST_F(PollStepTest, UnfinishedAppliesListTheInboxOnceForTheirFirstMessages) {
    const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
    // Three unfinished applies follow, each with a subject clause that never matches, made from
    // messages o1, o2 and o1; their searches find nothing, so they look for their origin messages.
    provider.inner().seedInbox({makeMessage(account.id, "o1", "a@y.com"), makeMessage(account.id, "o2", "b@y.com"),
                                makeMessage(account.id, "o3", "c@y.com"), makeMessage(account.id, "keep", "d@y.com")});
    {
        // Closed before next opens the same file.
        FileMoveIntentLog earlier(path.string());
        // The third rule was made from the first one's message, which that one moves.
        for (const char* origin : {"o1", "o2", "o1"}) {
            auto rule = addRule(RuleClause::subjectContains("never said"), RuleDestination::spam());
            rule.createdFromMessageID = MessageID{ProviderKind::imap, origin};
            storage.inner().updateRule(rule);
            earlier.beginApply(rule.id, account.id);
        }
    }
    FileMoveIntentLog next(path.string());

    // Two moved: o1 by the first apply, o2 by the second; the third finds o1 gone and moves
    // nothing.
    EXPECT_EQ(pollAccount(account.id, storage, provider, events.sink(), [this] { return clock.now(); }, &next),
              (PollSummary{0, 2}));
    // One inbox listing serves all three.
    EXPECT_EQ(provider.plan().count("listInbox"), 1);
    EXPECT_EQ(provider.inner().inboxSnapshot(), (Lines{"keep", "o3"}));
    EXPECT_EQ(logEntries().size(), 2u);
    std::filesystem::remove(path);
}

// The poll says the log changed exactly when an unfinished apply it carried out logged a move,
// also when the apply failed after its first command: the lists that count the log reload then,
// and only then.
struct InheritedApplyLogging {
    const char* name;
    // Senders of the seeded inbox, one message each, named m0, m1 and so on.
    std::vector<std::string> inboxSenders;
    std::function<void()> cut;  // none: the move goes through
    // The autoMoved count expected in syncCompleted, equal to the number of log entries.
    int64_t autoMoved;
};
void PrintTo(const InheritedApplyLogging& c, std::ostream* out) { *out << c.name; }

class InheritedApplyLog : public ::testing::TestWithParam<InheritedApplyLogging> {
protected:
    ~InheritedApplyLog() override { std::filesystem::remove(path); }
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
};

// An unfinished spam apply for x.com over an inbox of the case's senders; the provider cuts the
// move after its first message when cut is set.
TEST_P(InheritedApplyLog, ChangesOnlyWhenTheApplyLoggedAMove) {
    const auto& c = GetParam();
    auto account = makeAccount();
    account.syncCursorRaw = "c0";
    InMemoryStorageClient storage;
    storage.insertAccount(account);
    const auto rule =
        makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
    storage.insertRule(rule);
    CutShortProvider provider(account);
    provider.cut = c.cut;
    std::vector<Message> inbox;
    for (const auto& sender : c.inboxSenders)
        inbox.push_back(makeMessage(account.id, "m" + std::to_string(inbox.size()), sender));
    provider.inner().seedInbox(inbox);
    FileMoveIntentLog(path.string()).beginApply(rule.id, account.id);
    FileMoveIntentLog intents(path.string());
    test::EventRecorder events;

    try {
        pollAccount(account.id, storage, provider, events.sink(), [] { return Date{5}; }, &intents);
    } catch (const std::exception&) {
        // With cut unset, even a two-message move goes through whole.
        EXPECT_TRUE(c.cut) << "only a cut apply fails the poll";
    }

    ASSERT_EQ(events.kinds(), (Lines{"syncStarted", "syncCompleted"}));
    const auto completed = events.events().back();
    EXPECT_EQ(completed.autoMoved, c.autoMoved);
    // logChanged follows exactly whether any move was logged.
    EXPECT_EQ(completed.logChanged, c.autoMoved > 0);
    EXPECT_EQ(storage.listLogEntries(account.id, 10).size(), static_cast<size_t>(c.autoMoved));
}

// Traces: one y.com message matches nothing, 0; two x.com messages all move, 2; a refusal or a
// lost connection after the first, 1 in both.
INSTANTIATE_TEST_SUITE_P(
    Cases, InheritedApplyLog,
    ::testing::Values(InheritedApplyLogging{"MatchedNothing", {"a@y.com"}, nullptr, 0},
                      InheritedApplyLogging{"MovedAll", {"a@x.com", "b@x.com"}, nullptr, 2},
                      InheritedApplyLogging{"RefusedAfterLoggingPart",
                                            {"a@x.com", "b@x.com"},
                                            [] { throw ProviderError::unsupportedOperation("MOVE refused"); },
                                            1},
                      InheritedApplyLogging{"ConnectionLostAfterLoggingPart",
                                            {"a@x.com", "b@x.com"},
                                            [] { throw ProviderError::network("connection reset"); },
                                            1}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes two intents, logs one entry of the first and completes the second, then adds a torn line;
// a reopen reads past it and returns only the first intent with its unlogged entry.
TEST(FileMoveIntentLogTest, OpenIntentsSurviveAReopenWithoutWhatWasLoggedOrCompleted) {
    const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
    const auto account = makeAccount();
    auto entry = [&](const std::string& id) {
        return AutoMoveLogEntry{UUID::random(), account.id, MessageID{ProviderKind::imap, id},
                                MessageSnapshot{EmailAddress{"a@x.com", std::nullopt}, "s", Date{1}}, UUID::random(),
                                Date{}, false, RuleDestination::folder("Lists")};
    };
    const MoveIntent open{UUID::random(), account.id, RuleDestination::folder("Lists"), {entry("1"), entry("2")}};
    const MoveIntent done{UUID::random(), account.id, RuleDestination::spam(), {entry("3")}};
    {
        FileMoveIntentLog log(path.string());
        log.begin(open);
        log.begin(done);
        log.logged(open.id, {open.entries[0].id});
        log.complete(done.id);
    }
    std::ofstream(path, std::ios::app) << "{\"begin\": \"cut short";  // a crash in the middle of a line
    // Opening still works though the last line is incomplete.
    FileMoveIntentLog reopened(path.string());
    const auto pending = reopened.pending(account.id);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, open.id);
    EXPECT_EQ(pending[0].entries, std::vector<AutoMoveLogEntry>{open.entries[1]});
    // Completing it leaves nothing pending for a later reader.
    reopened.complete(open.id);
    EXPECT_TRUE(FileMoveIntentLog(path.string()).pending(account.id).empty());
    std::filesystem::remove(path);
}

// An intent and each logged batch are on disk before the server is asked, in one synced write;
// a completion may wait for the next one.
TEST(FileMoveIntentLogTest, EachStepIsOneSyncedWriteAndACompletionWaitsForTheNext) {
    const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
    const auto account = makeAccount();
    auto entry = [&](const std::string& id) {
        return AutoMoveLogEntry{UUID::random(), account.id, MessageID{ProviderKind::imap, id},
                                MessageSnapshot{EmailAddress{"a@x.com", std::nullopt}, "s", Date{1}}, UUID::random(),
                                Date{}, false, RuleDestination::spam()};
    };
    const MoveIntent intent{UUID::random(), account.id, RuleDestination::spam(), {entry("1"), entry("2"), entry("3")}};
    const UUID rule = UUID::random();
    FileMoveIntentLog log(path.string());
    struct Step {
        std::string label;
        std::function<void()> call;
        // How many synced writes the call should add.
        uint64_t synced;
    };
    // Begin, logged, beginApply and endApply each sync once; complete syncs nothing on its own.
    const std::vector<Step> steps = {
        {"the intent", [&] { log.begin(intent); }, 1},
        {"what one command logged", [&] { log.logged(intent.id, {intent.entries[0].id, intent.entries[1].id}); }, 1},
        {"the completion", [&] { log.complete(intent.id); }, 0},
        {"an apply begun", [&] { log.beginApply(rule, account.id); }, 1},
        {"the apply ended", [&] { log.endApply(rule); }, 1},
    };
    for (const auto& step : steps) {
        // syncedWrites counts synced writes in the process; the difference across one call is what
        // that call synced.
        const auto before = syncedWrites();
        step.call();
        EXPECT_EQ(syncedWrites() - before, step.synced) << step.label;
    }
    std::filesystem::remove(path);
}

// A large move's lines go once it is done: each retry of a refused one would else leave them for
// good, until the next start.
TEST(FileMoveIntentLogTest, ALargeMoveDoneLeavesTheFileAtItsSize) {
    const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
    const auto account = makeAccount();
    FileMoveIntentLog log(path.string());
    log.beginApply(UUID::random(), account.id);
    // The size with only the begun apply in the file.
    const auto size = std::filesystem::file_size(path);
    MoveIntent intent{UUID::random(), account.id, RuleDestination::spam(), {}};
    // Adds entries until their count times 100 reaches compactAfterBytes; the check after begin
    // confirms the written intent passed the bound.
    while (intent.entries.size() * 100 < FileMoveIntentLog::compactAfterBytes)
        intent.entries.push_back(AutoMoveLogEntry{
            UUID::random(), account.id, MessageID{ProviderKind::imap, std::to_string(intent.entries.size())},
            MessageSnapshot{EmailAddress{"a@x.com", std::nullopt}, "s", Date{1}}, UUID::random(), Date{}, false,
            RuleDestination::spam()});
    log.begin(intent);
    EXPECT_GT(std::filesystem::file_size(path), FileMoveIntentLog::compactAfterBytes);
    log.complete(intent.id);
    // Completing the large intent rewrites the file back to the apply alone, and the apply
    // survives that rewrite.
    EXPECT_EQ(std::filesystem::file_size(path), size);
    EXPECT_EQ(FileMoveIntentLog(path.string()).inheritedApplies(account.id).size(), 1u);
    std::filesystem::remove(path);
}

TEST(FileMoveIntentLogTest, AnApplyNeverEndedOutlivesStartsThatDoNotFinishIt) {
    const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
    const auto account = makeAccount();
    // cut stands for the apply a quit interrupted; ended was finished in the same run.
    const UUID cut = UUID::random(), ended = UUID::random();
    {
        FileMoveIntentLog log(path.string());  // the run a quit cut in its apply
        log.beginApply(cut, account.id);
        log.beginApply(ended, account.id);
        log.endApply(ended);
        EXPECT_TRUE(log.inheritedApplies(account.id).empty());  // its own are still under way
    }
    // A start offline (nothing polled, nothing applied) and its quit: the file is written anew.
    EXPECT_EQ(FileMoveIntentLog(path.string()).inheritedApplies(account.id), std::vector<UUID>{cut});
    // The apply is still inherited after the rewrite.
    FileMoveIntentLog third(path.string());
    EXPECT_EQ(third.inheritedApplies(account.id), std::vector<UUID>{cut});
    // Ending it in the third run removes it for all later readers.
    third.endApply(cut);
    EXPECT_TRUE(FileMoveIntentLog(path.string()).inheritedApplies(account.id).empty());
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace qh
