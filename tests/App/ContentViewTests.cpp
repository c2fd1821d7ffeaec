/*
 * GoogleTest and Qt Test cases drive ContentView, the main window, against a real AppEnvironment.
 * In most cases that environment sits on a LocalBackend with in-memory storage; one case uses a
 * CloudBackend talking to a fake cloud server. The ContentViewTest fixture builds the storage,
 * backend and environment in SetUp. Each case adds accounts, then makes the view, then feeds
 * scanner events through env->handleEvent and waits on the returned futures or on polled
 * conditions through test::waitUntil. The cases check empty states, page and view-model
 * rebuilding, how often syncs reload the inbox, sidebar badges, the reconnect banner and guide,
 * window titles, tagging and fake-mode flows. TearDown removes the view first, then flushes
 * deferred deletes, then shuts the environment down.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QPointer>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <atomic>
#include <stdexcept>

#include "App/Main/ContentView.h"
#include "App/Main/ReauthBanner.h"
#include "App/Main/SyncStatusFooter.h"
#include "App/Settings/SettingsView.h"
#include "App/Shell/CompositionRoot.h"
#include "App/Triage/AutoMovedView.h"
#include "App/Triage/InboxView.h"
#include "App/Triage/MessageDetailView.h"
#include "App/Triage/RulesListView.h"
#include "App/Triage/TaggingPopover.h"
#include "App/Triage/TriageWidgets.h"
#include "App/Widgets/EmptyStateView.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/TextStyle.h"
#include "AppTestSupport.h"
#include "CloudFake/FakeCloudServer.h"
#include "Core/CredentialStores.h"
#include "DesktopPalettes.h"
#include "Features/Cloud/CloudBackend.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/AutoMovedViewModel.h"
#include "Features/State/FakeFixture.h"
#include "Features/State/InboxViewModel.h"
#include "Features/State/RulesListViewModel.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"

namespace qh {
namespace {

// Reports whether the future finished within test::waitUntil's bound; the result is never read.
// Every asynchronous environment call is wrapped in ASSERT or EXPECT on this, so a stuck future
// fails the case instead of hanging it.
template <class T>
bool settled(const QFuture<T>& future) {
    return test::waitUntil([&] { return future.isFinished(); });
}

// Sends mail whose subject holds "offer" to Spam.
Rule offerRule(const UUID& accountID) {
    // Builds a rule with a fresh id, the any combinator, one subject clause and a Spam
    // destination; every other argument is fixed. A mail whose subject is "A special offer"
    // matches it, and "Lunch on Friday" does not.
    return Rule::make(UUID::random(), accountID, Combinator::any, {RuleClause::subjectContains("offer")}, Date{0},
                      std::nullopt, RuleDestination::spam(), 0);
}

// Shared fixture. The storage, backend, environment and view live in fields so helpers and
// TearDown can reach them, and a case may swap env for one on another backend.
class ContentViewTest : public ::testing::Test {
protected:
    // The Qt application must exist before any widget or QObject-based view model is made, so
    // test::application() runs first. The backend starts with an empty provider map; accounts get
    // their providers later through env->addAccount.
    void SetUp() override {
        test::application();
        storage = std::make_shared<InMemoryStorageClient>();
        backend = std::make_shared<LocalBackend>(storage, LocalBackend::ProviderMap{}, nullptr, nullptr, 3600.0);
        env = std::make_unique<AppEnvironment>(backend);
    }
    // The view holds only env.get(), so it is destroyed before the environment is shut down;
    // otherwise its view models would still reference a stopped environment.
    void TearDown() override {
        view.reset();
        // A replaced tagging view model goes with deleteLater and holds the backend: without this
        // the backend, and the polling thread it would join, outlive the test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Cases that shut down and reset env themselves, such as the cloud case, leave it null
        // here, and this skips a second shutdown.
        if (env) {
            ASSERT_TRUE(settled(env->shutdown()));
        }
    }

    // Returns by value, so it uses EXPECT_TRUE: GoogleTest's ASSERT macros only compile in
    // functions returning void. The IMAP account gets a random id, an empty display name and its
    // own fresh in-memory provider.
    Account addAccount(const std::string& address) {
        Account account;
        account.id = UUID::random();
        account.provider = ProviderKind::imap;
        account.emailAddress = address;
        account.displayName = "";
        EXPECT_TRUE(settled(env->addAccount(account, std::make_shared<InMemoryMailProvider>(account))));
        return account;
    }
    // Most cases add their accounts before calling this, so the view starts with view models for
    // them. 1000x640 is above the 900x560 minimum size that another case asserts.
    void makeView() {
        view = std::make_unique<ContentView>(env.get());
        view->resize(1000, 640);
        view->show();
    }
    // Waits until the environment has handled the scanner event, so checks that follow see its
    // effect on the view.
    void event(const ScannerEvent& e) { ASSERT_TRUE(settled(env->handleEvent(e))); }

    // Kept alongside the backend so cases can write rules, log entries and account renames
    // straight into the store the backend reads.
    std::shared_ptr<InMemoryStorageClient> storage;
    std::shared_ptr<LocalBackend> backend;
    // A unique_ptr so a case can shut it down and replace it; TearDown checks it for null.
    std::unique_ptr<AppEnvironment> env;
    // Declared after env, but TearDown resets it explicitly rather than relying on member
    // destruction order.
    std::unique_ptr<ContentView> view;
};

// With no accounts, the sidebar has no legend rows, no banner and a hidden footer, and no inbox
// view model exists.
TEST_F(ContentViewTest, WithoutAccountsEveryPageShowsItsEmptyState) {
    makeView();
    EXPECT_EQ(view->legendRowCount(), 0);
    EXPECT_EQ(view->banner(), nullptr);
    EXPECT_FALSE(view->footer()->showsRow());
    EXPECT_FALSE(view->footer()->showsProgressLine());
    EXPECT_EQ(view->inboxVM(), nullptr);
    struct Page {
        SidebarItem item;
        QString title;
    };
    // For each list page, the empty state's title is checked and its Open Settings button is
    // clicked, which must move the selection to Settings. The next iteration's setSelection then
    // leaves Settings again.
    for (const Page& page : {Page{SidebarItem::inbox, "Welcome to Quillharbor"},
                             Page{SidebarItem::autoMoved, "Auto-moved messages will appear here"},
                             Page{SidebarItem::rules, "No rules yet"}}) {
        // No badge text at all, rather than "0", while no accounts exist.
        EXPECT_EQ(view->badgeText(page.item), std::nullopt);
        view->setSelection(page.item);
        auto* empty = qobject_cast<EmptyStateView*>(view->currentPage());
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->title(), page.title);
        ASSERT_NE(empty->actionButton(), nullptr);
        EXPECT_EQ(empty->actionButton()->text(), "Open Settings");
        QTest::mouseClick(empty->actionButton(), Qt::LeftButton);
        EXPECT_EQ(view->selection(), SidebarItem::settings);
    }
    EXPECT_EQ(view->badgeText(SidebarItem::settings), std::nullopt);
}

// On a fresh install in cloud mode, an account list the server sends broken leaves the welcome page,
// and the footer says why until the list can be read again.
TEST_F(ContentViewTest, AnAccountListThatCannotBeReadShowsWhereSyncErrorsDo) {
    // Started before the backend is built, so baseURL() is known when the API client is
    // configured.
    test::FakeCloudServer server;
    server.start();
    // Shared and atomic so the test can flip the flag after the override lambda has taken its own
    // copy of the pointer.
    auto broken = std::make_shared<std::atomic<bool>>(true);
    server.setOverride([broken](const test::CloudRequest& request) -> std::optional<test::CloudReply> {
        // Only the account list is broken: a 200 reply whose body is cut mid-object. Any other
        // path returns nullopt and falls through to the fake server's normal handling.
        if (*broken && request.path == "/v1/accounts") return test::CloudReply{200, R"([{"id":)"};
        return std::nullopt;
    });
    // The session holds a token the fake server issued. The API client asks the session for it on
    // each request through the lambda, so a token stored later would still be read.
    auto session = std::make_shared<SessionManager>(std::make_shared<InMemoryTokenStore>());
    session->storeToken(server.issueSessionToken());
    auto api = std::make_shared<APIClient>(APIClient::Configuration{server.baseURL(), 10}, nullptr,
                                           [session] { return session->token(); });
    // The fixture's local environment is shut down before env is replaced; TearDown only shuts
    // down what env holds at the end.
    ASSERT_TRUE(settled(env->shutdown()));
    env = std::make_unique<AppEnvironment>(
        std::make_shared<CloudBackend>(api, std::make_shared<CacheStore>(":memory:"), session));
    // This first reload reads the broken account list, so the view below is built as on a fresh
    // install with no readable accounts.
    ASSERT_TRUE(settled(env->reload()));
    makeView();

    auto* welcome = qobject_cast<EmptyStateView*>(view->currentPage());
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->title(), "Welcome to Quillharbor");
    // The footer row shows even though there are no accounts, carrying the parse error where sync
    // errors appear.
    EXPECT_TRUE(view->footer()->showsRow());
    EXPECT_TRUE(view->footer()->statusText().contains("not valid JSON"))
        << view->footer()->statusText().toStdString();

    *broken = false;
    // With the override passing requests through, the reload reads the list and the footer row
    // goes away.
    ASSERT_TRUE(settled(env->reload()));
    EXPECT_FALSE(view->footer()->showsRow());
    // The client's kept connection goes before the server that holds it open.
    view.reset();
    // Shut down and reset here, while the server still runs; TearDown then finds env null and
    // skips its own shutdown.
    ASSERT_TRUE(settled(env->shutdown()));
    env.reset();
}

// The Settings page is kept while it stays on screen and is replaced by a new one each time it
// comes back.
TEST_F(ContentViewTest, SettingsIsAFreshPageEachTimeItComesOnScreen) {
    makeView();
    EXPECT_EQ(view->selection(), SidebarItem::inbox);
    view->setSelection(SidebarItem::settings);
    QPointer<QWidget> first = view->currentPage();
    ASSERT_TRUE(qobject_cast<SettingsView*>(first.data()));
    // Clearing the selection while Settings shows leaves the same page in place.
    view->setSelection(std::nullopt);
    EXPECT_EQ(view->currentPage(), first) << "still on screen: kept";

    // From Rules, clearing the sidebar's selection shows Settings again, and that page must be a
    // new instance.
    view->setSelection(SidebarItem::rules);
    view->sidebarList()->clearSelection();
    EXPECT_EQ(view->selection(), std::nullopt);
    ASSERT_TRUE(qobject_cast<SettingsView*>(view->currentPage()));
    EXPECT_NE(view->currentPage(), first.data());
    // The earlier page goes by deleteLater, so the QPointer only becomes null once deferred
    // deletes are sent.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull()) << "the page left behind is gone";
}

// The settings page reaches the running application through what the window is given, read anew
// for each page it makes.
TEST_F(ContentViewTest, EachSettingsPageReadsTheContextItIsGiven) {
    // Counts how often the view calls its context factory, and whether the Gmail flow was read
    // from a context.
    int reads = 0;
    bool flowRead = false;
    // The second constructor argument is a factory returning a SettingsContext. The view calls it
    // for each Settings page it makes, not when it is constructed, as the counts below check.
    view = std::make_unique<ContentView>(env.get(), [&] {
        ++reads;
        SettingsContext context;
        context.gmailAddAccountFlow = [&] {
            flowRead = true;
            return AccountManagementViewModel::AddAccountFlow();
        };
        return context;
    });
    view->show();
    // Showing the window alone makes no Settings page, so the factory is not yet called.
    EXPECT_EQ(reads, 0);
    view->setSelection(SidebarItem::settings);
    EXPECT_EQ(reads, 1);
    auto* page = qobject_cast<SettingsView*>(view->currentPage());
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->viewModel());
    // Adding a Gmail account reads gmailAddAccountFlow from the context this page got, which sets
    // flowRead.
    page->viewModel()->addGmailAccount();
    EXPECT_TRUE(flowRead);
    view->setSelection(SidebarItem::rules);
    view->setSelection(SidebarItem::settings);
    // Leaving Settings and coming back builds a second page and reads the context a second time.
    EXPECT_EQ(reads, 2);
}

// Each list page is built from the current view models and is replaced when they are rebuilt.
TEST_F(ContentViewTest, ListPagesFollowTheViewModels) {
    Account first = addAccount("a@example.com");
    makeView();
    struct Page {
        SidebarItem item;
        const char* className;
    };
    // Class names are the qualified names moc reports for the page widgets.
    const Page pages[] = {{SidebarItem::inbox, "qh::InboxView"},
                          {SidebarItem::autoMoved, "qh::AutoMovedView"},
                          {SidebarItem::rules, "qh::RulesListView"}};
    // QPointers become null when their widgets are destroyed, which shows whether each earlier
    // page went away.
    std::vector<QPointer<QWidget>> before;
    for (const Page& page : pages) {
        view->setSelection(page.item);
        EXPECT_STREQ(view->currentPage()->metaObject()->className(), page.className);
        before.emplace_back(view->currentPage());
    }

    // A new set of accounts: new view models, so new pages; the shown page is replaced in place.
    Account second = addAccount("b@example.com");
    // The selection survives the rebuild, and Rules is shown again in the new page.
    EXPECT_EQ(view->selection(), SidebarItem::rules);
    EXPECT_STREQ(view->currentPage()->metaObject()->className(), "qh::RulesListView");
    // Every page made before the second account is gone, not only the one on screen.
    for (const QPointer<QWidget>& old : before) EXPECT_TRUE(old.isNull());
    EXPECT_TRUE(view->currentPage()->isVisible());

    ASSERT_TRUE(settled(env->removeAccount(second.id)));
    ASSERT_TRUE(settled(env->removeAccount(first.id)));
    // Removing both accounts brings back the empty state instead of a list page.
    EXPECT_TRUE(qobject_cast<EmptyStateView*>(view->currentPage()));
}

// F5 pressed while the sidebar has focus refreshes the inbox, but only while the inbox page shows.
TEST_F(ContentViewTest, TheRefreshKeyWorksFromTheSidebarWhileTheInboxShows) {
    addAccount("a@example.com");
    makeView();
    // Key clicks reach the focused widget only in an active window, so the test waits for
    // activation first.
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    auto* inbox = qobject_cast<InboxView*>(view->currentPage());
    ASSERT_TRUE(inbox);
    QSignalSpy refreshing(inbox, &InboxView::refreshingChanged);
    view->sidebarList()->setFocus();
    QTest::keyClick(view->sidebarList(), Qt::Key_F5);
    EXPECT_GE(refreshing.count(), 1);
    // The refresh must end before switching pages, so its late signals do not count against the
    // second check.
    ASSERT_TRUE(test::waitUntil([&] { return !inbox->isRefreshing(); }));

    view->setSelection(SidebarItem::rules);
    refreshing.clear();
    QTest::keyClick(view->sidebarList(), Qt::Key_F5);
    EXPECT_EQ(refreshing.count(), 0) << "not while another page shows";
}

// An in-memory mailbox that counts the inbox listings the window's reloads read.
class CountingProvider : public InMemoryMailProvider {
public:
    using InMemoryMailProvider::InMemoryMailProvider;
    // Counts each call before delegating, so a case can compare the count before and after a sync
    // to see how many inbox listings it caused.
    std::vector<Message> listNewestInbox(size_t limit) override {
        ++listings;
        return InMemoryMailProvider::listNewestInbox(limit);
    }
    std::atomic<int> listings{0};
};

// An account whose mailbox counts listings, added once the environment runs its event task, and
// its first poll made and handled.
std::shared_ptr<CountingProvider> addPolledAccount(AppEnvironment& env, LocalBackend& backend) {
    // The account is added without a display name. The provider is a CountingProvider so callers
    // can track listings.
    Account account;
    account.id = UUID::random();
    account.provider = ProviderKind::imap;
    account.emailAddress = "a@example.com";
    auto provider = std::make_shared<CountingProvider>(account);
    EXPECT_TRUE(settled(env.addAccount(account, provider)));
    EXPECT_TRUE(settled(env.reload()));  // starts the event task
    // Done once the account has a sync state with lastSyncedAt set and the backend's event queue
    // is empty, meaning the first poll has been made and its event handled. On timeout this only
    // EXPECTs, so the provider is still returned.
    EXPECT_TRUE(test::waitUntil([&] {
        const auto state = env.syncStates().find(account.id);
        return state != env.syncStates().end() && state->second.lastSyncedAt.has_value() &&
               backend.events().size() == 0;
    })) << "the scanner's first poll of the account";
    return provider;
}

// One row of ContentViewSyncTest; name also becomes the generated test name.
struct SyncCase {
    const char* name;
    bool newMail;       // mail arrives before the sync
    bool caughtByRule;  // and a rule moves it
    bool byRefresh;     // the page's Refresh makes the sync, not the scanner
};

// GoogleTest calls PrintTo to print a parameter in failure messages, so a failing case names its
// SyncCase.
void PrintTo(const SyncCase& c, std::ostream* out) { *out << c.name; }

// Adds the SyncCase parameter to the shared fixture, so SetUp and TearDown are unchanged.
class ContentViewSyncTest : public ContentViewTest, public ::testing::WithParamInterface<SyncCase> {};

// A sync that brought or moved mail reloads the inbox once, whether the page's Refresh made it or
// the scanner did, and whatever the order in which the refresh and its events come back; a
// Refresh that finds nothing still reloads the list once.
TEST_P(ContentViewSyncTest, OneSyncReloadsTheInboxOnce) {
    // Each case runs on a fresh fixture, so the listing count starts from the first poll made by
    // addPolledAccount.
    const SyncCase& c = GetParam();
    auto provider = addPolledAccount(*env, *backend);
    const Account account = provider->account();
    makeView();
    auto* inbox = qobject_cast<InboxView*>(view->currentPage());
    ASSERT_TRUE(inbox);
    // The view's own first inbox load must be done before the baseline count is taken, or it would
    // be counted as the sync's reload.
    ASSERT_TRUE(test::waitUntil([&] { return provider->listings > 0 && !view->inboxVM()->isLoading(); }));

    // The rule goes into storage before the mail arrives, so the coming sync applies it to that
    // mail.
    if (c.caughtByRule) storage->insertRule(offerRule(account.id));
    if (c.newMail) {
        Message mail;
        mail.id = MessageID{ProviderKind::imap, "new-1"};
        mail.accountID = account.id;
        mail.from.address = "shop@example.com";
        // "A special offer" contains "offer" and matches offerRule; "Lunch on Friday" does not.
        mail.subject = c.caughtByRule ? "A special offer" : "Lunch on Friday";
        mail.receivedAt = Date::now();
        provider->deliver({mail});
    }
    // Baseline for the one reload the sync should cause.
    const int before = provider->listings;
    if (c.byRefresh) {
        inbox->refreshAction()->trigger();
        ASSERT_TRUE(test::waitUntil([&] { return !inbox->isRefreshing(); }));
    } else {
        backend->refreshNow(account.id);  // the poll the scanner's own timer makes
    }
    // Waits for at least one new listing, an idle inbox view model and a drained event queue, so
    // both the refresh's reply and the sync's event have been handled.
    ASSERT_TRUE(test::waitUntil([&] {
        return provider->listings > before && !view->inboxVM()->isLoading() && backend->events().size() == 0;
    }));
    QTest::qWait(300);  // room for a second reload to start, were one coming
    // Exactly one more listing, whichever of the refresh's reply or its event was handled first.
    EXPECT_EQ(provider->listings - before, 1);
    EXPECT_FALSE(view->inboxVM()->isLoading());
    // Worked rows: RefreshThatBringsMail and BackgroundSyncThatBringsMail show 1.
    // RefreshThatMovesMail shows 0, since the rule moved new-1 to Spam. RefreshThatFindsNothing
    // shows 0 but still makes its one listing.
    const size_t rows = c.newMail && !c.caughtByRule ? 1 : 0;
    EXPECT_EQ(view->inboxVM()->messages().size(), rows);
    if (c.caughtByRule) {
        EXPECT_EQ(provider->spamSnapshot(), std::vector<std::string>{"new-1"});
    }
}

// The name generator turns each SyncCase's name into the test name; names must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Syncs, ContentViewSyncTest,
                         ::testing::Values(SyncCase{"RefreshThatMovesMail", true, true, true},
                                           SyncCase{"RefreshThatBringsMail", true, false, true},
                                           SyncCase{"RefreshThatFindsNothing", false, false, true},
                                           SyncCase{"BackgroundSyncThatBringsMail", true, false, false}),
                         [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

// One row of ContentViewStartSyncTest. listings counts every inbox listing made since the account
// was added.
struct StartSyncCase {
    const char* name;
    bool syncBeforeTheWindow;     // its event still waits when the window is made
    bool syncAfterTheFirstLoad;   // it brings mail the first load may not have read
    int listings;                 // what the window reads in all
};

// Prints the case name in GoogleTest's failure output.
void PrintTo(const StartSyncCase& c, std::ostream* out) { *out << c.name; }

class ContentViewStartSyncTest : public ContentViewTest, public ::testing::WithParamInterface<StartSyncCase> {};

// At start the first poll may have brought or settled mail before the window is made while its
// event still waits: the window's first load reads that already, so only a later sync reloads.
TEST_P(ContentViewStartSyncTest, ASyncTheFirstLoadAlreadyReadDoesNotReload) {
    // Each case starts from an account whose first poll has been made and handled.
    const StartSyncCase& c = GetParam();
    auto provider = addPolledAccount(*env, *backend);
    const Account account = provider->account();

    // Numbers deliveries, so each message gets its own id (new-1, new-2) and the final row count
    // can be compared with it.
    int delivered = 0;
    auto deliverAndPoll = [&] {
        Message mail;
        mail.id = MessageID{ProviderKind::imap, "new-" + std::to_string(++delivered)};
        mail.accountID = account.id;
        mail.from.address = "friend@example.com";
        mail.subject = "Lunch on Friday";
        mail.receivedAt = Date::now();
        provider->deliver({mail});
        backend->refreshNow(account.id);  // the poll ends with its event sent, not yet handled
    };
    // This poll's event is still queued when the window is made, but its mail is already in the
    // mailbox that the first load reads.
    if (c.syncBeforeTheWindow) deliverAndPoll();
    makeView();
    // This mail arrives after the view exists, so only its sync's event can bring it into the
    // list.
    if (c.syncAfterTheFirstLoad) deliverAndPoll();
    // Same settling condition as OneSyncReloadsTheInboxOnce: listings made, loading ended and no
    // events waiting.
    ASSERT_TRUE(test::waitUntil([&] {
        return provider->listings > 0 && !view->inboxVM()->isLoading() && backend->events().size() == 0;
    }));
    QTest::qWait(300);  // room for a reload to start, were one coming
    // A reload that began during the pause must finish before the count is read.
    ASSERT_TRUE(test::waitUntil([&] { return !view->inboxVM()->isLoading(); }));
    // Worked counts: SyncDoneBeforeTheWindow expects 1, the first load alone, since its queued
    // event must not reload. SyncAfterTheWindow expects 2. SyncsBeforeAndAfterTheWindow also
    // expects 2, with the queued early event adding nothing.
    EXPECT_EQ(provider->listings, c.listings);
    // Every delivered message is listed: 1, 1 and 2 rows in the three cases.
    EXPECT_EQ(view->inboxVM()->messages().size(), static_cast<size_t>(delivered));
}

INSTANTIATE_TEST_SUITE_P(
    StartSyncs, ContentViewStartSyncTest,
    ::testing::Values(StartSyncCase{"SyncDoneBeforeTheWindow", true, false, 1},
                      StartSyncCase{"SyncAfterTheWindow", false, true, 2},
                      StartSyncCase{"SyncsBeforeAndAfterTheWindow", true, true, 2}),
    [](const ::testing::TestParamInfo<StartSyncCase>& info) { return std::string(info.param.name); });

// Adding or removing an account rebuilds the view models; a change that keeps the same ids does
// not.
TEST_F(ContentViewTest, ViewModelsAreRebuiltOnlyWhenTheSetOfAccountsChanges) {
    Account first = addAccount("a@example.com");
    makeView();
    ASSERT_NE(view->inboxVM(), nullptr);
    // The inbox badge is "0" straight away, while the auto-moved and rules counts appear only once
    // their loads finish, hence the waits.
    EXPECT_EQ(view->badgeText(SidebarItem::inbox), "0") << "a fresh view model shows 0";
    EXPECT_TRUE(test::waitUntil([&] { return view->badgeText(SidebarItem::autoMoved) == "0"; }));
    EXPECT_TRUE(test::waitUntil([&] { return view->badgeText(SidebarItem::rules) == "0"; }));
    // One legend row per account.
    EXPECT_EQ(view->legendRowCount(), 1);

    QSignalSpy rebuilt(view.get(), &ContentView::viewModelsRebuilt);
    Account second = addAccount("b@example.com");
    // Exactly one rebuild for the second account.
    EXPECT_EQ(rebuilt.count(), 1);
    EXPECT_EQ(view->legendRowCount(), 2);

    // A rename changes the account list but not its ids.
    Account renamed = first;
    renamed.displayName = "Renamed";
    storage->updateAccount(renamed);
    // The reload brings the renamed account, and rebuilt must stay at 1.
    ASSERT_TRUE(settled(env->reload()));
    EXPECT_EQ(rebuilt.count(), 1);

    ASSERT_TRUE(settled(env->removeAccount(second.id)));
    ASSERT_TRUE(settled(env->removeAccount(first.id)));
    // With no accounts left there is no inbox view model and no legend.
    EXPECT_EQ(view->inboxVM(), nullptr);
    EXPECT_EQ(view->legendRowCount(), 0);
}

// The log's count, not a fresh view model's empty list: none while it loads, then the entries the
// store holds, at start and after an add, without opening the page.
TEST_F(ContentViewTest, TheAutoMovedBadgeShowsTheLogsCountOnceKnown) {
    // Eight log entries are written straight to storage before the view exists; the badge must
    // find them without the page opening.
    const Account first = addAccount("a@example.com");
    for (int i = 0; i < 8; ++i) {
        AutoMoveLogEntry entry;
        entry.id = UUID::random();
        entry.accountID = first.id;
        entry.messageID = MessageID{ProviderKind::imap, "m" + std::to_string(i)};
        // movedAt values 1000 to 1007 keep the entries apart in time.
        entry.movedAt = Date{1000.0 + i};
        entry.destination = RuleDestination::spam();
        storage->insertLogEntry(entry);
    }
    makeView();
    // Checked right after makeView, before the log load can finish.
    EXPECT_EQ(view->badgeText(SidebarItem::autoMoved), std::nullopt) << "no count while the log loads";
    EXPECT_TRUE(test::waitUntil([&] { return view->badgeText(SidebarItem::autoMoved) == "8"; }))
        << view->badgeText(SidebarItem::autoMoved).value_or("none").toStdString();

    QSignalSpy rebuilt(view.get(), &ContentView::viewModelsRebuilt);
    // The rebuild makes a fresh auto-moved view model; the badge must come back to the stored
    // count of 8, not the new model's empty list.
    addAccount("b@example.com");
    ASSERT_EQ(rebuilt.count(), 1);
    EXPECT_TRUE(test::waitUntil([&] { return view->badgeText(SidebarItem::autoMoved) == "8"; }))
        << view->badgeText(SidebarItem::autoMoved).value_or("none").toStdString();
    EXPECT_EQ(view->selection(), SidebarItem::inbox) << "the page was never opened";
}

// The counts on the sidebar rows read on their capsules, on the selected row as on the others, on
// every palette.
TEST_F(ContentViewTest, BadgesReadOnEveryPalette) {
    // Applied to the application once, before the palette loop.
    keepSecondaryTextReadable(&test::application());
    addAccount("a@example.com");
    // makeView inside the loop replaces the previous view, so each palette gets a view built under
    // it.
    for (const test::DesktopPalette& desktop : test::desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        test::ApplicationPalette palette(desktop);
        makeView();
        // Both badges must have text, so their capsules are drawn in the grab.
        ASSERT_TRUE(test::waitUntil(
            [&] { return view->badgeText(SidebarItem::autoMoved) && view->badgeText(SidebarItem::rules); }));
        ASSERT_EQ(view->selection(), SidebarItem::inbox);
        QListWidget* list = view->sidebarList();
        const QImage image = list->viewport()->grab().toImage();
        const int line = list->fontMetrics().height();
        for (SidebarItem item : {SidebarItem::inbox, SidebarItem::autoMoved, SidebarItem::rules}) {
            SCOPED_TRACE(static_cast<int>(item));
            // Uses the SidebarItem value as the row index into the sidebar list.
            const QRect row = list->visualItemRect(list->item(static_cast<int>(item)));
            const int y = row.center().y();
            // The capsule begins where, from the row's trailing end, the row's own colour ends.
            const QColor ground = image.pixelColor(row.right() - 1, y);
            int edge = row.right() - 1;
            while (edge > row.left() && image.pixelColor(edge, y) == ground) --edge;
            // Samples three pixels inside the edge as the capsule's fill.
            const QColor fill = image.pixelColor(edge - 3, y);
            // The region is three lines wide and two-thirds of a line tall, centred on the row.
            // With a line of 18 pixels that is 54x12, starting 54 pixels left of the edge and 6
            // above the centre. Some pixel in it must contrast with the fill by at least
            // minimumTextContrast.
            EXPECT_GE(test::strongestContrast(
                          image, QRect(edge - 3 * line, y - line / 3, 3 * line, 2 * line / 3), fill),
                      minimumTextContrast);
        }
    }
}

// A store whose rules cannot be read while it is locked, as by another process at start.
class LockableRulesStorage : public InMemoryStorageClient {
public:
    // While locked, every rules read throws, as the store would when its database is locked;
    // otherwise it reads as usual.
    std::vector<Rule> listRules(const UUID& accountID) override {
        if (locked) throw std::runtime_error("database is locked");
        return InMemoryStorageClient::listRules(accountID);
    }
    // Atomic so the flag can be flipped from the test while reads may be running.
    std::atomic<bool> locked = false;
};

// The Rules row shows the store's count of rules, loaded at start without opening the page; while
// no load has read them (the store locked), it shows no count rather than "0".
TEST(ContentViewRulesBadge, ShowsTheStoredCountOnceReadAndNoneWhileTheStoreCannotBeRead) {
    test::application();
    // Built without the fixture, since the storage must be the lockable subclass.
    auto storage = std::make_shared<LockableRulesStorage>();
    auto backend =
        std::make_shared<LocalBackend>(storage, LocalBackend::ProviderMap{}, nullptr, nullptr, 3600.0);
    AppEnvironment env(backend);
    Account account;
    account.id = UUID::random();
    account.provider = ProviderKind::imap;
    account.emailAddress = "a@example.com";
    ASSERT_TRUE(settled(env.addAccount(account, std::make_shared<InMemoryMailProvider>(account))));
    // Inserted after the account is added, so that account has exactly one rule.
    storage->insertRule(offerRule(account.id));
    {
        // Locked before the view exists, so the rules load made at start fails.
        storage->locked = true;
        ContentView view(&env);
        view.show();
        ASSERT_NE(view.rulesVM(), nullptr);
        // The load error proves the window read the rules at start; the Rules page is never
        // selected.
        ASSERT_TRUE(test::waitUntil([&] { return view.rulesVM()->loadError().has_value(); }))
            << "the window reads the rules at start";
        ASSERT_TRUE(test::waitUntil([&] { return !view.rulesVM()->isLoading(); }));
        EXPECT_EQ(view.badgeText(SidebarItem::rules), std::nullopt) << "not a count of none";

        storage->locked = false;
        // reloadViewModels returns a future; once it settles, the unlocked read gives one rule.
        ASSERT_TRUE(settled(view.reloadViewModels()));
        EXPECT_EQ(view.badgeText(SidebarItem::rules), "1");

        storage->locked = true;
        ASSERT_TRUE(settled(view.reloadViewModels()));
        // A failed reload clears the count it had shown, not just keeping "1".
        EXPECT_EQ(view.badgeText(SidebarItem::rules), std::nullopt) << "a failed read leaves no count";
        EXPECT_EQ(view.selection(), SidebarItem::inbox) << "the page was never opened";
    }
    // Unlocked before the second view, whose load at start must then succeed.
    storage->locked = false;
    {
        ContentView view(&env);
        view.show();
        // The new view's load at start reads the one stored rule.
        EXPECT_TRUE(test::waitUntil([&] { return view.badgeText(SidebarItem::rules) == "1"; }))
            << view.badgeText(SidebarItem::rules).value_or("none").toStdString();
    }
    // The environment is a local object here, so it is shut down by hand before it goes out of
    // scope.
    ASSERT_TRUE(settled(env.shutdown()));
}

// At the narrowest window an address without a break opportunity pushes nothing out of reach: the
// banner's headline wraps inside it and the account's row cuts it, keeping its buttons.
TEST_F(ContentViewTest, AtTheNarrowestWindowALongAddressPushesNothingOutOfReach) {
    // 120 'x' characters before the domain, with nowhere a line can break.
    const std::string address = std::string(120, 'x') + "@example.com";
    Account account;
    account.id = UUID::random();
    // A Gmail account marked needsReauth, so both the banner and the Settings row show their
    // reconnect controls.
    account.provider = ProviderKind::gmail;
    account.emailAddress = address;
    account.status = AccountStatus::needsReauth;
    ASSERT_TRUE(settled(env->addAccount(account, std::make_shared<InMemoryMailProvider>(account))));
    view = std::make_unique<ContentView>(env.get());
    // Shown at its minimum size, the narrowest the window can be.
    view->resize(view->minimumSize());
    view->show();
    event(ScannerEvent::needsReauth(account.id));
    ASSERT_NE(view->banner(), nullptr);
    view->setSelection(SidebarItem::settings);
    auto* settings = qobject_cast<SettingsView*>(view->currentPage());
    ASSERT_NE(settings, nullptr);
    // Waits for Settings to lay out its account box, then processEvents lets any pending layout
    // run.
    ASSERT_TRUE(test::waitUntil([&] { return settings->accountBox()->isVisible(); }));
    QCoreApplication::processEvents();
    // The width stays at 900, the minimum: the long address did not widen the window.
    EXPECT_EQ(view->width(), 900);

    const QString headlineText = QString::fromStdString("Reconnect " + address);
    QWidget* headline = test::widgetShowing(view->banner(), headlineText);
    ASSERT_NE(headline, nullptr);
    EXPECT_TRUE(test::wholeInView(headline));
    // The headline is not cut narrower than its own minimum size hint.
    EXPECT_GE(headline->width(), headline->minimumSizeHint().width()) << "not squeezed below what it needs";
    // At least two lines tall, so the address wraps inside itself.
    EXPECT_GE(headline->contentsRect().height(), 2 * QFontMetrics(headline->font()).height())
        << "wraps inside the address";

    ASSERT_EQ(settings->rows().size(), 1u);
    AccountRow* row = settings->rows().front();
    struct Case {
        const char* name;
        QWidget* widget;
    };
    const Case cases[] = {
        {"banner's Reconnect", view->banner()->reconnectButton()},
        {"banner's dismiss", view->banner()->dismissButton()},
        {"Needs reconnect", row->reconnectNotice()},
        {"row's Reconnect", row->reconnectButton()},
        {"Remove", row->removeButton()},
        {"address", row->addressLabel()},
    };
    // Each control must lie fully inside the visible window.
    for (const Case& c : cases) EXPECT_TRUE(test::wholeInView(c.widget)) << c.name;
    // The row's label cuts the address, so the full text is kept in its tooltip and accessible
    // name.
    EXPECT_EQ(row->addressLabel()->toolTip(), QString::fromStdString(address));
    EXPECT_EQ(row->addressLabel()->accessibleName(), QString::fromStdString(address));
}

// A completed sync newer than the last one seen reloads the lists; a later syncStarted reloads
// nothing.
TEST_F(ContentViewTest, ANewerSyncReloadsTheListsAndAnOlderOneDoesNot) {
    Account account = addAccount("a@example.com");
    makeView();
    ASSERT_TRUE(test::waitUntil([&] { return !view->inboxVM()->isLoading(); })) << "the page's own first load";
    // A reload emits isLoadingChanged twice, once when it starts and once when it ends.
    QSignalSpy inboxLoads(view->inboxVM(), &InboxViewModel::isLoadingChanged);
    // fetched is 2 at Date{1000}, newer than anything seen so far.
    event(ScannerEvent::syncCompleted(account.id, 2, 0, Date{1000}));
    ASSERT_TRUE(test::waitUntil([&] { return inboxLoads.count() >= 2; }));  // started and ended
    inboxLoads.clear();
    // A started sync carries no new time, so it must not reload, only switch the footer to its
    // progress line.
    event(ScannerEvent::syncStarted(account.id));
    QTest::qWait(100);
    EXPECT_EQ(inboxLoads.count(), 0) << "syncing keeps the newest time";
    EXPECT_TRUE(view->footer()->showsProgressLine());
    // The status ends in a single ellipsis character, not three dots.
    EXPECT_EQ(view->footer()->statusText(), "Syncing…");
}

// A poll of several accounts ends in one completed sync each, moments apart: each account's inbox
// is listed once, not once for every account's sync; and a sync that changed nothing after
// another's that did lists nothing.
TEST_F(ContentViewTest, APollOfSeveralAccountsListsEachInboxOnce) {
    // Three accounts, each with its own counting provider, so listings can be counted per account.
    std::vector<std::pair<Account, std::shared_ptr<CountingProvider>>> accounts;
    for (const char* address : {"a@example.com", "b@example.com", "c@example.com"}) {
        Account account;
        account.id = UUID::random();
        account.provider = ProviderKind::imap;
        account.emailAddress = address;
        auto provider = std::make_shared<CountingProvider>(account);
        ASSERT_TRUE(settled(env->addAccount(account, provider)));
        accounts.emplace_back(account, provider);
    }
    makeView();
    ASSERT_TRUE(test::waitUntil([&] { return !view->inboxVM()->isLoading(); })) << "the page's own first load";
    // Reset after the view's first load, so only the poll below is counted.
    for (auto& [account, provider] : accounts) provider->listings = 0;

    struct Sync {
        size_t account;
        int64_t fetched;
        double at;
    };
    // The first account's second sync changed nothing, and is the newest.
    for (const Sync& sync : {Sync{1, 2, 1000}, Sync{0, 1, 990}, Sync{2, 3, 1010}, Sync{0, 0, 1020}})
        event(ScannerEvent::syncCompleted(accounts[sync.account].first.id, sync.fetched, 0, Date{sync.at}));
    // Waits until every provider has been listed at least once.
    ASSERT_TRUE(test::waitUntil([&] {
        return std::all_of(accounts.begin(), accounts.end(), [](const auto& a) { return a.second->listings > 0; });
    }));
    ASSERT_TRUE(test::waitUntil([&] { return !view->inboxVM()->isLoading(); }));
    // A short pause gives any further reload time to start before the counts are read.
    QTest::qWait(100);
    for (const auto& [account, provider] : accounts)
        EXPECT_EQ(provider->listings, 1) << account.emailAddress;
}

// Only a sync that brought mail or wrote to the log (settling a cut move, finishing an earlier
// apply) reloads the lists: an idle program must not reload its inbox page (and download it
// again) at every poll.
TEST_F(ContentViewTest, OnlyASyncThatBroughtMailOrWroteTheLogReloadsTheLists) {
    // One completed sync and whether it must reload the inbox; logChanged is false unless given.
    struct Case {
        const char* name;
        int64_t fetched;
        int64_t autoMoved;
        bool reloads;
        bool logChanged = false;
    };
    Account account = addAccount("a@example.com");
    makeView();
    ASSERT_TRUE(test::waitUntil([&] { return !view->inboxVM()->isLoading(); }))
        << "the page's own first load";
    // Each case's time goes up by 60 (1060, 1120 and so on), so every sync is newer than the last
    // and only fetched, autoMoved and logChanged decide the reload.
    double at = 1000;
    for (const Case& c : {Case{"nothing", 0, 0, false}, Case{"new mail", 3, 0, true},
                          Case{"nothing again", 0, 0, false}, Case{"mail moved", 2, 2, true},
                          Case{"nothing once more", 0, 0, false}, Case{"the log written", 0, 0, true, true}}) {
        // A new spy per case, so counts from an earlier case's reload do not carry over.
        QSignalSpy inboxLoads(view->inboxVM(), &InboxViewModel::isLoadingChanged);
        event(ScannerEvent::syncCompleted(account.id, c.fetched, c.autoMoved, Date{at += 60}, c.logChanged));
        if (c.reloads) {
            EXPECT_TRUE(test::waitUntil([&] { return inboxLoads.count() >= 2; })) << c.name;
            EXPECT_TRUE(test::waitUntil([&] { return !view->inboxVM()->isLoading(); })) << c.name;
        } else {
            // A reload would have begun within the event's handling.
            EXPECT_EQ(inboxLoads.count(), 0) << c.name;
        }
        // Every completed sync updates the footer, whether or not it reloads.
        EXPECT_TRUE(view->footer()->statusText().startsWith("Last synced")) << c.name;
    }
}

// A sync failure that quotes megabytes reaches the footer's line cut to the bound of error lines.
TEST_F(ContentViewTest, ASyncErrorOfMegabytesReachesTheFooterCut) {
    const Account account = addAccount("a@example.com");
    makeView();
    // The message is "E" followed by 3 << 20 = 3,145,728 'x' characters.
    event(ScannerEvent::syncFailed(account.id, "E" + std::string(3 << 20, 'x')));
    const QString shown = view->footer()->statusText();
    // The start of the text is kept and the end is cut.
    EXPECT_TRUE(shown.startsWith("Ex"));
    EXPECT_LE(shown.size(), maxShownErrorLength);
    // U+2026, the horizontal ellipsis, ends the cut text.
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << "marked as cut";
}

// The banner goes when its own dismiss button is pressed, by a click or by Space on the focused
// button. It is only hidden inside the press and destroyed once the press has ended, since the
// button's own code still runs after its signal.
TEST_F(ContentViewTest, TheBannerOutlivesItsOwnDismissPress) {
    // Two ways to press the same button; each runs against a banner for a fresh account.
    const std::vector<std::pair<std::string, std::function<void(QToolButton*)>>> presses{
        {"a click", [](QToolButton* button) { QTest::mouseClick(button, Qt::LeftButton); }},
        {"Space on the focused button",
         [](QToolButton* button) {
             // Focus is set with a tab reason so the key click reaches the button the way keyboard
             // use would.
             button->setFocus(Qt::TabFocusReason);
             QTest::keyClick(button, Qt::Key_Space);
         }},
    };
    makeView();
    // The window must be exposed before mouse clicks can land on its widgets.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    for (const auto& [how, press] : presses) {
        SCOPED_TRACE(how);
        const Account account = addAccount(how + "@example.com");
        event(ScannerEvent::needsReauth(account.id));
        ASSERT_NE(view->banner(), nullptr);
        // A QPointer, so the banner's destruction shows as null without touching a dangling
        // pointer.
        QPointer<ReauthBanner> banner = view->banner();
        QToolButton* dismiss = banner->dismissButton();
        // Laid out where the press lands.
        ASSERT_TRUE(test::waitUntil(
            [&] { return view->childAt(dismiss->mapTo(view.get(), dismiss->rect().center())) == dismiss; }));

        press(dismiss);

        // The view lets go of the banner inside the press.
        EXPECT_EQ(view->banner(), nullptr) << "the press dismissed it";
        ASSERT_FALSE(banner.isNull()) << "destroyed inside its own press";
        EXPECT_FALSE(banner->isVisible());
        // The banner was handed to deleteLater, so it is only destroyed once deferred deletes are
        // sent.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(banner.isNull());
        // A completed sync for the account before the next iteration adds its own account.
        event(ScannerEvent::syncCompleted(account.id, 0, 0, Date::now()));
    }
}

TEST_F(ContentViewTest, BannerFollowsReauthStatesAndDismissals) {
    addAccount("a@example.com");
    addAccount("b@example.com");
    // In the order the backend lists them.
    const Account a = env->accounts().at(0);
    const Account b = env->accounts().at(1);
    makeView();
    EXPECT_EQ(view->banner(), nullptr);
    event(ScannerEvent::needsReauth(a.id));
    event(ScannerEvent::needsReauth(b.id));
    ASSERT_NE(view->banner(), nullptr);
    // With both accounts needing reconnect, the banner shows the first in list order.
    EXPECT_EQ(view->banner()->account().id, a.id);
    EXPECT_EQ(view->footer()->statusText(), "Reconnect needed");

    QTest::mouseClick(view->banner()->dismissButton(), Qt::LeftButton);
    ASSERT_NE(view->banner(), nullptr);
    // Dismissing a moves the banner to b.
    EXPECT_EQ(view->banner()->account().id, b.id);
    QTest::mouseClick(view->banner()->dismissButton(), Qt::LeftButton);
    ASSERT_NE(view->banner(), nullptr);
    // Dismissals move through the accounts that need reconnect, so after b comes a again.
    EXPECT_EQ(view->banner()->account().id, a.id) << "dismissing the second brings the first back";

    QTest::mouseClick(view->banner()->reconnectButton(), Qt::LeftButton);
    ASSERT_NE(view->reauthGuide(), nullptr);
    EXPECT_EQ(view->reauthGuide()->text(), "Reconnect from Settings");
    EXPECT_EQ(view->reauthGuide()->informativeText(),
              QString::fromStdString("Remove " + a.emailAddress +
                                     " under Settings → Accounts and add it again to refresh credentials."));
    // Finds the guide's Open Settings button by its text among the message box buttons.
    QPushButton* open = nullptr;
    for (QAbstractButton* button : view->reauthGuide()->buttons())
        if (button->text() == "Open Settings") open = qobject_cast<QPushButton*>(button);
    ASSERT_NE(open, nullptr);
    open->click();
    EXPECT_EQ(view->selection(), SidebarItem::settings);
    // The guide closes after leaving for Settings, and the view's pointer to it becomes null.
    EXPECT_TRUE(test::waitUntil([&] { return view->reauthGuide() == nullptr; }));
}

// The sidebar shows its title; the window's title names the page on screen when the page has a
// title of its own.
TEST_F(ContentViewTest, TheSidebarAndThePagesShowTheirTitles) {
    makeView();
    // The window's minimum size, which the narrow-window case resizes to.
    EXPECT_EQ(view->minimumSize(), QSize(900, 560));
    ASSERT_NE(view->sidebarTitle(), nullptr);
    EXPECT_EQ(view->sidebarTitle()->text(), "quillharbor");
    EXPECT_TRUE(view->sidebarTitle()->isVisible());
    struct Case {
        SidebarItem item;
        QString title;
    };
    // With no accounts, the list pages show empty states and the title is the bare app name;
    // Settings keeps its own title.
    const std::vector<Case> withoutAccounts = {{SidebarItem::inbox, "Quillharbor"},
                                               {SidebarItem::autoMoved, "Quillharbor"},
                                               {SidebarItem::rules, "Quillharbor"},
                                               {SidebarItem::settings, "Settings \u2014 Quillharbor"}};
    for (const Case& c : withoutAccounts) {
        view->setSelection(c.item);
        EXPECT_EQ(view->windowTitle(), c.title) << static_cast<int>(c.item);
    }
    addAccount("a@example.com");
    // With an account, Auto-moved and Rules put their names before an em dash (U+2014); the inbox
    // keeps the bare name.
    const std::vector<Case> withAnAccount = {{SidebarItem::inbox, "Quillharbor"},
                                             {SidebarItem::autoMoved, "Auto-moved \u2014 Quillharbor"},
                                             {SidebarItem::rules, "Rules \u2014 Quillharbor"},
                                             {SidebarItem::settings, "Settings \u2014 Quillharbor"}};
    for (const Case& c : withAnAccount) {
        view->setSelection(c.item);
        EXPECT_EQ(view->windowTitle(), c.title) << static_cast<int>(c.item);
    }

    // Inside a main window, the main window carries the title.
    QWidget window;
    // The layout is parented to window, and addWidget reparents inner into it, so window owns
    // both.
    auto* column = new QVBoxLayout(&window);
    auto* inner = new ContentView(env.get());
    column->addWidget(inner);
    window.show();
    inner->setSelection(SidebarItem::rules);
    // The title lands on the top-level window, not on the embedded view.
    EXPECT_EQ(window.windowTitle(), "Rules \u2014 Quillharbor");
}

// The guide names the address as it is, never as markup, and is wide enough for its title.
TEST_F(ContentViewTest, TheReconnectGuideShowsTheAddressAsPlainTextAndFitsItsTitle) {
    // The address is an HTML link, so a label that parsed markup would show "click" instead of the
    // text.
    const Account account = addAccount("<a href=\"https://example.org/\">click</a>@x");
    makeView();
    event(ScannerEvent::needsReauth(account.id));
    ASSERT_NE(view->banner(), nullptr);
    QTest::mouseClick(view->banner()->reconnectButton(), Qt::LeftButton);
    QMessageBox* guide = view->reauthGuide();
    ASSERT_NE(guide, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return guide->isVisible(); }));
    // QMessageBox gives its informative label this object name, so the label can be found and
    // checked.
    auto* message = guide->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(message, nullptr);
    // Plain text format, so the markup in the address is shown as written.
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_EQ(message->text(), QString::fromStdString("Remove " + account.emailAddress +
                                                      " under Settings → Accounts and add it again to refresh "
                                                      "credentials."));
    QFont bold = guide->font();
    bold.setBold(true);
    // Wide enough for the bold title plus six line heights of room.
    EXPECT_GE(guide->width(), QFontMetrics(bold).horizontalAdvance("Reconnect from Settings") +
                                  6 * guide->fontMetrics().height());
    // Closed by hand so it does not outlive the view at teardown.
    guide->close();
}

TEST_F(ContentViewTest, TaggingKeepsOneViewModelUntilItClosesAndACommitReloads) {
    Account account = addAccount("a@example.com");
    makeView();
    Message message;
    message.id = MessageID{ProviderKind::imap, "7"};
    message.accountID = account.id;
    // The view emits taggingRequested once for each openTagging call.
    QSignalSpy requested(view.get(), &ContentView::taggingRequested);
    view->openTagging(message, TaggingPopoverViewModel::Mode::folderUnlocked);
    EXPECT_EQ(requested.count(), 1);
    TaggingPopoverViewModel* first = view->taggingViewModel();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->mode(), TaggingPopoverViewModel::Mode::folderUnlocked);
    // Reading the view model again gives the same object while the sheet stays open.
    EXPECT_EQ(view->taggingViewModel(), first);

    ASSERT_TRUE(view->taggingSheet()->popover());
    EXPECT_TRUE(view->taggingSheet()->popover()->isVisible());
    // The popover is a child of the window itself, shown over it as a sheet.
    EXPECT_EQ(view->taggingSheet()->popover()->parentWidget(), view.get()) << "a sheet over the window";

    // Watches the rules view model for the reload that a commit causes.
    QSignalSpy rulesLoads(view->rulesVM(), &RulesListViewModel::isLoadingChanged);
    view->taggingCommitted();
    // Committing clears the tagging target.
    EXPECT_FALSE(view->taggingTarget());
    EXPECT_TRUE(test::waitUntil([&] { return rulesLoads.count() >= 2; })) << "inbox, auto-moved, then rules reload";
    // Opening again after the commit gives a view model in the new mode. The replaced one goes by
    // deleteLater, which TearDown flushes.
    view->openTagging(message, TaggingPopoverViewModel::Mode::spamLocked);
    EXPECT_EQ(view->taggingViewModel()->mode(), TaggingPopoverViewModel::Mode::spamLocked);
}

// Fake mode through the window: tag a demo message as spam by its sender's domain, find the rule
// with its hits on the rules page, restore one moved message from the auto-moved page.
TEST(ContentViewFakeMode, TagAsSpamSeeTheRuleRestoreFromTheLog) {
    test::application();
    auto storage = std::make_shared<InMemoryStorageClient>();
    // Seeds the demo account and its provider into the storage; the provider is then handed to the
    // backend by account id.
    auto seeded = FakeFixture::seed(*storage);
    ASSERT_TRUE(seeded);
    auto backend = std::make_shared<LocalBackend>(
        storage, LocalBackend::ProviderMap{{seeded->account.id, seeded->provider}}, nullptr, nullptr, 120);
    AppEnvironment env(backend);
    // Reload so the environment reads the seeded account before the view is built.
    ASSERT_TRUE(settled(env.reload()));
    {
        ContentView view(&env);
        view.resize(1100, 700);
        view.show();

        auto* inbox = qobject_cast<InboxView*>(view.currentPage());
        ASSERT_TRUE(inbox);
        // The seeded inbox holds six messages.
        ASSERT_TRUE(test::waitUntil([&] { return view.badgeText(SidebarItem::inbox) == "6"; }));
        InboxListModel* model = static_cast<InboxListModel*>(inbox->list()->model());
        // Finds the row for m1 by account and message id, rather than assuming the list's order.
        const int m1 = model->rowOf(AccountMessageID{seeded->account.id, MessageID{ProviderKind::gmail, "m1"}});
        ASSERT_GE(m1, 0);
        // Selecting the row opens the detail view that offers Mark as Spam.
        inbox->list()->setCurrentIndex(model->index(m1));
        ASSERT_TRUE(inbox->detailView());
        inbox->detailView()->markSpamAction()->trigger();

        TaggingPopover* popover = view.taggingSheet()->popover();
        ASSERT_TRUE(popover);
        EXPECT_EQ(view.taggingViewModel()->mode(), TaggingPopoverViewModel::Mode::spamLocked);
        // Turns on a sender clause and picks the domain granularity, by the segment index the enum
        // value gives.
        popover->fromToggle()->click();
        popover->fromPicker()->segmentButton(static_cast<int>(TaggingPopoverViewModel::Granularity::domain))->click();
        // The preview counts m1 plus one other message from the same domain.
        ASSERT_TRUE(test::waitUntil(
            [&] { return popover->previewLabel()->text() == "Will move this message + 1 other matching."; }));
        popover->commitButton()->click();
        // After the commit: inbox 6 - 2 = 4, one rule, and two log entries for the two moved
        // messages.
        ASSERT_TRUE(test::waitUntil([&] {
            return !view.taggingTarget() && view.badgeText(SidebarItem::inbox) == "4" &&
                   view.badgeText(SidebarItem::rules) == "1" && view.badgeText(SidebarItem::autoMoved) == "2";
        }));

        view.setSelection(SidebarItem::rules);
        auto* rules = qobject_cast<RulesListView*>(view.currentPage());
        ASSERT_TRUE(rules);
        ASSERT_TRUE(test::waitUntil([&] { return rules->model()->rowCount() == 1; }));
        // Reads the given column of the table's first row as text.
        auto ruleCell = [&](int column) { return rules->model()->index(0, column).data().toString(); };
        EXPECT_EQ(ruleCell(RulesTableModel::clausesColumn), "from @ lumenforge.example");
        EXPECT_EQ(ruleCell(RulesTableModel::destinationColumn), "Spam");
        EXPECT_EQ(ruleCell(RulesTableModel::hitsColumn), "2");

        view.setSelection(SidebarItem::autoMoved);
        auto* log = qobject_cast<AutoMovedView*>(view.currentPage());
        ASSERT_TRUE(log);
        ASSERT_TRUE(test::waitUntil([&] { return log->model()->rowCount() == 2 && !view.autoMovedVM()->isLoading(); }));
        int row = 0;
        while (row < 2 && log->model()->entry(row).messageID.value != "m1") ++row;
        ASSERT_LT(row, 2);
        log->requestRestore(row);
        ASSERT_TRUE(log->restoreAlert());
        // Of the restore alert's choices, this restores only the message.
        log->restoreAlert()->button("Restore message only")->click();
        // The entry stays in the log, two rows, with its status shown as Restored.
        ASSERT_TRUE(test::waitUntil([&] {
            return log->model()->rowCount() == 2 &&
                   log->model()->index(row, AutoMovedTableModel::statusColumn).data().toString() == "Restored";
        }));
        ASSERT_TRUE(settled(view.reloadViewModels()));
        // Restoring m1 brings the inbox from 4 to 5.
        EXPECT_EQ(view.badgeText(SidebarItem::inbox), "5") << "m1 is back";
    }
    ASSERT_TRUE(settled(env.shutdown()));
}

// Fake mode with a second account: every demo mailbox holds the ids m1 to m6, so each of the two
// m1 rows must open its own account's message, whichever stands above the other.
TEST(ContentViewFakeMode, EachOfTwoDemoAccountsNamesakesOpensItsOwnMessage) {
    test::application();
    auto storage = std::make_shared<InMemoryStorageClient>();
    ASSERT_TRUE(FakeFixture::seed(*storage));
    // A second IMAP account inserted straight into the storage beside the seeded one.
    const Account second{UUID::random(), ProviderKind::imap, "second@example.com", "Second", AccountStatus::active,
                         180, std::nullopt};
    storage->insertAccount(second);
    // makeFakeEnvironment builds the environment asynchronously; its future yields the environment
    // once settled.
    QFuture<std::shared_ptr<AppEnvironment>> made = makeFakeEnvironment(storage, 3600);
    ASSERT_TRUE(settled(made));
    std::shared_ptr<AppEnvironment> env = made.result();
    // The seeded demo account plus the second one.
    ASSERT_EQ(env->accounts().size(), 2u);
    {
        ContentView view(env.get());
        view.resize(1100, 700);
        view.show();
        auto* inbox = qobject_cast<InboxView*>(view.currentPage());
        ASSERT_TRUE(inbox);
        // Six messages for each of the two accounts.
        ASSERT_TRUE(test::waitUntil([&] { return view.badgeText(SidebarItem::inbox) == "12"; }));
        for (const Account& account : env->accounts()) {
            SCOPED_TRACE(account.emailAddress);
            const auto& listed = view.inboxVM()->messages();
            // Looks up this account's m1 in the view model's list and takes its index as the row.
            // The click below checks that the list view's row matches.
            const auto m1 = std::find_if(listed.begin(), listed.end(), [&](const Message& message) {
                return message.accountID == account.id && message.id.value == "m1";
            });
            ASSERT_NE(m1, listed.end());
            const int row = static_cast<int>(m1 - listed.begin());
            const QModelIndex index = inbox->list()->model()->index(row, 0);
            // Scrolls the row into view first, so the click at its visual centre lands inside the
            // viewport.
            inbox->list()->scrollTo(index);
            QTest::mouseClick(inbox->list()->viewport(), Qt::LeftButton, {}, inbox->list()->visualRect(index).center());
            const QModelIndexList highlighted = inbox->list()->selectionModel()->selectedRows();
            ASSERT_EQ(highlighted.size(), 1);
            // Exactly one row is selected after the click, and it is the one clicked.
            EXPECT_EQ(highlighted.front().row(), row);
            ASSERT_TRUE(inbox->detailView());
            EXPECT_EQ(inbox->detailView()->message().accountID, account.id);
            // The detail view opens this account's m1, not the namesake from the other account.
            EXPECT_EQ(inbox->detailView()->message().id.value, "m1");
        }
    }
    // The environment came from a shared_ptr, but it is still shut down by hand before it is
    // released.
    ASSERT_TRUE(settled(env->shutdown()));
}

}  // namespace
}  // namespace qh
