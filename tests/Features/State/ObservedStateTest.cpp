/*
 * Counts, case by case, how many change signals each state object emits when a setter, reload or
 * event repeats a value or changes it. Objects builds a fresh fake backend with one account, one
 * inbox message, one folder, one rule and one log entry, plus one instance of every view model
 * over it. Each NotificationCase primes its Objects, then returns the count that
 * notificationsDuring measured around a single action. The loop compares that count with the
 * expected one, building a new Objects per case so that no case sees another's state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Contracts/ContractFixtures.h"
#include "Engine/Samples.h"
#include "FakeBackend.h"
#include "Features/State/AccountManagementViewModel.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/AutoMovedViewModel.h"
#include "Features/State/InboxViewModel.h"
#include "Features/State/RulesListViewModel.h"
#include "Features/State/TaggingPopoverViewModel.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

using test::await;
using test::awaitSuccess;
using test::notificationsDuring;
using Mode = TaggingPopoverViewModel::Mode;

// One of each observable object, over one fake backend with one account.
struct Objects {
    // The body runs after every member below has been built, so the view models exist before the
    // data is seeded and see it only when a case loads or reloads.
    Objects() {
        backend->setAccounts({account});
        backend->setInbox(account.id, {test::makeMessage(account.id, "m1", "ann@example.com")});
        backend->setFolders({"Archive"});
        backend->storage()->insertRule(test::makeRule(account.id, Date{10}));
        backend->storage()->insertLogEntry(test::makeLogEntry(account.id, Date{20}));
    }

    // Declared first because members are built in declaration order, and the view model
    // initializers below read account.id.
    Account account = test::makeAccount("user@example.com");
    // Must come before env and the view models, which all take it at construction.
    std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
    AppEnvironment env{backend};
    InboxViewModel inbox{backend, {account.id}};
    // Starts in folderUnlocked mode with no body phrase, so nothing is chosen and the destination
    // is a folder with an empty name; the cases below rely on that starting point.
    TaggingPopoverViewModel tagging{test::makeMessage(account.id, "m1", "ann@example.com"), backend, backend,
                                    std::nullopt, Mode::folderUnlocked};
    // The update and destroy operations are null; no case here calls them, only load.
    RulesListViewModel rules{{account.id}, backend->storage(), nullptr, nullptr};
    AutoMovedViewModel autoMoved{{account.id}, {}, backend->storage()};
    // Holds the address of env, which is declared earlier and so is destroyed later.
    AccountManagementViewModel accounts{&env, nullptr};
};

// One row of the table: a label for failure output, an action whose signal count is returned, and
// the count it must give.
struct NotificationCase {
    std::string name;
    // Takes the fresh Objects by reference, primes it as needed, and returns how often the watched
    // signal fired during the final action only.
    std::function<qsizetype(Objects&)> notifications;
    qsizetype expected;
};

// An equal value tells nobody; changes in place, the rules list and a real change always tell.
TEST(ObservedState, NotifiesOnlyWhatTheObserversMustSee) {
    // An id that belongs to no seeded account; it serves as the other active account, as the
    // user's id and as the unlisted account to remove.
    const UUID other = UUID::random();
    const std::vector<NotificationCase> cases{
        {"active account set to the same id",
         [](Objects& o) {
             // A first set outside the measured action, so the measured set repeats the current
             // value and must stay silent.
             o.env.setActiveAccountID(o.account.id);
             return notificationsDuring(&o.env, &AppEnvironment::activeAccountIDChanged,
                                        [&] { o.env.setActiveAccountID(o.account.id); });
         },
         0},
        {"active account set to another id",
         [other](Objects& o) {
             return notificationsDuring(&o.env, &AppEnvironment::activeAccountIDChanged,
                                        [&] { o.env.setActiveAccountID(other); });
         },
         1},
        {"current user set to the same record",
         [other](Objects& o) {
             // The same record is set twice, yet one notification is still expected for the second
             // set.
             const APIClient::UserResponse user{other, "ann@example.com"};
             o.env.setCurrentUser(user);
             return notificationsDuring(&o.env, &AppEnvironment::currentUserChanged,
                                        [&] { o.env.setCurrentUser(user); });
         },
         1},
        {"accounts reloaded unchanged",
         [](Objects& o) {
             // The first reload fills the list, so the measured reload reads the same single
             // account.
             awaitSuccess(o.env.reload());
             return notificationsDuring(&o.env, &AppEnvironment::accountsChanged,
                                        [&] { awaitSuccess(o.env.reload()); });
         },
         0},
        {"accounts reloaded changed",
         [](Objects& o) {
             awaitSuccess(o.env.reload());
             // With the backend emptied, the measured reload goes from one account to none, which
             // is a real change.
             o.backend->setAccounts({});
             return notificationsDuring(&o.env, &AppEnvironment::accountsChanged,
                                        [&] { awaitSuccess(o.env.reload()); });
         },
         1},
        {"accounts without an unlisted one, in place",
         [other](Objects& o) {
             // Removing an id that is not listed leaves the list equal, but the case still expects
             // one notification.
             return notificationsDuring(&o.env, &AppEnvironment::accountsChanged,
                                        [&] { awaitSuccess(o.env.removeAccount(other)); });
         },
         1},
        {"sync state folded again unchanged, in place",
         [](Objects& o) {
             // Folding the same sync-started event twice still gives one notification on the
             // second fold.
             const auto started = ScannerEvent::syncStarted(o.account.id);
             awaitSuccess(o.env.handleEvent(started));
             return notificationsDuring(&o.env, &AppEnvironment::syncStatesChanged,
                                        [&] { awaitSuccess(o.env.handleEvent(started)); });
         },
         1},
        {"inbox reloaded unchanged",
         [](Objects& o) {
             awaitSuccess(o.inbox.load());
             return notificationsDuring(&o.inbox, &InboxViewModel::messagesChanged,
                                        [&] { awaitSuccess(o.inbox.load()); });
         },
         0},
        {"inbox loading flag over one load",
         [](Objects& o) {
             // One load flips the flag on and then off again: two notifications.
             return notificationsDuring(&o.inbox, &InboxViewModel::isLoadingChanged,
                                        [&] { awaitSuccess(o.inbox.load()); });
         },
         2},
        {"inbox failing again with the same error",
         [](Objects& o) {
             // Both loads fail, so they use await rather than awaitSuccess; the second failure
             // carries the same error as the first and must not notify.
             o.backend->fail("fetchInbox", ProviderError::network("down"));
             await(o.inbox.load());
             return notificationsDuring(&o.inbox, &InboxViewModel::loadErrorChanged,
                                        [&] { await(o.inbox.load()); });
         },
         0},
        {"selected message set to the same one",
         [](Objects& o) {
             // The selection id is built with the imap kind, whatever kind the seeded message has;
             // only setting it twice matters here.
             const AccountMessageID m1{o.account.id, MessageID{ProviderKind::imap, "m1"}};
             o.inbox.setSelectedAccountMessageID(m1);
             return notificationsDuring(&o.inbox, &InboxViewModel::selectedAccountMessageIDChanged,
                                        [&] { o.inbox.setSelectedAccountMessageID(m1); });
         },
         0},
        {"tagging choice set to what it is",
         [](Objects& o) {
             return notificationsDuring(&o.tagging, &TaggingPopoverViewModel::useFromChanged,
                                        [&] { o.tagging.setUseFrom(false); });
         },
         0},
        {"tagging choice flipped",
         [](Objects& o) {
             return notificationsDuring(&o.tagging, &TaggingPopoverViewModel::useFromChanged,
                                        [&] { o.tagging.setUseFrom(true); });
         },
         1},
        {"destination set to the same folder",
         [](Objects& o) {
             // Picking News first makes the measured pick a repeat; the next case starts from the
             // empty folder name instead, so the same pick there is a change.
             o.tagging.setDestination(RuleDestination::folder("News"));
             return notificationsDuring(&o.tagging, &TaggingPopoverViewModel::destinationChanged,
                                        [&] { o.tagging.setDestination(RuleDestination::folder("News")); });
         },
         0},
        {"destination set to another folder",
         [](Objects& o) {
             return notificationsDuring(&o.tagging, &TaggingPopoverViewModel::destinationChanged,
                                        [&] { o.tagging.setDestination(RuleDestination::folder("News")); });
         },
         1},
        {"creating a folder already offered",
         [](Objects& o) {
             // Loading first offers the seeded Archive folder, so creating it again leaves the
             // offered list equal.
             awaitSuccess(o.tagging.loadFolders());
             return notificationsDuring(&o.tagging, &TaggingPopoverViewModel::availableFoldersChanged,
                                        [&] { awaitSuccess(o.tagging.createFolder("Archive")); });
         },
         0},
        {"rules reloaded unchanged, rows having no equality",
         [](Objects& o) {
             // Rows cannot be compared, so even an identical reload is expected to notify once.
             awaitSuccess(o.rules.load());
             return notificationsDuring(&o.rules, &RulesListViewModel::rulesChanged,
                                        [&] { awaitSuccess(o.rules.load()); });
         },
         1},
        {"auto-moved log reloaded unchanged",
         [](Objects& o) {
             // Both loads pass the same limit, so the entries come back equal.
             awaitSuccess(o.autoMoved.load(1000));
             return notificationsDuring(&o.autoMoved, &AutoMovedViewModel::entriesChanged,
                                        [&] { awaitSuccess(o.autoMoved.load(1000)); });
         },
         0},
        {"clearing an add error that is not there",
         [](Objects& o) {
             return notificationsDuring(&o.accounts, &AccountManagementViewModel::addErrorChanged,
                                        [&] { o.accounts.clearError(); });
         },
         0},
    };
    // SCOPED_TRACE puts each case's name on any failure message, and a new Objects per case keeps
    // earlier actions out of later counts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Objects objects;
        EXPECT_EQ(c.notifications(objects), c.expected);
    }
}

}  // namespace
}  // namespace qh
