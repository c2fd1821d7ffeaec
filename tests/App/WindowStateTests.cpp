/*
 * Tests how accounts get their colours and how the main window sums up per-account sync. The small
 * builders turn a textual id and a status into the Account and SyncStateView values that the
 * table-driven cases need. accountColor picks a palette entry by an account's rank among the
 * listed ids. aggregateSync folds a map of views keyed by UUID into one status by precedence, and
 * latestSyncedAt, reauthAccount and listedSyncStateViews read the same map. In every one of them,
 * only accounts in the given list count.
 */
#include <gtest/gtest.h>

#include "App/Widgets/AccountPalette.h"
#include "App/Main/WindowState.h"

namespace qh {
namespace {

// The optional from UUID::fromString is dereferenced, so the id text must parse. The email and
// name have defaults, so a case that cares only about ids passes one argument.
Account account(const char* id, std::string email = "a@example.com", std::string name = "") {
    Account a;
    a.id = *UUID::fromString(id);
    a.emailAddress = std::move(email);
    a.displayName = std::move(name);
    return a;
}

// In text the order is A < B < C, so a case can read ranks off directly.
const char* const idA = "11111111-1111-1111-1111-111111111111";
const char* const idB = "22222222-2222-2222-2222-222222222222";
const char* const idC = "33333333-3333-3333-3333-333333333333";

// The optional seconds become a Date only when given. idle(std::nullopt) is an idle account with
// no time, which aggregateSync reports as nothing.
SyncStateView idle(std::optional<double> at) {
    return {SyncStateView::Status::idle, {}, at ? std::optional<Date>(Date{*at}) : std::nullopt};
}
SyncStateView syncing(std::optional<double> at = std::nullopt) {
    return {SyncStateView::Status::syncing, {}, at ? std::optional<Date>(Date{*at}) : std::nullopt};
}
SyncStateView failed(std::string message, std::optional<double> at = std::nullopt) {
    return {SyncStateView::Status::error, std::move(message), at ? std::optional<Date>(Date{*at}) : std::nullopt};
}
SyncStateView reauth(std::optional<double> at = std::nullopt) {
    return {SyncStateView::Status::needsReauth, {}, at ? std::optional<Date>(Date{*at}) : std::nullopt};
}

// entry is the expected palette index. With ids listed, it is the asked id's position in sorted id
// order: idC among {idC, idA, idB} ranks third, so its index is 2. An id that is not listed takes
// the fallback entry the case names.
TEST(AccountPaletteTest, ColoursFollowRankAmongIDsAndFallBackToTheTextSum) {
    struct Case {
        const char* name;
        std::vector<const char*> listed;
        const char* asked;
        size_t entry;
    };
    const std::vector<Case> cases = {
        {"all-zero id, empty list", {}, "00000000-0000-0000-0000-000000000000", 4},
        {"worked fallback", {idA}, "DEADBEEF-0000-0000-0000-000000000001", 5},
        {"first in id order", {idC, idB, idA}, idA, 0},
        {"rank, not list order", {idC, idA, idB}, idC, 2},
        {"second in id order", {idB, idA}, idB, 1},
    };
    for (const Case& c : cases) {
        std::vector<Account> accounts;
        for (const char* id : c.listed) accounts.push_back(account(id));
        EXPECT_EQ(accountColor(*UUID::fromString(c.asked), accounts), accountPalette()[c.entry]) << c.name;
    }
    // Pins the first and eighth entries, so a change to the palette's colours shows up here and
    // not only in the rank cases.
    EXPECT_EQ(accountPalette()[0], QColor::fromRgbF(0.91f, 0.3f, 0.45f));
    EXPECT_EQ(accountPalette()[7], QColor::fromRgbF(0.85f, 0.45f, 0.65f));
}

// Ids of repeated digits 1 to 9 sort in numeric order, so account i has rank i. With eight
// entries, the ninth account's rank 8 wraps round to entry 0, the first account's colour.
TEST(AccountPaletteTest, NineAccountsWrapAroundAndEightAreAllDifferent) {
    std::vector<Account> accounts;
    for (int i = 1; i <= 9; ++i) {
        std::string id = std::string(8, char('0' + i)) + "-0000-0000-0000-000000000000";
        accounts.push_back(account(id.c_str()));
    }
    std::vector<QColor> colours;
    for (int i = 0; i < 8; ++i) colours.push_back(accountColor(accounts[i].id, accounts));
    for (int i = 0; i < 8; ++i)
        for (int j = i + 1; j < 8; ++j) EXPECT_NE(colours[i], colours[j]);
    EXPECT_EQ(accountColor(accounts[8].id, accounts), colours[0]);
}

// The key depends only on the sorted ids, not on list order, email or display name. An empty list
// gives an empty string.
TEST(WindowStateTest, AccountIDsKeyIsTheSortedIDs) {
    EXPECT_EQ(accountIDsKey({}), "");
    EXPECT_EQ(accountIDsKey({account(idB), account(idA)}), std::string(idA) + "," + idB);
    Account renamed = account(idA, "other@example.com", "Renamed");
    EXPECT_EQ(accountIDsKey({renamed, account(idB)}), accountIDsKey({account(idB), account(idA)}));
}

// The order is needsReauth, then error, then syncing, then idle. Idle takes the newer time: 100
// and 400 give 400. A non-idle status carries no time. Among errors, the message of the first
// account in list order wins, even when that account's state went in second.
TEST(WindowStateTest, AggregateSyncFoldsInPrecedence) {
    using Kind = AggregateSync::Kind;
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, SyncStateView>> states;
        std::optional<AggregateSync> expected;
    };
    const std::vector<Case> cases = {
        {"nothing reported", {}, std::nullopt},
        {"idle without a time", {{idA, idle(std::nullopt)}}, std::nullopt},
        {"two idle: the newer", {{idA, idle(100)}, {idB, idle(400)}}, AggregateSync{Kind::idle, Date{400}, {}}},
        {"syncing beats idle", {{idA, syncing()}, {idB, idle(400)}}, AggregateSync{Kind::syncing, {}, {}}},
        {"error beats syncing", {{idA, syncing()}, {idB, failed("boom")}}, AggregateSync{Kind::error, {}, "boom"}},
        {"first error in account order", {{idB, failed("second")}, {idA, failed("first")}},
         AggregateSync{Kind::error, {}, "first"}},
        {"reauth beats everything", {{idA, failed("x")}, {idB, reauth()}, {idC, syncing()}},
         AggregateSync{Kind::needsReauth, {}, {}}},
        {"time of a non-idle account is ignored", {{idA, syncing(900)}, {idB, idle(100)}},
         AggregateSync{Kind::syncing, {}, {}}},
        {"non-idle time not used for idle", {{idA, failed("x", 900)}}, AggregateSync{Kind::error, {}, "x"}},
    };
    // This list fixes the account order that picks the first error.
    const std::vector<Account> accounts = {account(idA), account(idB), account(idC)};
    for (const Case& c : cases) {
        SyncStateViews states;
        for (const auto& [id, state] : c.states) states[*UUID::fromString(id)] = state;
        EXPECT_EQ(aggregateSync(accounts, states), c.expected) << c.name;
    }
    // The same state for idA counts for nothing when no accounts are listed, or when only idB is.
    SyncStateViews states{{*UUID::fromString(idA), idle(5)}};
    EXPECT_EQ(aggregateSync({}, states), std::nullopt) << "no accounts";
    // A state of an account no longer listed does not count.
    EXPECT_EQ(aggregateSync({account(idB)}, states), std::nullopt);
}

// The third argument is the error for an account list that could not be read. It outranks an
// account's error and syncing, and holds even with no accounts, but needsReauth still comes first.
TEST(WindowStateTest, AnAccountListThatCannotBeReadIsTheFirstError) {
    using Kind = AggregateSync::Kind;
    struct Case {
        const char* name;
        std::vector<Account> accounts;
        std::vector<std::pair<const char*, SyncStateView>> states;
        std::optional<AggregateSync> expected;
    };
    const std::vector<Case> cases = {
        {"no accounts at all", {}, {}, AggregateSync{Kind::error, {}, "unreadable"}},
        {"before an account's error",
         {account(idA)},
         {{idA, failed("boom")}},
         AggregateSync{Kind::error, {}, "unreadable"}},
        {"over syncing", {account(idA)}, {{idA, syncing()}}, AggregateSync{Kind::error, {}, "unreadable"}},
        {"reauth still first", {account(idA)}, {{idA, reauth()}}, AggregateSync{Kind::needsReauth, {}, {}}},
    };
    for (const Case& c : cases) {
        SyncStateViews states;
        for (const auto& [id, state] : c.states) states[*UUID::fromString(id)] = state;
        EXPECT_EQ(aggregateSync(c.accounts, states, "unreadable"), c.expected) << c.name;
    }
}

// Unlike the idle time of aggregateSync, this takes the newest time of any status: the error at
// 500 beats the idle at 300.
TEST(WindowStateTest, LatestSyncedAtTakesEveryStatusIntoAccount) {
    const std::vector<Account> accounts = {account(idA), account(idB)};
    SyncStateViews states{{*UUID::fromString(idA), failed("x", 500)}, {*UUID::fromString(idB), idle(300)}};
    EXPECT_EQ(latestSyncedAt(accounts, states), Date{500});
    EXPECT_EQ(latestSyncedAt({account(idB)}, states), Date{300}) << "the removed account's time no longer counts";
    EXPECT_EQ(latestSyncedAt(accounts, {}), std::nullopt);
}

// The result is the first listed account whose sync view is needsReauth, other than the dismissed
// id. Dismissing the only such account leaves none, and an error view is not a reauth.
TEST(WindowStateTest, ReauthAccountSkipsTheDismissedOne) {
    Account a = account(idA, "a@example.com");
    a.status = AccountStatus::needsReauth;  // the stored status alone shows nothing
    const std::vector<Account> accounts = {a, account(idB, "b@example.com")};
    const UUID ida = *UUID::fromString(idA), idb = *UUID::fromString(idB);

    EXPECT_EQ(reauthAccount(accounts, {}, std::nullopt), std::nullopt);
    SyncStateViews both{{ida, reauth()}, {idb, reauth()}};
    EXPECT_EQ(reauthAccount(accounts, both, std::nullopt)->id, ida);
    EXPECT_EQ(reauthAccount(accounts, both, ida)->id, idb);
    EXPECT_EQ(reauthAccount(accounts, both, idb)->id, ida) << "dismissing the second brings the first back";
    EXPECT_EQ(reauthAccount(accounts, {{ida, reauth()}}, ida), std::nullopt);
    EXPECT_EQ(reauthAccount(accounts, {{ida, failed("x")}}, std::nullopt), std::nullopt);
}

// The window reads the states of listed accounts only: a stream of events naming invented ids
// leaves its work per event as it was.
TEST(WindowStateTest, SyncStateViewsCoverListedAccountsOnly) {
    using SyncState = AppEnvironment::AccountSyncState;
    const UUID ida = *UUID::fromString(idA), idb = *UUID::fromString(idB);
    // One listed account has a state, and 50 random unlisted ids each claim needsReauth. The view
    // built for idA keeps only its status, message and date. The two counts have no part in it.
    AppEnvironment::SyncStates states{
        {ida, SyncState{Date{500}, 3, 1, SyncState::SyncStatus::error("boom")}}};
    for (int unlisted = 0; unlisted < 50; ++unlisted)
        states[UUID::random()] = SyncState{std::nullopt, 0, 0, SyncState::SyncStatus::needsReauth()};

    const SyncStateViews views = listedSyncStateViews({account(idA), account(idB)}, states);

    EXPECT_EQ(views, (SyncStateViews{{ida, failed("boom", 500)}}));
    EXPECT_FALSE(views.contains(idb)) << "a listed account without a state has none";
}

}  // namespace
}  // namespace qh
