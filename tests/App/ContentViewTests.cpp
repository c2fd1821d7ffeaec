#include <gtest/gtest.h>

#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "App/Main/ContentView.h"
#include "App/Main/ReauthBanner.h"
#include "App/Main/SyncStatusFooter.h"
#include "App/Widgets/EmptyStateView.h"
#include "AppTestSupport.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/AutoMovedViewModel.h"
#include "Features/State/InboxViewModel.h"
#include "Features/State/RulesListViewModel.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"

namespace qh {
namespace {

template <class T>
bool settled(const QFuture<T>& future) {
    return test::waitUntil([&] { return future.isFinished(); });
}

class ContentViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::application();
        storage = std::make_shared<InMemoryStorageClient>();
        backend = std::make_shared<LocalBackend>(storage, LocalBackend::ProviderMap{}, nullptr, nullptr, 3600.0);
        env = std::make_unique<AppEnvironment>(backend);
    }
    void TearDown() override {
        view.reset();
        if (env) {
            ASSERT_TRUE(settled(env->shutdown()));
        }
    }

    Account addAccount(const std::string& address) {
        Account account;
        account.id = UUID::random();
        account.provider = ProviderKind::imap;
        account.emailAddress = address;
        account.displayName = "";
        EXPECT_TRUE(settled(env->addAccount(account, std::make_shared<InMemoryMailProvider>(account))));
        return account;
    }
    void makeView() {
        view = std::make_unique<ContentView>(env.get());
        view->resize(1000, 640);
        view->show();
    }
    void event(const ScannerEvent& e) { ASSERT_TRUE(settled(env->handleEvent(e))); }

    std::shared_ptr<InMemoryStorageClient> storage;
    std::shared_ptr<LocalBackend> backend;
    std::unique_ptr<AppEnvironment> env;
    std::unique_ptr<ContentView> view;
};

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
    for (const Page& page : {Page{SidebarItem::inbox, "Welcome to Quillharbor"},
                             Page{SidebarItem::autoMoved, "Auto-moved messages will appear here"},
                             Page{SidebarItem::rules, "No rules yet"}}) {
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

TEST_F(ContentViewTest, DeselectingEveryRowShowsSettings) {
    makeView();
    EXPECT_EQ(view->selection(), SidebarItem::inbox);
    QWidget* settingsPage = nullptr;
    view->setSelection(SidebarItem::settings);
    settingsPage = view->currentPage();
    view->setSelection(SidebarItem::rules);
    view->sidebarList()->clearSelection();
    EXPECT_EQ(view->selection(), std::nullopt);
    EXPECT_EQ(view->currentPage(), settingsPage);
}

TEST_F(ContentViewTest, ViewModelsAreRebuiltOnlyWhenTheSetOfAccountsChanges) {
    Account first = addAccount("a@example.com");
    makeView();
    ASSERT_NE(view->inboxVM(), nullptr);
    EXPECT_EQ(view->badgeText(SidebarItem::inbox), "0") << "a fresh view model shows 0";
    EXPECT_EQ(view->badgeText(SidebarItem::autoMoved), "0");
    EXPECT_EQ(view->badgeText(SidebarItem::rules), "0");
    EXPECT_EQ(view->legendRowCount(), 1);

    QSignalSpy rebuilt(view.get(), &ContentView::viewModelsRebuilt);
    Account second = addAccount("b@example.com");
    EXPECT_EQ(rebuilt.count(), 1);
    EXPECT_EQ(view->legendRowCount(), 2);

    // A rename changes the account list but not its ids.
    Account renamed = first;
    renamed.displayName = "Renamed";
    storage->updateAccount(renamed);
    ASSERT_TRUE(settled(env->reload()));
    EXPECT_EQ(rebuilt.count(), 1);

    ASSERT_TRUE(settled(env->removeAccount(second.id)));
    ASSERT_TRUE(settled(env->removeAccount(first.id)));
    EXPECT_EQ(view->inboxVM(), nullptr);
    EXPECT_EQ(view->legendRowCount(), 0);
}

TEST_F(ContentViewTest, ANewerSyncReloadsTheListsAndAnOlderOneDoesNot) {
    Account account = addAccount("a@example.com");
    makeView();
    QSignalSpy inboxLoads(view->inboxVM(), &InboxViewModel::isLoadingChanged);
    event(ScannerEvent::syncCompleted(account.id, 0, 0, Date{1000}));
    ASSERT_TRUE(test::waitUntil([&] { return inboxLoads.count() >= 2; }));  // started and ended
    inboxLoads.clear();
    event(ScannerEvent::syncStarted(account.id));
    QTest::qWait(100);
    EXPECT_EQ(inboxLoads.count(), 0) << "syncing keeps the newest time";
    EXPECT_TRUE(view->footer()->showsProgressLine());
    EXPECT_EQ(view->footer()->statusText(), "Syncing…");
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
    EXPECT_EQ(view->banner()->account().id, a.id);
    EXPECT_EQ(view->footer()->statusText(), "Reconnect needed");

    QTest::mouseClick(view->banner()->dismissButton(), Qt::LeftButton);
    ASSERT_NE(view->banner(), nullptr);
    EXPECT_EQ(view->banner()->account().id, b.id);
    QTest::mouseClick(view->banner()->dismissButton(), Qt::LeftButton);
    ASSERT_NE(view->banner(), nullptr);
    EXPECT_EQ(view->banner()->account().id, a.id) << "dismissing the second brings the first back";

    QTest::mouseClick(view->banner()->reconnectButton(), Qt::LeftButton);
    ASSERT_NE(view->reauthGuide(), nullptr);
    EXPECT_EQ(view->reauthGuide()->text(), "Reconnect from Settings");
    EXPECT_EQ(view->reauthGuide()->informativeText(),
              QString::fromStdString("Remove " + a.emailAddress +
                                     " under Settings → Accounts and add it again to refresh credentials."));
    QPushButton* open = nullptr;
    for (QAbstractButton* button : view->reauthGuide()->buttons())
        if (button->text() == "Open Settings") open = qobject_cast<QPushButton*>(button);
    ASSERT_NE(open, nullptr);
    open->click();
    EXPECT_EQ(view->selection(), SidebarItem::settings);
    EXPECT_TRUE(test::waitUntil([&] { return view->reauthGuide() == nullptr; }));
}

TEST_F(ContentViewTest, TaggingKeepsOneViewModelUntilItClosesAndACommitReloads) {
    Account account = addAccount("a@example.com");
    makeView();
    Message message;
    message.id = MessageID{ProviderKind::imap, "7"};
    message.accountID = account.id;
    QSignalSpy requested(view.get(), &ContentView::taggingRequested);
    view->openTagging(message, TaggingPopoverViewModel::Mode::folderUnlocked);
    EXPECT_EQ(requested.count(), 1);
    TaggingPopoverViewModel* first = view->taggingViewModel();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->mode(), TaggingPopoverViewModel::Mode::folderUnlocked);
    EXPECT_EQ(view->taggingViewModel(), first);

    QSignalSpy rulesLoads(view->rulesVM(), &RulesListViewModel::isLoadingChanged);
    view->taggingCommitted();
    EXPECT_FALSE(view->taggingTarget());
    EXPECT_TRUE(test::waitUntil([&] { return rulesLoads.count() >= 2; })) << "inbox, auto-moved, then rules reload";
    view->openTagging(message, TaggingPopoverViewModel::Mode::spamLocked);
    EXPECT_EQ(view->taggingViewModel()->mode(), TaggingPopoverViewModel::Mode::spamLocked);
}

}  // namespace
}  // namespace qh
