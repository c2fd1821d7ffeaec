/*
 * Tests of the account part of settings: the name field that offers trimmed renames once, the
 * account list and its rows, errors cut to a bound, the add menu and its sheets, reconnecting
 * Gmail, and the removal of stored credentials when an added account cannot be kept. The Accounts
 * fixture shares one storage between the test and a memory backend, so a test can insert accounts
 * or make writes fail and then see the page follow. `load` fills that storage and waits for the
 * environment to reload. `shownPage` makes and shows a page, and only showing it makes its view
 * model. The tests after the fixture build their own environment and do not use it.
 */
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QContextMenuEvent>
#include <QTest>
#include <QToolButton>

#include <mutex>

#include "App/Settings/AccountNameField.h"
#include "App/Settings/AddIMAPSheetView.h"
#include "App/Settings/OAuthSheetView.h"
#include "App/Settings/ReconnectFlows.h"
#include "App/Settings/SettingsView.h"
#include "App/Settings/SheetStatusLine.h"
#include "App/Widgets/AccountPalette.h"
#include "App/Widgets/EmptyStateView.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/Spinner.h"
#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/TextStyle.h"
#include "SettingsTestSupport.h"

namespace qh {
namespace {

// Each case types into a fresh field whose stored name is "Home" and commits twice. A real change
// is offered once, trimmed, and the field keeps what was typed. A blank name or one that trims to
// "Home" offers nothing and puts "Home" back.
TEST(AccountNameFieldCommit, TrimsAndOffersOnlyRealChanges) {
    const struct {
        QString typed;
        std::optional<QString> offered;
        QString shown;
    } cases[] = {
        {"  Work  ", "Work", "  Work  "},
        {"Work\n", "Work", "Work\n"},
        {"   ", std::nullopt, "Home"},
        {"", std::nullopt, "Home"},
        {"Home", std::nullopt, "Home"},
        {" Home ", std::nullopt, "Home"},
    };
    // A new field and a new record per case, so no offer leaks from one case into the next.
    for (const auto& c : cases) {
        AccountNameField field("Home");
        std::vector<QString> offered;
        QObject::connect(&field, &AccountNameField::committed, [&](const QString& name) { offered.push_back(name); });
        field.setText(c.typed);
        field.commit();
        field.commit();  // Return, then leaving the field
        // Two commits must yield at most one offer: once a name has been offered, committing again
        // without a new edit offers nothing.
        EXPECT_EQ(offered, c.offered ? std::vector{*c.offered} : std::vector<QString>{}) << c.typed.toStdString();
        // For example, " Home " trims to the stored name, so nothing is offered and the field
        // shows "Home" again.
        EXPECT_EQ(field.text(), c.shown) << c.typed.toStdString();
    }
}

// A name field beside another field to take the focus, in an active window; records each commit.
class AccountNameFieldFocus : public ::testing::Test {
protected:
    // The window has to be active, or moving the focus between the two fields sends no focus loss
    // for the field to commit on.
    void SetUp() override {
        field = new AccountNameField("Home", &window);
        other = new QLineEdit(&window);
        other->move(0, 40);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        // Every name the field offers lands in `offered`, in order.
        QObject::connect(field, &AccountNameField::committed, [this](const QString& name) { offered.push_back(name); });
    }

    QWidget window;
    AccountNameField* field = nullptr;
    QLineEdit* other = nullptr;
    std::vector<QString> offered;
};

// The field gains and loses the focus twice after one edit, yet "Work" is offered only once.
TEST_F(AccountNameFieldFocus, FollowsTheStoredNameAndCommitsOnFocusLoss) {
    field->setFocus();
    field->setText("Work");
    other->setFocus();
    field->setFocus();
    other->setFocus();
    EXPECT_EQ(offered, std::vector<QString>{"Work"});

    // Setting the stored name replaces the shown text, even over an edit the user has not
    // committed.
    field->setInitial("Work");
    EXPECT_EQ(field->text(), "Work");
    field->setText("Elsewhere");
    field->setInitial("Renamed meanwhile");
    EXPECT_EQ(field->text(), "Renamed meanwhile");
}

// A right click opens the line edit's own menu, which takes the focus for a moment; that loss must
// neither commit nor end the edit.
TEST_F(AccountNameFieldFocus, ItsOwnContextMenuDoesNotCommit) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, "Wo");
    // The click is at (4, 4) in the field, and the global position is mapped from the same point.
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(4, 4), field->mapToGlobal(QPoint(4, 4)));
    QCoreApplication::sendEvent(field, &rightClick);
    QWidget* menu = QApplication::activePopupWidget();
    ASSERT_TRUE(menu) << "the field's own context menu is open";
    EXPECT_TRUE(offered.empty()) << "the menu took the focus for a moment; the edit goes on";
    menu->close();
    // Closing the menu gives the focus back to the field, but not at once, so the test waits for
    // it.
    ASSERT_TRUE(test::processEventsUntil([&] { return field->hasFocus(); }));
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(field->text(), "Wo");
    // Moves the cursor to the end without selecting, so the next letters follow "Wo" and the name
    // becomes "Work".
    field->end(false);

    QTest::keyClicks(field, "rk");
    other->setFocus();
    // Only the real focus loss commits, and it offers the whole name typed across the menu's
    // opening.
    EXPECT_EQ(offered, std::vector<QString>{"Work"});
}

// Each time the field's text is set or put back, it must show the first letters of a name far
// wider than the field.
TEST(AccountNameFieldLooks, ALongNameShowsItsStart) {
    const QString longName = "Quarterly reports of the northern regional office and its many subsidiaries";
    QWidget window;
    auto* field = new AccountNameField(longName, &window);
    auto* other = new QLineEdit(&window);
    other->move(0, 40);
    // A quarter of the name's width, so at least three quarters of the name lie out of view at any
    // time.
    field->resize(field->fontMetrics().horizontalAdvance(longName) / 4, field->sizeHint().height());
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // A line edit scrolls to keep its cursor in view: the start is shown when the cursor is at the
    // first letter and that letter is drawn at the left edge.
    auto startShown = [&] {
        field->grab();  // lays the text out as painted
        const QRect cursor = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        // The cursor must be at position 0 and drawn within the leftmost quarter of the field.
        return field->cursorPosition() == 0 && cursor.left() < field->width() / 4;
    };
    EXPECT_TRUE(startShown()) << "as made";

    field->setInitial(longName + " (renamed)");
    EXPECT_TRUE(startShown()) << "after the stored name changed";

    field->setFocus();
    // Typing at the end scrolls the field to the name's end; committing has to bring its start
    // back into view.
    field->end(false);
    QTest::keyClicks(field, " too");
    other->setFocus();
    EXPECT_TRUE(startShown()) << "after an edit was committed";
    // Stands for a rename the store refused: the name goes back to the stored one, and so must the
    // view.
    field->revert();
    EXPECT_TRUE(startShown()) << "after a failed rename";
}

class Accounts : public test::DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // The test keeps this pointer, so it can set `refuseWrites`, `refuseInserts` or
        // `writeError` later and read what was stored.
        storage = std::make_shared<test::ReadOnlyAccountsStorage>();
        backend = test::memoryBackend(storage);
        env = std::make_unique<AppEnvironment>(backend);
    }

    // Inserts straight into storage, then waits for the environment to reload, so
    // `env->accounts()` and a shown page see the new list.
    void load(const std::vector<Account>& accounts) {
        for (const auto& account : accounts) storage->insertAccount(account);
        test::awaitSuccess(env->reload());
    }
    // The page is 700 by 800 px and shown, since its view model is made only when it is shown.
    std::unique_ptr<SettingsView> shownPage(SettingsContext context = {}) {
        auto page = std::make_unique<SettingsView>(env.get(), std::move(context));
        page->resize(700, 800);
        page->show();
        return page;
    }

    std::shared_ptr<test::ReadOnlyAccountsStorage> storage;
    std::shared_ptr<LocalBackend> backend;
    std::unique_ptr<AppEnvironment> env;
};

// One page follows every reload: it starts with no view model and a busy indicator, then shows the
// empty state with no button of its own.
TEST_F(Accounts, ListFormsFollowTheAccounts) {
    SettingsView page(env.get(), {});
    EXPECT_FALSE(page.viewModel());
    EXPECT_FALSE(page.progressIndicator()->isHidden());
    EXPECT_TRUE(page.addAccountButton()->isEnabled());

    page.show();
    ASSERT_TRUE(page.viewModel());
    EXPECT_TRUE(page.progressIndicator()->isHidden());
    EXPECT_TRUE(page.emptyState()->isVisible());
    EXPECT_TRUE(page.accountBox()->isHidden());
    EXPECT_TRUE(page.emptyState()->findChildren<QPushButton*>().empty());

    // The box shows at most five rows, each 56 px high, with a 1 px divider between rows and 2 px
    // more. For 7 accounts: 5·56 + 4 + 2 = 286 px, and the scroll bar stays on.
    for (const int count : {1, 5, 7}) {
        std::vector<Account> accounts;
        for (int i = 0; i < count; ++i) accounts.push_back(test::testAccount("a" + std::to_string(i)));
        // Empties the storage first, so each count stands alone rather than adding to the accounts
        // of the last round.
        for (const auto& account : storage->listAccounts()) storage->deleteAccount(account.id);
        load(accounts);
        const int shown = std::min(count, 5);
        EXPECT_TRUE(page.accountBox()->isVisible());
        EXPECT_EQ(page.accountBox()->height(), shown * 56 + (shown - 1) + 2) << count;
        EXPECT_EQ(page.rows().size(), size_t(count));
        EXPECT_EQ(page.dividers().size(), size_t(count - 1));
        EXPECT_EQ(page.rows().front()->height(), 56);
        EXPECT_EQ(page.accountScroller()->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn, count > 5) << count;
    }
}

// The reconnect notice shows for any account that needs sign-in again, but the button only for
// Gmail; Remove shows in every row.
TEST_F(Accounts, ReconnectShowsOnlyForGmailNeedingIt) {
    const struct {
        ProviderKind provider;
        AccountStatus status;
        bool notice;
        bool button;
    } cases[] = {
        {ProviderKind::gmail, AccountStatus::needsReauth, true, true},
        {ProviderKind::imap, AccountStatus::needsReauth, true, false},
        {ProviderKind::gmail, AccountStatus::active, false, false},
        {ProviderKind::gmail, AccountStatus::syncing, false, false},
    };
    std::vector<Account> accounts;
    for (const auto& c : cases) accounts.push_back(test::testAccount("x", c.provider, c.status));
    load(accounts);
    auto page = shownPage();
    ASSERT_EQ(page->rows().size(), std::size(cases));
    for (AccountRow* row : page->rows()) {
        // Rows need not keep the order of insertion, so each row finds its case through its
        // account's place in the list.
        const size_t i = std::find(accounts.begin(), accounts.end(), row->account()) - accounts.begin();
        ASSERT_LT(i, std::size(cases));
        EXPECT_EQ(row->reconnectNotice()->isVisible(), cases[i].notice) << i;
        EXPECT_EQ(row->reconnectButton()->isVisible(), cases[i].button) << i;
        EXPECT_TRUE(row->removeButton()->isVisible());
    }
}

// Return commits "  Work  ", and the store, the environment and the refreshed row all hold the
// trimmed name.
TEST_F(Accounts, RenameStoresTheTrimmedName) {
    const Account account = test::testAccount("Home");
    load({account});
    auto page = shownPage();
    AccountRow* row = page->rows().front();
    row->nameField()->setText("  Work  ");
    QTest::keyClick(row->nameField(), Qt::Key_Return);
    // The rename is stored asynchronously; the environment shows the new name only after it
    // reloads.
    ASSERT_TRUE(test::processEventsUntil([&] { return env->accounts().front().displayName == "Work"; }));
    EXPECT_EQ(storage->listAccounts().front().displayName, "Work");
    EXPECT_EQ(page->rows().front()->nameField()->text(), "Work");
}

// With writes refused, the rename fails: the field goes back to "Home", the label says why, and
// the environment keeps the old name.
TEST_F(Accounts, FailedRenamePutsTheNameBackAndSaysWhy) {
    load({test::testAccount("Home")});
    storage->refuseWrites = true;
    auto page = shownPage();
    AccountRow* row = page->rows().front();
    row->nameField()->setText("Work");
    QTest::keyClick(row->nameField(), Qt::Key_Return);
    ASSERT_TRUE(test::processEventsUntil([&] { return row->renameErrorLabel()->isVisible(); }));
    EXPECT_EQ(row->nameField()->text(), "Home");
    EXPECT_EQ(row->renameErrorLabel()->text(), "Rename failed: The offline cache is read-only.");
    EXPECT_EQ(env->accounts().front().displayName, "Home");

    // Typing again hides the error, and the address label is visible.
    QTest::keyClicks(row->nameField(), "x");
    EXPECT_FALSE(row->renameErrorLabel()->isVisible());
    EXPECT_TRUE(row->addressLabel()->isVisible());
}

// Megabytes of error text reach no label: the banner and the row are given the bounded start,
// marked as cut.
TEST_F(Accounts, AnErrorOfMegabytesIsShownCutToTheBound) {
    // "E" followed by 3 << 20 = 3,145,728 x's, so the message runs far past any shown bound.
    const std::string huge = "E" + std::string(3 << 20, 'x');
    SettingsContext context;
    context.gmailAddAccountFlow = [&] {
        return [&](AccountManagementViewModel&) {
            return failedFuture<AccountManagementViewModel::NewAccount>(std::runtime_error(huge));
        };
    };
    load({test::testAccount("Home")});
    storage->refuseWrites = true;
    // The refused write fails with the same huge text, so the rename error is as long as the add
    // error.
    storage->writeError = huge;
    auto page = shownPage(context);
    // The add flow fails with the huge message, which puts it in the error banner.
    test::await(page->viewModel()->addGmailAccount());
    AccountRow* row = page->rows().front();
    row->nameField()->setText("Work");
    QTest::keyClick(row->nameField(), Qt::Key_Return);
    ASSERT_TRUE(test::processEventsUntil([&] { return row->renameErrorLabel()->isVisible(); }));

    struct Case {
        const char* name;
        QString given;  // the whole text the widget was handed
        QString prefix;
    };
    // The banner's whole text and the rename label's tooltip, each checked for the message's
    // start, the bound plus its prefix, and a closing "…".
    const Case cases[] = {
        {"add error banner", page->errorBannerText()->fullText(), ""},
        {"rename error", row->renameErrorLabel()->toolTip(), "Rename failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.given.startsWith(c.prefix + "Ex"));
        EXPECT_LE(c.given.size(), c.prefix.size() + maxShownErrorLength);
        EXPECT_TRUE(c.given.endsWith(QChar(0x2026))) << "marked as cut";
    }
}

// Remove needs no confirmation: the row leaves the list and, with one row left, so do the
// dividers.
TEST_F(Accounts, RemoveTakesTheAccountAwayAtOnce) {
    const Account keep = test::testAccount("keep"), gone = test::testAccount("gone");
    load({keep, gone});
    auto page = shownPage();
    for (AccountRow* row : page->rows())
        if (row->account().id == gone.id) row->removeButton()->click();
    ASSERT_TRUE(test::processEventsUntil([&] { return page->rows().size() == 1; }));
    EXPECT_EQ(page->rows().front()->account().id, keep.id);
    EXPECT_TRUE(page->dividers().empty());
}

// The page draws with the window's own widgets and colours: the shared empty state, the shared
// red, a destructive "Remove", and a red warning that keeps its "!" mark.
TEST_F(Accounts, ThePageUsesTheWindowsWidgetsAndColours) {
    {
        // With no accounts the page uses the shared empty state with no button, and its busy
        // indicator holds the shared spinner.
        auto empty = shownPage();
        EXPECT_EQ(empty->emptyState()->title(), "No accounts");
        EXPECT_EQ(empty->emptyState()->description(), "Add a Gmail account to start triaging spam.");
        EXPECT_EQ(empty->emptyState()->actionButton(), nullptr);
        EXPECT_TRUE(empty->progressIndicator()->findChild<Spinner*>());
    }
    load({test::testAccount("Home")});
    auto page = shownPage();
    QPushButton* remove = page->rows().front()->removeButton();
    // The Remove button's active text uses the destructive colour, while its disabled text stays
    // the application's.
    EXPECT_EQ(remove->palette().color(QPalette::Active, QPalette::ButtonText),
              destructivePalette(QApplication::palette()).color(QPalette::Active, QPalette::ButtonText));
    EXPECT_EQ(remove->palette().color(QPalette::Disabled, QPalette::ButtonText),
              QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText));
    // The row's bar takes the colour given to this account's id among all accounts.
    EXPECT_EQ(page->rows().front()->barColor(), accountColor(env->accounts().front().id, env->accounts()));

    // With no Gmail flow in the context, adding fails and opens the error banner.
    test::await(page->viewModel()->addGmailAccount());
    ASSERT_TRUE(page->errorBanner()->isVisible());
    const QColor window = QApplication::palette().color(QPalette::Active, QPalette::Window);
    // The banner text is the red made readable against both the window and the base colour.
    EXPECT_EQ(page->errorBannerText()->palette().color(QPalette::WindowText),
              readableTextColor(statusRed(),
                                {window, QApplication::palette().color(QPalette::Active, QPalette::Base)}));
    QLabel* symbol = nullptr;
    // The last label in the banner with a picture is taken as the warning symbol.
    for (QLabel* label : page->errorBanner()->findChildren<QLabel*>())
        if (!label->pixmap().isNull()) symbol = label;
    ASSERT_TRUE(symbol);
    const QImage image = symbol->pixmap().toImage();
    int red = 0, white = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            // Only fully opaque pixels count, so the edge blend of the symbol is left out.
            if (p.alpha() < 255) continue;
            red += p == statusRed() ? 1 : 0;
            // A pixel whose green and blue are both above 160 is far from the red and is counted
            // as the mark.
            white += p.green() > 160 && p.blue() > 160 ? 1 : 0;  // the mark, far lighter than the red
        }
    EXPECT_GT(red, 10);
    EXPECT_GT(white, 0) << "the warning keeps its mark";
}

// Adding Gmail with no flow shows a banner with the whole error, and its close button hides it
// again.
TEST_F(Accounts, GmailWithoutAStoredFlowShowsTheBannerUntilClosed) {
    auto page = shownPage();
    EXPECT_FALSE(page->errorBanner()->isVisible());
    test::await(page->viewModel()->addGmailAccount());
    EXPECT_TRUE(page->errorBanner()->isVisible());
    EXPECT_EQ(page->errorBannerText()->fullText(),
              "Error Domain=Settings Code=-1 \"OAuth flow not configured. Did QuillharborApp.task complete?\"");
    page->errorBannerClose()->click();
    EXPECT_FALSE(page->errorBanner()->isVisible());
}

TEST_F(Accounts, AddMenuOpensTheSheetsAndWaitsForAnAdd) {
    // A promise the test settles by hand, so the add stays pending while the button's state is
    // checked.
    Promise<AccountManagementViewModel::NewAccount> pending;
    SettingsContext context;
    context.gmailAddAccountFlow = [&] {
        return [&](AccountManagementViewModel&) { return pending.future(); };
    };
    int imapReads = 0;
    // Counts how often the IMAP flow is read, to show that opening a sheet does not read it again.
    context.imapAddAccountFlow = [&] {
        ++imapReads;
        return AccountManagementViewModel::AddIMAPAccountFlow{};
    };
    auto page = shownPage(context);
    EXPECT_EQ(imapReads, 1);  // read once, when the view model is made
    const auto actions = page->addAccountButton()->menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Add Gmail Account");
    EXPECT_EQ(actions[1]->text(), "Add IMAP Account");

    actions[1]->trigger();
    ASSERT_TRUE(page->imapSheet());
    // Rejecting the sheet closes it; the page forgets it only after events have run.
    page->imapSheet()->reject();
    ASSERT_TRUE(test::processEventsUntil([&] { return !page->imapSheet(); }));

    actions[0]->trigger();
    ASSERT_TRUE(page->oauthSheet());
    // While the Gmail add is pending, the add button is disabled, so no second add can start.
    auto attempt = page->oauthSheet()->start();
    EXPECT_FALSE(page->addAccountButton()->isEnabled());
    // A failed or cancelled add enables the button again and shows the banner.
    pending.fail(std::make_exception_ptr(GenericError("Test", -1, "cancelled")));
    test::await(attempt);
    EXPECT_TRUE(page->addAccountButton()->isEnabled());
    EXPECT_TRUE(page->errorBanner()->isVisible());
    EXPECT_EQ(imapReads, 1);
}

TEST_F(Accounts, ReconnectRunsTheFlowForThatAccount) {
    const Account account = test::testAccount("g", ProviderKind::gmail, AccountStatus::needsReauth);
    load({account});
    std::vector<UUID> reconnected;
    bool failing = false;
    SettingsContext context;
    // The flow records each account it is run for, and on success stores the account as active,
    // which the environment sees after it reloads.
    context.gmailReconnectFlow = [&]() -> GmailReconnectFlow {
        return [&](const Account& which) {
            reconnected.push_back(which.id);
            if (failing) return failedFuture(GenericError("Test", -1, "denied"));
            Account fixed = which;
            fixed.status = AccountStatus::active;
            storage->updateAccount(fixed);
            return succeededFuture();
        };
    };
    auto page = shownPage(context);
    failing = true;
    const test::LogMark mark;
    // A failed reconnect still completes successfully: the failure is written to the "oauth" log,
    // one line with the error text.
    test::awaitSuccess(page->reconnectGmail(account));
    EXPECT_EQ(mark.linesSince("oauth"),
              std::vector<std::string>{"reconnectGmail failed: Error Domain=Test Code=-1 \"denied\""});

    failing = false;
    page->rows().front()->reconnectButton()->click();
    // The button runs the same flow for the row's account; the test waits until the environment
    // sees the account as active.
    ASSERT_TRUE(test::processEventsUntil([&] { return env->accounts().front().status == AccountStatus::active; }));
    // The first, failed run and the button's run both went to the same account.
    EXPECT_EQ(reconnected, (std::vector<UUID>{account.id, account.id}));
    EXPECT_FALSE(page->rows().front()->reconnectButton()->isVisible());
}

// A build without a Gmail client: the Gmail sheet says so and offers no way on; nothing is started.
TEST_F(Accounts, WithoutAGmailClientTheSheetSaysSoForAddAndReconnect) {
    const std::string reason = "OAuth credentials not configured. See docs/setup/google-oauth.md.";
    const Account account = test::testAccount("g", ProviderKind::gmail, AccountStatus::needsReauth);
    load({account});
    int flowsStarted = 0;
    SettingsContext context;
    context.gmailAddAccountFlow = [&] {
        return [&](AccountManagementViewModel&) {
            ++flowsStarted;
            return failedFuture<AccountManagementViewModel::NewAccount>(GenericError("Test", -1, "started"));
        };
    };
    // A reason given here makes the sheet show it instead of starting sign-in.
    context.gmailSignInUnavailable = [&] { return std::optional(reason); };
    auto page = shownPage(context);

    // The sheet is opened both from the add menu and from a row's reconnect button, and must
    // behave the same both ways.
    for (const auto& open : std::vector<std::function<void()>>{
             [&] { page->addAccountButton()->menu()->actions().at(0)->trigger(); },
             [&] { page->rows().front()->reconnectButton()->click(); }}) {
        open();
        ASSERT_TRUE(page->oauthSheet());
        OAuthSheetView* sheet = page->oauthSheet();
        EXPECT_EQ(sheet->statusLine()->errorText().toStdString(), reason);
        EXPECT_FALSE(sheet->continueButton()->isVisible());
        EXPECT_TRUE(sheet->cancelButton()->isVisible());
        // Starting, as Return would, completes at once and leaves the reason in place.
        test::awaitSuccess(sheet->start());  // Return in the sheet
        EXPECT_EQ(sheet->statusLine()->errorText().toStdString(), reason);
        sheet->reject();
        ASSERT_TRUE(test::processEventsUntil([&] { return !page->oauthSheet(); }));
    }
    // Neither way ran the add flow or opened a web page, and no error banner appeared.
    EXPECT_EQ(flowsStarted, 0);
    EXPECT_TRUE(desktop->webPages.empty());
    EXPECT_FALSE(page->errorBanner()->isVisible());
}

// With no reconnect flow in the context, reconnecting completes, logs nothing and opens no page.
TEST_F(Accounts, ReconnectWithoutAFlowDoesNothing) {
    const Account account = test::testAccount("g", ProviderKind::gmail, AccountStatus::needsReauth);
    load({account});
    auto page = shownPage();
    const test::LogMark mark;
    test::awaitSuccess(page->reconnectGmail(account));
    EXPECT_TRUE(mark.linesSince("oauth").empty());
    EXPECT_TRUE(desktop->webPages.empty());
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// The flow saves the credentials and returns an account, but the storage refuses to insert it; the
// page must then discard those credentials, and only those.
TEST(AddFlowCleanup, CredentialsOfAnAccountThatCouldNotBeAddedAreRemoved) {
    auto storage = std::make_shared<test::ReadOnlyAccountsStorage>();
    // Every insert fails until this is cleared below.
    storage->refuseInserts = true;  // as a full disk would
    AppEnvironment env(test::memoryBackend(storage));
    auto store = std::make_shared<InMemoryCredentialStore<IMAPCredentialBundle>>();
    // The page discards on a worker while the test reads what was discarded.
    std::mutex discardedMutex;
    std::vector<UUID> discarded;
    // Returns a copy taken under the lock, so the test never reads the list while the worker is
    // adding to it.
    auto discardedSoFar = [&] {
        std::lock_guard lock(discardedMutex);
        return discarded;
    };
    SettingsContext context;
    context.imapAddAccountFlow = [&] {
        return [&](const IMAPCredentialBundle& bundle, const std::string& name) {
            Account account = test::testAccount(name);
            store->save(bundle, account.id);  // as the local flow does before it returns
            Promise<AccountManagementViewModel::NewAccount> made;
            made.succeed(AccountManagementViewModel::NewAccount{account, nullptr});
            return made.future();
        };
    };
    context.discardCredentials = [&](const Account& account) {
        store->remove(account.id);
        std::lock_guard lock(discardedMutex);
        discarded.push_back(account.id);
    };
    SettingsView page(&env, context);
    page.show();

    const IMAPCredentialBundle bundle{"imap.example.org", 993, "ann", "pw"};
    // `await` rather than `awaitSuccess`, since this add is meant to fail.
    test::await(page.viewModel()->addIMAPAccount(bundle, "refused"));
    ASSERT_TRUE(test::processEventsUntil([&] { return discardedSoFar().size() == 1; }));
    // The credentials were removed under the id of the account that could not be added.
    EXPECT_FALSE(store->load(discardedSoFar().at(0)));

    storage->refuseInserts = false;
    test::awaitSuccess(page.viewModel()->addIMAPAccount(bundle, "kept"));
    ASSERT_EQ(env.accounts().size(), 1u);
    // A discard that arrived late would show up in the counts below.
    QTest::qWait(100);  // gives a wrong removal its chance
    EXPECT_EQ(discardedSoFar().size(), 1u);
    // The account that was stored keeps its credentials; the one discard is still the only one.
    EXPECT_TRUE(store->load(env.accounts().front().id));
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// The row's copy of the account is as old as the last list load; the scanner has moved the stored
// cursor since, and the user may have renamed the account.
TEST(LocalGmailReconnect, ChangesOnlyTheStatusOfTheStoredAccount) {
    // The stored account has a newer sync cursor and a new name; the flow is handed the stale
    // copy.
    auto storage = std::make_shared<InMemoryStorageClient>();
    const Account listed = test::testAccount("ann", ProviderKind::gmail, AccountStatus::needsReauth);
    Account stored = listed;
    stored.syncCursorRaw = "history-4711";
    stored.displayName = "Ann at work";
    storage->insertAccount(stored);
    auto tokens = std::make_shared<InMemoryCredentialStore<TokenSet>>();
    // The sign-in returns new tokens for the same address as the listed account.
    auto signIn = [&](std::stop_token) {
        return std::pair{TokenSet{"ya29.new", "1//new", Date::now() + 3600}, listed.emailAddress};
    };

    // Builds the local reconnect flow from the sign-in, the token store and the storage, and runs
    // it for the stale copy.
    test::awaitSuccess(localGmailReconnectFlow(signIn, tokens, storage)(listed));

    // Only the status changed; the cursor and the name the storage held survive, and the new
    // tokens are stored under the account's id.
    const Account after = storage->listAccounts().at(0);
    EXPECT_EQ(after.status, AccountStatus::active);
    EXPECT_EQ(after.syncCursorRaw, "history-4711");
    EXPECT_EQ(after.displayName, "Ann at work");
    EXPECT_TRUE(tokens->load(listed.id));
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// Settings is made anew each time it is shown: an add that ends after its page was replaced (the
// user cancelled the sheet, looked at the inbox and came back) still lands, or leaves no secret.
TEST(AddAfterThePageWasReplaced, TheAccountIsAddedOrItsSecretRemoved) {
    // Runs once with the account stored and once with it refused, the page gone before the sign-in
    // ends each time.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the store refuses the account" : "the account is stored");
        auto storage = std::make_shared<test::ReadOnlyAccountsStorage>();
        storage->refuseInserts = refused;
        AppEnvironment env(test::memoryBackend(storage));
        auto store = std::make_shared<InMemoryCredentialStore<IMAPCredentialBundle>>();
        Promise<AccountManagementViewModel::NewAccount> signedIn;
        SettingsContext context;
        context.imapAddAccountFlow = [&] {
            return [&](const IMAPCredentialBundle&, const std::string&) { return signedIn.future(); };
        };
        // The lambda holds its own shared pointer to the store rather than a reference.
        context.discardCredentials = [store](const Account& account) { store->remove(account.id); };
        auto page = std::make_unique<SettingsView>(&env, context);
        page->show();
        const IMAPCredentialBundle bundle{"imap.example.org", 993, "ann", "pw"};
        // The add starts and waits on `signedIn`, which the test settles only after the page is
        // gone.
        QFuture<void> adding = page->viewModel()->addIMAPAccount(bundle, "Ann");

        // The page and its view model are destroyed while the add is still pending; processing
        // events lets any deferred deletion run first.
        page.reset();
        QCoreApplication::processEvents();
        const Account account = test::testAccount("ann");
        // The bundle is saved under the new account's id before the sign-in succeeds.
        store->save(bundle, account.id);  // as the local flow does before it returns
        signedIn.succeed(AccountManagementViewModel::NewAccount{account, nullptr});

        ASSERT_TRUE(test::processEventsUntil([&] { return adding.isFinished(); }));
        // The add's outcome follows the storage: it fails only when the insert was refused.
        EXPECT_EQ(outcomeOf(adding).failed(), refused);
        if (refused) {
            // When refused, the credentials saved above are removed, though no page is left to do
            // it, and no account is listed.
            ASSERT_TRUE(test::processEventsUntil([&] { return !store->load(account.id); }))
                << "no secret stays under an id no account has";
            EXPECT_TRUE(env.accounts().empty());
        } else {
            // When stored, exactly one account exists in both the environment and the storage,
            // under the signed-in id.
            ASSERT_EQ(env.accounts().size(), 1u);
            EXPECT_EQ(env.accounts().front().id, account.id);
            EXPECT_EQ(storage->listAccounts().size(), 1u);
            QTest::qWait(100);  // gives a wrong removal its chance
            // The credentials stay after a wait, since their account exists.
            EXPECT_TRUE(store->load(account.id));
        }
    }
}

}  // namespace
}  // namespace qh
