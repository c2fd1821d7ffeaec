// The main window over two IMAP accounts on Dovecot whose inboxes both number their messages from
// UID 1: what a person does to one account's message reaches that account's server alone.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "App/Main/ContentView.h"
#include "App/Shell/AccountAddFlows.h"
#include "App/Triage/InboxView.h"
#include "App/Triage/MessageDetailView.h"
#include "App/Triage/TaggingPopover.h"
#include "App/Triage/TriageWidgets.h"
#include "AppTestSupport.h"
#include "Common/TempDir.h"
#include "Dovecot/DovecotServer.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/InboxViewModel.h"
#include "Features/State/TaggingPopoverViewModel.h"

namespace qh {
namespace {

using testing::DovecotServer;
using testing::DovecotUser;
using Subjects = std::vector<std::string>;

// Each test adds users to one shared Dovecot server, an IMAP provider per account keyed by its id,
// and the accounts in an in-memory store; the test then builds a LocalBackend over providers and
// store.
class TwoIMAPAccountsTest : public ::testing::Test {
protected:
    // Makes sure the GUI application exists before a test makes any widget.
    void SetUp() override { test::application(); }

    DovecotServer& server() { return DovecotServer::shared(); }

    // A user whose inbox holds, as UIDs 1 to 3, two offers from one shop and a note from a friend,
    // sent at the hours given; each subject starts with `tag`.
    Account addUser(const std::string& tag, DovecotUser& user, const std::array<int, 3>& hours) {
        user = server().createUser("two-accounts-" + tag);
        // Saved in this order, so the shop's offers become UIDs 1 and 2 and the friend's note UID
        // 3.
        const std::pair<const char*, const char*> mails[] = {{"Deals <deals@shop.example>", " offer 1"},
                                                             {"Deals <deals@shop.example>", " offer 2"},
                                                             {"Pal <friend@pals.example>", " hello"}};
        // Each message is raw header text with CRLF line ends. hours[i] sets its hour, and the
        // subject is the tag plus the suffix, so tag "A" with hour 10 gives "A offer 1" sent at
        // 10:00.
        for (size_t i = 0; i < hours.size(); ++i)
            server().save(user.name, std::string("From: ") + mails[i].first + "\r\nTo: " + user.name +
                                         "\r\nDate: Mon, 1 Jan 2024 " + std::to_string(hours[i]) +
                                         ":00:00 +0000\r\nSubject: " + tag + mails[i].second + "\r\n\r\nText of " +
                                         tag + mails[i].second + "\r\n");
        Account account{UUID::random(), ProviderKind::imap, user.name, tag, AccountStatus::active, 180, std::nullopt};
        // TLS checked against the server's CA file. Each account gets its own move journal in the
        // temp dir, named by its tag.
        const IMAPConnection connection{
            IMAPConnectionOptions{IMAPSecurity::tls, server().caFile(), 10},
            std::make_shared<FileMoveJournal>((dir.path() / ("moves-" + tag + ".jsonl")).string())};
        providers[account.id] = makeIMAPProvider(
            account, IMAPCredentialBundle{"127.0.0.1", server().port(), user.name, user.password}, connection);
        storage->insertAccount(account);
        return account;
    }

    Subjects subjectsIn(const DovecotUser& user, const std::string& mailbox) {
        // Sorted, so the comparisons ignore the order the server lists them in.
        Subjects subjects = server().headerValues(user.name, mailbox, "subject");
        std::sort(subjects.begin(), subjects.end());
        return subjects;
    }
    bool hasMailbox(const DovecotUser& user, const std::string& mailbox) {
        // A leading newline lets every listed name, the first included, be matched as a whole
        // line, so a longer name that merely starts with `mailbox` does not count.
        const std::string listed = "\n" + server().doveadm({"mailbox", "list", "-u", user.name});
        return listed.find("\n" + mailbox + "\n") != std::string::npos;
    }

    // Holds the journal files for the lifetime of the test.
    test::TempDir dir;
    std::shared_ptr<InMemoryStorageClient> storage = std::make_shared<InMemoryStorageClient>();
    LocalBackend::ProviderMap providers;
};

// The row of that account's message with that UID, or -1: the list shows the messages in order.
int rowOf(const ContentView& view, const UUID& accountID, const std::string& uid) {
    // Matches on account and UID together, because both inboxes use the same UIDs.
    const auto& messages = view.inboxVM()->messages();
    for (size_t row = 0; row < messages.size(); ++row)
        if (messages[row].accountID == accountID && messages[row].id.value == uid) return static_cast<int>(row);
    return -1;
}

// Clicks that row as a person does; gives the row.
int clickRow(const ContentView& view, InboxView& inbox, const UUID& accountID, const std::string& uid) {
    const int row = rowOf(view, accountID, uid);
    if (row < 0) return row;
    // Scrolling first puts the row in the viewport, so visualRect gives a point a click can reach.
    const QModelIndex index = inbox.list()->model()->index(row, 0);
    inbox.list()->scrollTo(index);
    QTest::mouseClick(inbox.list()->viewport(), Qt::LeftButton, {}, inbox.list()->visualRect(index).center());
    return row;
}

void press(QAction* action) {
    // Clicks the first visible tool button that shows the action and returns. With none, the test
    // fails but goes on.
    for (QObject* shown : action->associatedObjects())
        if (auto* button = qobject_cast<QToolButton*>(shown); button && button->isVisible())
            return QTest::mouseClick(button, Qt::LeftButton);
    ADD_FAILURE() << "no button shows " << action->text().toStdString();
}

TEST_F(TwoIMAPAccountsTest, MarkSpamAndMoveToFolderReachTheClickedAccountsServerOnly) {
    DovecotUser userA, userB;
    // Each clicked message stands below its namesake, which a look-up by UID alone would find.
    const Account a = addUser("A", userA, {10, 8, 11});
    // The clicked messages are B's UID 1 at 9, older than A's at 10, and A's UID 3 at 11, older
    // than B's at 12. In a list with newer messages first, each stands below its namesake.
    const Account b = addUser("B", userB, {9, 7, 12});
    // Without equal UIDs the test would not show that actions reach the right account.
    ASSERT_EQ(server().uids(userA.name, "INBOX"), server().uids(userB.name, "INBOX")) << "the same UIDs";
    auto backend = std::make_shared<LocalBackend>(storage, providers, nullptr, nullptr, 3600.0);
    AppEnvironment env(backend);
    // The reload future is moved into the predicate and polled until it finishes.
    ASSERT_TRUE(test::waitUntil([f = env.reload()] { return f.isFinished(); }));
    {
        ContentView view(&env);
        view.resize(1100, 700);
        view.show();
        auto* inbox = qobject_cast<InboxView*>(view.currentPage());
        ASSERT_TRUE(inbox);
        // 6 is three messages from each of the two accounts, so both inboxes have loaded.
        ASSERT_TRUE(test::waitUntil([&] { return view.badgeText(SidebarItem::inbox) == "6"; }, 20000));
        // The selected row, or -1 unless exactly one row is selected.
        auto highlighted = [&] {
            const QModelIndexList rows = inbox->list()->selectionModel()->selectedRows();
            return rows.size() == 1 ? rows.front().row() : -1;
        };
        // Waits for the expected preview, checks the commit button, commits, then waits until the
        // tagging target is cleared and the inbox badge shows the given count.
        auto commitTagging = [&](const char* preview, const char* inboxCount) {
            TaggingPopover* popover = view.taggingSheet()->popover();
            ASSERT_TRUE(popover);
            ASSERT_TRUE(test::waitUntil([&] { return popover->previewLabel()->text() == preview; }, 20000))
                << popover->previewLabel()->text().toStdString();
            ASSERT_EQ(popover->commitButton()->text(), "Move + remember");
            popover->commitButton()->click();
            ASSERT_TRUE(test::waitUntil(
                [&] { return !view.taggingTarget() && view.badgeText(SidebarItem::inbox) == inboxCount; }, 20000));
        };

        // B's first offer, under A's: "Mark spam" by the shop's domain.
        const int bRow = clickRow(view, *inbox, b.id, "1");
        ASSERT_GT(bRow, rowOf(view, a.id, "1"));
        EXPECT_EQ(highlighted(), bRow);
        ASSERT_TRUE(inbox->detailView());
        EXPECT_EQ(inbox->detailView()->message().subject, "B offer 1");
        press(inbox->detailView()->markSpamAction());
        ASSERT_TRUE(view.taggingViewModel());
        EXPECT_EQ(view.taggingViewModel()->mode(), TaggingPopoverViewModel::Mode::spamLocked);
        TaggingPopover* popover = view.taggingSheet()->popover();
        ASSERT_TRUE(popover);
        // A domain rule for shop.example in account B. The preview counts only B's second offer,
        // not A's offers from the same shop, and the badge drops from 6 to 4.
        popover->fromToggle()->click();
        popover->fromPicker()->segmentButton(static_cast<int>(TaggingPopoverViewModel::Granularity::domain))->click();
        commitTagging("Will move this message + 1 other matching.", "4");

        EXPECT_EQ(subjectsIn(userB, "INBOX"), Subjects{"B hello"});
        EXPECT_EQ(subjectsIn(userB, "Junk"), (Subjects{"B offer 1", "B offer 2"}));
        EXPECT_EQ(subjectsIn(userA, "INBOX"), (Subjects{"A hello", "A offer 1", "A offer 2"}));
        // A's inbox and Junk are untouched, and only B holds a rule.
        EXPECT_EQ(subjectsIn(userA, "Junk"), Subjects{});
        EXPECT_EQ(storage->listRules(b.id).size(), 1u);
        EXPECT_TRUE(storage->listRules(a.id).empty());

        // A's note, whose namesake UID 3 in B's inbox is from the same friend: "Move to folder…"
        // into a folder made for it.
        const int aRow = clickRow(view, *inbox, a.id, "3");
        ASSERT_GT(aRow, rowOf(view, b.id, "3"));
        EXPECT_EQ(highlighted(), aRow);
        ASSERT_TRUE(inbox->detailView());
        EXPECT_EQ(inbox->detailView()->message().subject, "A hello");
        press(inbox->detailView()->moveToFolderAction());
        popover = view.taggingSheet()->popover();
        ASSERT_TRUE(popover);
        ASSERT_TRUE(popover->newFolderField());
        // The new-folder field may show only after the popover has settled, so the test waits for
        // it before typing.
        ASSERT_TRUE(test::waitUntil([&] { return popover->newFolderField()->isVisible(); }, 20000));
        popover->newFolderField()->setFocus();
        QTest::keyClicks(popover->newFolderField(), "Receipts");
        popover->createButton()->click();
        // Creating the folder must also select it as the destination before the rule is committed.
        ASSERT_TRUE(test::waitUntil(
            [&] { return popover->destinationPicker()->currentText() == "Receipts"; }, 20000));
        popover->fromToggle()->click();
        // As set here, the preview expects no other matching message, and the inbox drops from 4
        // to 3.
        commitTagging("Will move this message.", "3");

        EXPECT_EQ(subjectsIn(userA, "INBOX"), (Subjects{"A offer 1", "A offer 2"}));
        EXPECT_EQ(subjectsIn(userA, "Receipts"), Subjects{"A hello"});
        EXPECT_EQ(subjectsIn(userB, "INBOX"), Subjects{"B hello"});
        // The folder was made on A's server only.
        EXPECT_FALSE(hasMailbox(userB, "Receipts"));
        EXPECT_EQ(storage->listRules(a.id).size(), 1u);
        EXPECT_EQ(storage->listRules(b.id).size(), 1u);
    }
    // Shutdown is awaited after the view's scope ends, so the view is gone before the environment
    // stops.
    ASSERT_TRUE(test::waitUntil([f = env.shutdown()] { return f.isFinished(); }, 20000));
}

}  // namespace
}  // namespace qh
