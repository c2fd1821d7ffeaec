/*
 * Tests for the cloud-mode settings section, the Apple sign-in deep-link handler and the Gmail
 * reconnect flows, run against a fake cloud server with an in-memory settings store and a recorded
 * desktop that counts terminations and keeps opened web pages. The Cloud fixture installs the
 * store as the standard settings, starts the server, has the rig build a backend, and resets the
 * process-wide pending Apple sign-in before every test, then undoes the first two steps in
 * TearDown. Sections get their backend through a callback that returns the fixture's slot, so each
 * test decides whether a backend exists by setting slot. CloudFocus puts a section between two
 * other controls in an active window to check keyboard focus. Callback issues a fresh server
 * session token and captures the "oauth" log lines written while a deep link is handled.
 */
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "App/ScreenTestSupport.h"
#include "App/Settings/AppleSignInDeepLinkHandler.h"
#include "App/Settings/CloudModeSection.h"
#include "App/Settings/ReconnectFlows.h"
#include "App/Settings/SettingsView.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/TextStyle.h"
#include "CloudFake/FakeCloudServer.h"
#include "Features/Backend/StandardSettings.h"
#include "Features/Cloud/CloudTestSupport.h"
#include "Features/Cloud/MigrationCoordinator.h"
#include "SettingsTestSupport.h"

namespace qh {
namespace {

TEST(MigrationSummary, CountsInTheirPlaces) {
    // The first two fields are added into the account total (2 new + 1 updated gives 3), while 5
    // rules and 40 log entries are printed as given.
    EXPECT_EQ(migrationSummary(MigrationResult{2, 1, 5, 40}), "Imported: 3 accounts (2 new, 1 updated), 5 rules, 40 log entries.");
}

// A cloud backend over the fake server, the settings store in memory, the desktop recorded.
class Cloud : public test::DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // The store is installed before any section is built, because sections read the app mode
        // from the standard settings.
        setStandardSettings(settings);
        server.start();
        rig.makeBackend();
        // pendingAppleSignIn() returns one object shared by every test, so it is reset here;
        // without the reset, a state begun in one test could still be pending in the next.
        pendingAppleSignIn() = PendingAppleSignIn();
    }
    void TearDown() override {
        // The pointer is cleared before the fixture and its store are destroyed, so nothing is
        // left pointing at a freed store.
        setStandardSettings(nullptr);
        server.stop();
        DesktopTest::TearDown();
    }

    // Both migrations default to none, and the last callback reads slot each time it is called.
    // The section is shown so that the isVisible checks on its rows mean something.
    std::unique_ptr<CloudModeSection> section(CloudModeSection::Migration toCloud = nullptr,
                                              CloudModeSection::Migration toLocal = nullptr) {
        auto made = std::make_unique<CloudModeSection>(
            [] { return succeededFuture(); }, [] { return succeededFuture(); }, std::move(toCloud),
            std::move(toLocal), [this] { return slot; });
        made->show();
        return made;
    }

    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    test::FakeCloudServer server;
    test::CloudRig rig{server};
    // Null by default, which the section sees as no cloud backend configured.
    std::shared_ptr<CloudBackend> slot;
};

TEST_F(Cloud, LocalModeWithoutSessionOffersSwitchAndSignIn) {
    // Both stored modes are checked. In each case the backend exists but has no session, because
    // rig.signIn is never called, so the sign-in prompt shows and the signed-in and migration rows
    // stay hidden.
    for (const auto& [stored, shown, button] :
         {std::tuple{"local", "Local", "Switch to Cloud Sync"}, std::tuple{"cloud", "Cloud", "Switch to Local Mode"}}) {
        settings->setString("QuillharborAppMode", stored);
        slot = rig.backend;
        auto cloud = section();
        EXPECT_EQ(cloud->modeValue()->text(), shown);
        EXPECT_EQ(cloud->modeButton()->text(), button);
        EXPECT_TRUE(cloud->signInPrompt()->isVisible());
        EXPECT_FALSE(cloud->signedInRow()->isVisible());
        EXPECT_FALSE(cloud->migrationArea()->isVisible());
    }
}

// "Sign in with Apple" is prominent and large, "Switch to Cloud Sync" prominent, "Sign Out" destructive.
TEST_F(Cloud, ButtonsTakeTheirRoles) {
    // The accent is the Button colour of the prominent palette derived from the application
    // palette; prominent buttons must fill with exactly this colour.
    const QPalette application = QApplication::palette();
    const QColor accent = prominentPalette(application).color(QPalette::Active, QPalette::Button);
    auto fill = [](QPushButton* button) { return button->palette().color(QPalette::Active, QPalette::Button); };
    settings->setString("QuillharborAppMode", "local");
    auto cloud = section();
    EXPECT_EQ(fill(cloud->signInButton()), accent);
    EXPECT_EQ(fill(cloud->modeButton()), accent);
    // A plain button with the same text and icon gives the ordinary height, which the sign-in
    // button's minimum height must exceed.
    QPushButton ordinary(cloud->signInButton()->text());
    ordinary.setIcon(cloud->signInButton()->icon());
    EXPECT_GT(cloud->signInButton()->minimumHeight(), ordinary.sizeHint().height());
    EXPECT_EQ(cloud->signOutButton()->palette().color(QPalette::Active, QPalette::ButtonText),
              destructivePalette(application).color(QPalette::Active, QPalette::ButtonText));

    settings->setString("QuillharborAppMode", "cloud");
    auto inCloud = section();
    // In cloud mode the mode button keeps the application's own button colour rather than the
    // accent.
    EXPECT_EQ(fill(inCloud->modeButton()), application.color(QPalette::Active, QPalette::Button))
        << "Switch to Local Mode is a bordered button";
}

TEST_F(Cloud, SwitchStoresTheModeAndAsksForARestart) {
    // No mode is stored yet, so the first click switches to cloud, as the check below shows.
    auto cloud = section();
    cloud->modeButton()->click();
    EXPECT_EQ(settings->string("QuillharborAppMode"), "cloud");
    ASSERT_TRUE(cloud->restartAlert());
    EXPECT_EQ(cloud->restartAlert()->windowTitle(), "Restart Required");
    EXPECT_EQ(cloud->restartAlert()->text(), "Switch to Cloud mode. Restart the app to connect to the Quillharbor server.");
    EXPECT_EQ(cloud->modeValue()->text(), "Cloud");
    EXPECT_EQ(cloud->modeButton()->text(), "Switch to Local Mode");

    const auto buttons = cloud->restartAlert()->buttons();
    ASSERT_EQ(buttons.size(), 2);
    QAbstractButton* later = nullptr;
    QAbstractButton* restartNow = nullptr;
    // Each button is sorted by its text: "Later" goes to later and any other button to restartNow.
    // The assertion after the loop makes sure both were found.
    for (auto* b : buttons) (b->text() == "Later" ? later : restartNow) = b;
    ASSERT_TRUE(later && restartNow);
    later->click();
    // Dismissing with Later only stores the mode; the app is not terminated.
    EXPECT_EQ(desktop->terminations, 0);

    cloud->modeButton()->click();
    EXPECT_EQ(settings->string("QuillharborAppMode"), "local");
    EXPECT_EQ(cloud->restartAlert()->text(), "Switch to Local mode. Restart the app to use local storage and polling.");
    // The second alert is a new one, so its buttons are searched again, and "Restart Now" ends the
    // app once.
    for (auto* b : cloud->restartAlert()->buttons())
        if (b->text() == "Restart Now") b->click();
    EXPECT_EQ(desktop->terminations, 1);
}

TEST_F(Cloud, SignInWithoutABackendSaysSo) {
    // slot is null here, so beginSignIn finishes at once with the configuration error, opens no
    // page, and leaves the button usable.
    auto cloud = section();
    test::awaitSuccess(cloud->beginSignIn());
    EXPECT_EQ(cloud->signInErrorLabel()->fullText(), "Cloud backend is not configured. Switch to Cloud mode and restart.");
    EXPECT_TRUE(desktop->webPages.empty());
    EXPECT_TRUE(cloud->signInButton()->isEnabled());
}

TEST_F(Cloud, SignInOpensTheServersPageAndWaitsForItsState) {
    slot = rig.backend;
    server.setAuthURL("https://auth.example.com/apple?state=apple-state");
    auto cloud = section();
    auto started = cloud->beginSignIn();
    // The signing-in row shows while the start request is in flight. Once the browser page is open
    // it hides again and the prompt returns, since the sign-in completes only when the deep link
    // arrives.
    EXPECT_TRUE(cloud->signingInRow()->isVisible());
    test::awaitSuccess(started);
    EXPECT_FALSE(cloud->signingInRow()->isVisible());
    EXPECT_TRUE(cloud->signInPrompt()->isVisible());
    ASSERT_EQ(desktop->webPages.size(), 1u);
    EXPECT_EQ(desktop->webPages[0].toString(), "https://auth.example.com/apple?state=apple-state");
    // The state parameter of the server's address is what is recorded as pending, so accept with
    // that same state succeeds.
    EXPECT_TRUE(pendingAppleSignIn().isPending());
    EXPECT_TRUE(pendingAppleSignIn().accept("apple-state"));
}

TEST_F(Cloud, SignInFailuresAreShownUnderTheButton) {
    slot = rig.backend;
    // The recorded desktop now refuses to open pages, which the section reports as its own
    // message.
    desktop->browserOpens = false;
    auto cloud = section();
    test::awaitSuccess(cloud->beginSignIn());
    EXPECT_EQ(cloud->signInError(), "Could not open browser for Apple Sign-in.");

    // A plain http address from the server is reported as invalidServerResponse.
    server.setAuthURL("http://plain.example.com/");
    test::awaitSuccess(cloud->beginSignIn());
    EXPECT_EQ(cloud->signInError(), "invalidServerResponse");

    server.scriptStatus("POST", "/v1/auth/apple/start", 503, "busy");
    test::awaitSuccess(cloud->beginSignIn());
    ASSERT_TRUE(cloud->signInError());
    // rfind with position 0 tests for a prefix: only the start of the message is fixed, the rest
    // carries the status.
    EXPECT_EQ(cloud->signInError()->rfind("httpError(", 0), 0u) << *cloud->signInError();
}

// The section between a control before it and the verbose-logging switch after it, in an active
// window of its own, as on the settings page.
class CloudFocus : public Cloud {
protected:
    // Each call replaces window, destroying the previous window together with the section it owns
    // as parent. The button before and the checkbox after give focus somewhere to move if the
    // section let it go.
    CloudModeSection* show(CloudModeSection::Migration toCloud = nullptr) {
        window = std::make_unique<QWidget>();
        auto* row = new QHBoxLayout(window.get());
        row->addWidget(new QPushButton("Inbox", window.get()));
        auto* shown = new CloudModeSection([] { return succeededFuture(); }, [] { return succeededFuture(); },
                                           std::move(toCloud), nullptr, [this] { return slot; }, window.get());
        row->addWidget(shown);
        row->addWidget(new QCheckBox("Verbose logging", window.get()));
        window->show();
        window->activateWindow();
        // Focus only sticks in the active window, so the test waits until the window is active
        // before pressing anything.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return shown;
    }
    // Presses the button with Space, as a person at the keyboard does, and waits for its work.
    static void press(QPushButton* button, const std::function<bool()>& done) {
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(button->hasFocus());
        // Space activates a focused QPushButton, the same way a keyboard user triggers it.
        QTest::keyClick(button, Qt::Key_Space);
        // Asserting here stops the case if the work never finishes, instead of checking focus in
        // the middle of it.
        ASSERT_TRUE(test::processEventsUntil(done));
    }

    std::unique_ptr<QWidget> window;
};

// A sign-in that fails leaves the focus on "Sign in with Apple", so that a second Space tries again
// instead of pressing whatever comes next. So does one that opened the browser.
TEST_F(CloudFocus, ASignInKeepsTheFocusOnItsButton) {
    struct Case {
        const char* what;
        bool backend;
        bool browserOpens;
        int status;  // of the server's answer to the start, 0 for its ordinary one
    };
    const Case cases[] = {
        {"no cloud backend", false, true, 0},
        {"the server refuses", true, true, 503},
        {"no browser", true, false, 0},
        {"the browser opens", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        slot = c.backend ? rig.backend : nullptr;
        desktop->browserOpens = c.browserOpens;
        // The refusal is scripted before the section is shown, so both presses of this case meet
        // the scripted answer.
        if (c.status) server.scriptStatus("POST", "/v1/auth/apple/start", c.status, "busy", 2);
        CloudModeSection* cloud = show();
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_NO_FATAL_FAILURE(press(cloud->signInButton(), [&] { return !cloud->isSigningIn(); }));
            // Only the browser-opens case, with a backend, an ordinary answer and a working
            // browser, expects no error. For example {"no browser", true, false, 0} gives 0 ||
            // false || true, so an error is expected.
            EXPECT_EQ(cloud->signInError().has_value(), c.status || !c.backend || !c.browserOpens);
            EXPECT_EQ(QApplication::focusWidget(), cloud->signInButton())
                << (QApplication::focusWidget() ? test::controlName(QApplication::focusWidget()) : "nothing");
        }
    }
}

// So does a migration, whose button gives way to its progress row while it runs.
TEST_F(CloudFocus, AMigrationKeepsTheFocusOnItsButton) {
    // Signing in on the server and restoring the session first makes the section start out signed
    // in, so its migration button is visible.
    rig.signIn();
    rig.backend->restoreSession();
    slot = rig.backend;
    // The migration to cloud always fails, which puts an error on the section once the button's
    // progress row hides again.
    CloudModeSection* cloud = show([] {
        return failedFuture<MigrationResult>(std::runtime_error("the server is read-only"));
    });
    ASSERT_TRUE(cloud->migrationButton()->isVisible());
    ASSERT_NO_FATAL_FAILURE(press(cloud->migrationButton(), [&] { return !cloud->isMigrating(); }));
    ASSERT_TRUE(cloud->migrationError());
    EXPECT_EQ(QApplication::focusWidget(), cloud->migrationButton())
        << (QApplication::focusWidget() ? test::controlName(QApplication::focusWidget()) : "nothing");
}

TEST_F(Cloud, SignedInOffersMigrationAndSignOut) {
    rig.signIn();
    rig.backend->restoreSession();
    slot = rig.backend;
    // The local side is a memory backend holding one account, "mine", and the coordinator copies
    // from it to the cloud backend. runBlocking turns that call into the future the section waits
    // on.
    auto local = test::memoryBackend(std::make_shared<InMemoryStorageClient>());
    local->addAccount(test::testAccount("mine"), nullptr);
    auto coordinator = std::make_shared<MigrationCoordinator>(local, rig.backend);
    auto cloud = section([coordinator] { return runBlocking([coordinator] { return coordinator->migrateToCloud(); }); });
    EXPECT_TRUE(cloud->signedInRow()->isVisible());
    EXPECT_TRUE(cloud->migrationArea()->isVisible());
    EXPECT_EQ(cloud->migrationButton()->text(), "Migrate to Cloud");

    cloud->migrationButton()->click();
    EXPECT_TRUE(cloud->migratingRow()->isVisible());
    ASSERT_TRUE(test::processEventsUntil([&] { return !cloud->isMigrating(); }));
    ASSERT_TRUE(cloud->migrationAlert());
    // The single local account is new to the server, which gives "1 accounts (1 new, 0 updated)".
    EXPECT_EQ(cloud->migrationAlert()->text(), "Imported: 1 accounts (1 new, 0 updated), 0 rules, 0 log entries.");
    EXPECT_EQ(server.accounts().size(), 1u);
    cloud->migrationAlert()->button(QMessageBox::Ok)->click();
    // Pressing OK on the alert also clears the stored result.
    EXPECT_FALSE(cloud->migrationResult());

    // Sign-out clears both the section and the backend session, which brings the sign-in prompt
    // back.
    test::awaitSuccess(cloud->performSignOut());
    EXPECT_FALSE(cloud->isSignedIn());
    EXPECT_FALSE(rig.backend->signedIn());
    EXPECT_TRUE(cloud->signInPrompt()->isVisible());
}

TEST_F(Cloud, SettingsPageMigrationWithoutCoordinatorFails) {
    rig.signIn();
    rig.backend->restoreSession();
    // The page gets a cloud backend through the context but no migration coordinator, so
    // runMigration(true) fails with the "not available" text, and the label shows the same full
    // string.
    AppEnvironment env(test::memoryBackend(std::make_shared<InMemoryStorageClient>()));
    SettingsContext context;
    context.sharedCloudBackend = [this] { return rig.backend; };
    SettingsView page(&env, context);
    page.show();
    ASSERT_TRUE(page.cloudSection()->isSignedIn());
    test::awaitSuccess(page.cloudSection()->runMigration(true));
    EXPECT_EQ(page.cloudSection()->migrationError(),
              "Migration failed: Migration is not available \u2014 both local and cloud must be configured.");
    EXPECT_EQ(page.cloudSection()->migrationErrorLabel()->fullText().toStdString(), *page.cloudSection()->migrationError());
}

TEST_F(Cloud, SignOutWithoutABackendStillSignsOutTheSection) {
    // slot is null, yet sign-out still finishes and the section reports itself signed out.
    auto cloud = section();
    test::awaitSuccess(cloud->performSignOut());
    EXPECT_FALSE(cloud->isSignedIn());
}

// The sign-in callback: which addresses are taken, and where their token goes.
class Callback : public Cloud {
protected:
    void SetUp() override {
        Cloud::SetUp();
        // A token issued by the server for each test, so the server accepts it unless a test
        // revokes it.
        token = server.issueSessionToken();
    }
    QString callback(const std::string& query) const {
        return QString::fromStdString("quillharbor://auth/apple/callback?" + query);
    }
    // Carries the token together with the state that the tests begin as pending.
    std::string good() const { return "token=" + token + "&state=apple-state"; }
    std::vector<std::string> oauthLines(const std::function<void()>& action) {
        // Only lines logged after the mark and matched by "oauth" are returned, so earlier setup
        // output is left out.
        const test::LogMark mark;
        action();
        return mark.linesSince("oauth");
    }
    std::string token;
};

TEST_F(Callback, RefusedAddressesLogOnlySchemeHostAndPath) {
    AppEnvironment env(rig.backend);
    const struct {
        std::string url;
        std::string logged;
    } cases[] = {
        {"QUILLHARBOR://auth/apple/callback?token=T&state=apple-state", "quillharbor://auth/apple/callback"},
        {"quillharbor://Auth/apple/callback?token=T&state=apple-state", "quillharbor://auth/apple/callback"},
        {"quillharbor://auth/apple/callbacks?token=T&state=apple-state", "quillharbor://auth/apple/callbacks"},
        {"quillharbor://auth/Apple/callback?token=T&state=apple-state", "quillharbor://auth/Apple/callback"},
        {"quillharbor://auth/apple/callback", "quillharbor://auth/apple/callback"},
        {"quillharbor://auth/apple/callback?token=&state=apple-state", "quillharbor://auth/apple/callback"},
        {"quillharbor://auth/apple/callback?token=&token=T&state=apple-state", "quillharbor://auth/apple/callback"},
        {"quillharbor://auth/apple/callback?token=T", "quillharbor://auth/apple/callback"},
        {"quillharbor://auth/apple/callback?token=T&state=other", "quillharbor://auth/apple/callback"},
        {"quillharbor://user@auth/apple/callback?token=T&state=apple-state", "quillharbor://auth/apple/callback"},
        {"quillharbor://auth:1/apple/callback?token=T&state=apple-state", "quillharbor://auth:1/apple/callback"},
        {"https://auth/apple/callback?token=T&state=apple-state", "https://auth/apple/callback"},
    };
    for (const auto& c : cases) {
        // A pending state is begun for each case, so wrong scheme, host, path, port, a missing,
        // empty or repeated token, and a missing or mismatched state are each refused on their
        // own.
        pendingAppleSignIn().begin("apple-state");
        const auto lines = oauthLines([&] {
            test::awaitSuccess(handleAppleSignInDeepLink(QString::fromStdString(c.url), &env, nullptr));
        });
        EXPECT_EQ(lines, std::vector<std::string>{"ignoring unexpected URL scheme open: " + c.logged}) << c.url;
    }
    // No /v1/me request shows that no refused token was ever tried on the server.
    EXPECT_TRUE(server.requests("GET", "/v1/me").empty());
    EXPECT_FALSE(env.currentUser());
}

TEST_F(Callback, OnlyAPendingUnexpiredSignInTakesATokenAndOnlyOnce) {
    auto now = std::chrono::steady_clock::now();
    // The clock is injected and read through now, so time can be moved forward without waiting.
    pendingAppleSignIn() = PendingAppleSignIn([&] { return now; });
    EXPECT_FALSE(pendingAppleSignIn().accept("apple-state"));  // nothing started
    pendingAppleSignIn().begin("apple-state");
    // One second past timeLimit is too late, and the expired attempt is no longer pending either.
    now += PendingAppleSignIn::timeLimit + std::chrono::seconds(1);
    EXPECT_FALSE(pendingAppleSignIn().accept("apple-state"));  // too late
    EXPECT_FALSE(pendingAppleSignIn().isPending());
    pendingAppleSignIn().begin("apple-state");
    // An empty state and a one-character-short prefix are both refused; only the exact state is
    // taken, and taking it ends the pending sign-in.
    EXPECT_FALSE(pendingAppleSignIn().accept(""));
    EXPECT_FALSE(pendingAppleSignIn().accept("apple-stat"));
    EXPECT_TRUE(pendingAppleSignIn().accept("apple-state"));
    EXPECT_FALSE(pendingAppleSignIn().accept("apple-state"));  // once
}

TEST_F(Callback, CloudModeSignsInAndReloads) {
    AppEnvironment env(rig.backend);
    test::ServerAccount account;
    account.id = UUID::random();
    account.emailAddress = "a@example.org";
    account.displayName = "A";
    // An account on the server lets the test see that the reload after sign-in fills the
    // environment's accounts.
    server.putAccount(account);
    pendingAppleSignIn().begin("apple-state");
    const auto lines = oauthLines([&] { test::awaitSuccess(handleAppleSignInDeepLink(callback(good()), &env, nullptr)); });
    ASSERT_TRUE(env.currentUser());
    EXPECT_EQ(env.currentUser()->id, server.userID());
    EXPECT_EQ(rig.sessionManager->token(), token);
    ASSERT_EQ(env.accounts().size(), 1u);
    EXPECT_EQ(env.accounts().front().id, account.id);
    // The token must never appear in any oauth log line.
    for (const auto& line : lines) EXPECT_EQ(line.find(token), std::string::npos) << line;

    // The same address again is not a sign-in this application waits for.
    const auto again = oauthLines([&] { test::awaitSuccess(handleAppleSignInDeepLink(callback(good()), &env, nullptr)); });
    EXPECT_EQ(again, std::vector<std::string>{"ignoring unexpected URL scheme open: quillharbor://auth/apple/callback"});
}

TEST_F(Callback, RefusedTokenLeavesTheUserAlone) {
    AppEnvironment env(rig.backend);
    // Revoking the token first makes the server refuse it, so no session is stored and the last
    // oauth line reports the failure.
    server.revokeSessionToken(token);
    pendingAppleSignIn().begin("apple-state");
    const auto lines = oauthLines([&] { test::awaitSuccess(handleAppleSignInDeepLink(callback(good()), &env, nullptr)); });
    EXPECT_FALSE(env.currentUser());
    EXPECT_FALSE(rig.sessionManager->token());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("applySessionToken failed: ", 0), 0u) << lines.back();
}

// The server took the token but the first sync failed: the session is kept, so the user is set
// and the reload brings the accounts.
TEST_F(Callback, AnAcceptedTokenSignsInEvenWhenTheFirstSyncFails) {
    AppEnvironment env(rig.backend);
    test::ServerAccount account;
    account.id = UUID::random();
    account.emailAddress = "a@example.org";
    server.putAccount(account);
    // The first accounts request answers 503, yet the reload still brings the account, as checked
    // below.
    server.scriptStatus("GET", "/v1/accounts", 503);
    pendingAppleSignIn().begin("apple-state");
    test::awaitSuccess(handleAppleSignInDeepLink(callback(good()), &env, nullptr));
    ASSERT_TRUE(env.currentUser());
    EXPECT_EQ(env.currentUser()->id, server.userID());
    EXPECT_EQ(rig.sessionManager->token(), token);
    ASSERT_EQ(env.accounts().size(), 1u);
    EXPECT_EQ(env.accounts().front().id, account.id);
}

TEST_F(Callback, LocalModeHandsTheSessionToTheSideBackend) {
    AppEnvironment env(test::memoryBackend(std::make_shared<InMemoryStorageClient>()));
    pendingAppleSignIn().begin("apple-state");
    // Without a side-backend provider in local mode, the link is only logged and no session is
    // stored.
    const auto withoutSide = oauthLines([&] { test::awaitSuccess(handleAppleSignInDeepLink(callback(good()), &env, nullptr)); });
    EXPECT_EQ(withoutSide, std::vector<std::string>{"Apple sign-in deep link arrived but app is not in cloud mode"});
    EXPECT_FALSE(rig.sessionManager->token());

    // A new pending state is begun so that the second link is judged on its own.
    pendingAppleSignIn().begin("apple-state");
    // With a provider, the token goes to the side backend and signs it in, while the environment's
    // user stays unset.
    test::awaitSuccess(handleAppleSignInDeepLink(callback(good()), &env, [this] { return rig.backend; }));
    EXPECT_EQ(rig.sessionManager->token(), token);
    EXPECT_TRUE(rig.backend->signedIn());
    EXPECT_FALSE(env.currentUser());  // the running mode's user is unchanged
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

class Reconnect : public Cloud {};

TEST_F(Reconnect, LocalSignInReplacesTheTokensOfTheSameMailboxOnly) {
    auto storage = std::make_shared<InMemoryStorageClient>();
    auto tokens = std::make_shared<InMemoryTokenStore>();
    Account account = test::testAccount("ann", ProviderKind::gmail, AccountStatus::needsReauth);
    storage->insertAccount(account);
    tokens->save(TokenSet{"old", "old-refresh", Date{1}}, account.id);
    std::string signedInAs = "someone-else@example.org";
    const TokenSet fresh{"new", "new-refresh", Date{2}};
    // The sign-in function returns the fresh tokens with the address that signed in. It captures
    // signedInAs by reference, so changing that variable changes what the next run of the flow
    // sees.
    auto flow = localGmailReconnectFlow([&](std::stop_token) { return std::pair{fresh, signedInAs}; }, tokens, storage);

    // A different mailbox fails the flow and keeps both the old tokens and the needsReauth status.
    EXPECT_EQ(test::failureOf(flow(account)),
              "Error Domain=Settings Code=-1 \"Signed in as someone-else@example.org, not as ann@example.org.\"");
    EXPECT_EQ(tokens->load(account.id)->accessToken, "old");
    EXPECT_EQ(storage->listAccounts().front().status, AccountStatus::needsReauth);

    signedInAs = "Ann@Example.org";
    test::awaitSuccess(flow(account));
    EXPECT_EQ(tokens->load(account.id), fresh);
    EXPECT_EQ(storage->listAccounts().front().status, AccountStatus::active);
}

TEST_F(Reconnect, CloudOpensTheServersGmailPage) {
    server.setAuthURL("https://auth.example.com/gmail?state=gmail-state");
    auto flow = cloudGmailReconnectFlow(rig.backend);
    // Without a session the flow fails with notSignedIn and opens no page. After rig.signIn it
    // opens the address the server gives.
    EXPECT_EQ(test::failureOf(flow(test::testAccount("g", ProviderKind::gmail))), "notSignedIn");
    EXPECT_TRUE(desktop->webPages.empty());

    rig.signIn();
    test::awaitSuccess(flow(test::testAccount("g", ProviderKind::gmail)));
    ASSERT_EQ(desktop->webPages.size(), 1u);
    EXPECT_EQ(desktop->webPages[0].toString(), "https://auth.example.com/gmail?state=gmail-state");
}

}  // namespace
}  // namespace qh
