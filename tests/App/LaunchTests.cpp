/*
 * Tests QuillharborApp's start-up and shell behaviour against a composition root whose
 * QPromise-backed future the test resolves or fails by hand. RecordingApplication and
 * CountingUpdater only record what reaches them, so each test can count URLs, shutdowns and update
 * checks. LaunchTest builds a fresh app per test, but the root runs only once show() is called, so
 * succeed() and fail() must come after show(). The tests cover the loading, ready and failed
 * states, dropping of early URLs, shutdown on quit, the menus after a failed start, window
 * geometry, and Ctrl+Q ending a nested event loop while a sheet is open.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPromise>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "App/Settings/AddIMAPSheetView.h"
#include "App/Settings/SheetStatusLine.h"
#include "App/Shell/AppMenus.h"
#include "App/Shell/QuillharborApp.h"
#include "App/Shell/Updater.h"
#include "App/Triage/TaggingPopover.h"
#include "App/Triage/TaggingSheet.h"
#include "App/Widgets/EmptyStateView.h"
#include "AppTestSupport.h"
#include "App/Widgets/ScreenFit.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AccountManagementViewModel.h"
#include "Features/State/AppEnvironment.h"

namespace qh {
namespace {

// Returns a label as its content and records each opened URL and shutdown instead of acting on
// them.
class RecordingApplication : public RunningApplication {
public:
    QWidget* createContent() override {
        auto* label = new QLabel("content");
        // LoadingThenReady recognises the ready content by this object name.
        label->setObjectName("content");
        return label;
    }
    void openURL(const QString& url) override { urls.push_back(QUrl(url)); }
    void shutdown() override { ++shutdowns; }

    std::vector<QUrl> urls;
    int shutdowns = 0;
};

// The update check is only counted, and setCanCheck() emits the change signal that AppMenus
// follows to enable or disable its action.
class CountingUpdater : public Updater {
public:
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { ++checks; }
    void setCanCheck(bool value) {
        canCheck = value;
        Q_EMIT canCheckForUpdatesChanged(value);
    }
    bool canCheck = true;
    int checks = 0;
};

// A composition root whose outcome the test decides.
struct ControlledRoot {
    // Replaced on every call of the root, so succeed() and fail() act on the latest start-up and
    // need the root to have run at least once.
    std::shared_ptr<QPromise<std::shared_ptr<RunningApplication>>> promise;
    int calls = 0;

    CompositionRoot function() {
        return [this] {
            ++calls;
            promise = std::make_shared<QPromise<std::shared_ptr<RunningApplication>>>();
            promise->start();
            return promise->future();
        };
    }
    void succeed(std::shared_ptr<RunningApplication> app) {
        promise->addResult(std::move(app));
        promise->finish();
    }
    void fail(const std::exception& error) {
        // Only the message survives: the stored exception is always a std::runtime_error carrying
        // what(), which FailureShowsTheErrorText reads back as the init error.
        promise->setException(std::make_exception_ptr(std::runtime_error(error.what())));
        promise->finish();
    }
};

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::application();
        updater = std::make_shared<CountingUpdater>();
        // The feedback callback only counts its calls, so MenusWorkAfterAFailedStart can check
        // that each trigger makes its own call.
        app = std::make_unique<QuillharborApp>(root.function(), updater, [this] { ++feedbacks; });
    }
    void TearDown() override { app.reset(); }

    // Emits aboutToQuit through the meta-object without ending any event loop, so the app reacts
    // as it would on quit while the test keeps running.
    void emitAboutToQuit() { QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit"); }

    ControlledRoot root;
    std::shared_ptr<CountingUpdater> updater;
    std::unique_ptr<QuillharborApp> app;
    int feedbacks = 0;
};

TEST_F(LaunchTest, LoadingThenReady) {
    EXPECT_EQ(root.calls, 0) << "nothing starts before the window is shown";
    app->show();
    ASSERT_EQ(root.calls, 1);
    EXPECT_EQ(app->state(), QuillharborApp::State::starting);
    EXPECT_EQ(app->currentContent()->accessibleName(), "Loading…");

    auto running = std::make_shared<RecordingApplication>();
    root.succeed(running);
    ASSERT_TRUE(test::waitUntil([&] { return app->state() == QuillharborApp::State::ready; }));
    EXPECT_EQ(app->currentContent()->objectName(), "content");
    EXPECT_EQ(app->running(), running.get());
    EXPECT_TRUE(app->initError().isEmpty());
}

TEST_F(LaunchTest, FailureShowsTheErrorText) {
    app->show();
    root.fail(std::runtime_error("disk I/O error"));
    ASSERT_TRUE(test::waitUntil([&] { return app->state() == QuillharborApp::State::failed; }));
    EXPECT_EQ(app->initError(), "disk I/O error");
    auto* notice = qobject_cast<EmptyStateView*>(app->currentContent());
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->title(), "Failed to start");
    EXPECT_EQ(notice->description(), "disk I/O error");
    EXPECT_EQ(app->running(), nullptr);
}

// Runs once with a successful start (outcome 0) and once with a failed one (outcome 1), each on a
// new app bound to a local root. Hiding and showing again, both while starting and after settling,
// must leave the root's call count at one.
TEST_F(LaunchTest, ShowingAgainNeverStartsASecondStartUp) {
    for (int outcome = 0; outcome < 2; ++outcome) {
        ControlledRoot again;
        app = std::make_unique<QuillharborApp>(again.function(), updater, nullptr);
        app->show();
        app->window()->hide();
        app->show();  // while starting
        EXPECT_EQ(again.calls, 1);
        if (outcome == 0)
            again.succeed(std::make_shared<RecordingApplication>());
        else
            again.fail(std::runtime_error("no"));
        ASSERT_TRUE(test::waitUntil([&] { return app->state() != QuillharborApp::State::starting; }));
        app->window()->hide();
        app->show();
        // Lets any queued work from the last show() run before the count is checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(again.calls, 1) << outcome;
    }
}

TEST_F(LaunchTest, URLsReachTheApplicationOnlyOnceItRuns) {
    app->show();
    // Sent while the state is still starting, so it must not reach the application later.
    app->openURL("quillharbor://auth/apple/callback?token=early");
    auto running = std::make_shared<RecordingApplication>();
    root.succeed(running);
    ASSERT_TRUE(test::waitUntil([&] { return app->state() == QuillharborApp::State::ready; }));
    EXPECT_TRUE(running->urls.empty()) << "an early URL is dropped, not queued";
    app->openURL("quillharbor://auth/apple/callback?token=late");
    ASSERT_EQ(running->urls.size(), 1u);
    EXPECT_EQ(running->urls[0].query(), "token=late");
}

TEST_F(LaunchTest, QuitShutsDownOnlyARunningApplication) {
    app->show();
    emitAboutToQuit();  // while starting: nothing to stop
    auto running = std::make_shared<RecordingApplication>();
    root.succeed(running);
    ASSERT_TRUE(test::waitUntil([&] { return app->state() == QuillharborApp::State::ready; }));
    EXPECT_EQ(running->shutdowns, 0);
    emitAboutToQuit();
    EXPECT_EQ(running->shutdowns, 1);
}

TEST_F(LaunchTest, WindowKeepsItsMinimumSize) {
    app->show();
    root.fail(std::runtime_error("x"));
    ASSERT_TRUE(test::waitUntil([&] { return app->state() == QuillharborApp::State::failed; }));
    // 300x200 is below the minimum, so the central widget must keep at least the minimum size. The
    // later 2000x1400 resize shows that larger sizes are accepted as asked.
    app->window()->resize(300, 200);
    EXPECT_GE(app->window()->centralWidget()->width(), QuillharborApp::minimumWidth);
    EXPECT_GE(app->window()->centralWidget()->height(), QuillharborApp::minimumHeight);
    app->window()->resize(2000, 1400);
    EXPECT_EQ(app->window()->width(), 2000);
    EXPECT_EQ(app->window()->windowTitle(), "Quillharbor");
}

// The first window opens at its preferred size where the screen has room, else within the
// screen's free area as far as its minimum lets it: title bar and footer in view. Its frame (title
// bar and borders) takes room of the area too.
TEST(InitialWindowGeometry, WithinTheFreeAreaAsFarAsTheMinimumLets) {
    const QSize minimum(QuillharborApp::minimumWidth, QuillharborApp::minimumHeight + 24);
    // Each expected rect has its top-left at the frame's corner and its size as the client size.
    // For a large screen, (1920-1100)/2 = 410 and (1080-720)/2 = 180. With frame (4,36,4,4) the
    // framed size is 1108x760, giving (406,160). For the area 900x560 at (10,20), the origin is
    // kept and the height is raised to the minimum's 584.
    const struct {
        const char* what;
        QRect available;
        QRect expected;
        QMargins frame = {};
    } cases[] = {
        {"a large screen", QRect(0, 0, 1920, 1080), QRect(410, 180, 1100, 720)},
        {"a panel at the top", QRect(0, 32, 1280, 768), QRect(90, 56, 1100, 720)},
        {"room for less than the preferred size", QRect(0, 0, 1000, 700), QRect(0, 0, 1000, 700)},
        {"the minimum's own size", QRect(0, 0, 900, 584), QRect(0, 0, 900, 584)},
        {"smaller than the minimum", QRect(10, 20, 900, 560), QRect(10, 20, 900, 584)},
        {"a second screen to the left", QRect(-1280, 0, 1280, 1024), QRect(-1190, 152, 1100, 720)},
        {"1280x720 with a frame", QRect(0, 0, 1280, 720), QRect(89, 0, 1100, 698), QMargins(1, 21, 1, 1)},
        {"1024x600 with a frame", QRect(0, 0, 1024, 600), QRect(0, 0, 1022, 584), QMargins(1, 21, 1, 1)},
        {"a panel and the assumed frame", QRect(0, 32, 1280, 768), QRect(86, 36, 1100, 720), assumedWindowFrame},
        {"a large screen with a frame", QRect(0, 0, 1920, 1080), QRect(406, 160, 1100, 720), QMargins(4, 36, 4, 4)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(initialWindowGeometry(c.available, minimum, c.frame), c.expected) << c.what;
}

TEST_F(LaunchTest, TheWindowOpensWithinTheScreensFreeArea) {
    app->show();
    const QRect area = app->window()->screen()->availableGeometry();
    const QSize minimum = app->window()->minimumSizeHint();
    // Only the frame's top-left is checked, which keeps the title bar reachable. The size may
    // exceed the area only as far as the minimum size hint forces it.
    EXPECT_TRUE(area.contains(app->window()->frameGeometry().topLeft())) << "the title bar off the screen";
    EXPECT_LE(app->window()->width(), std::max(area.width(), minimum.width()));
    EXPECT_LE(app->window()->height(), std::max(area.height(), minimum.height()));
    EXPECT_GE(app->window()->centralWidget()->height(), QuillharborApp::minimumHeight);
}

TEST_F(LaunchTest, MenusWorkAfterAFailedStart) {
    app->show();
    root.fail(std::runtime_error("x"));
    ASSERT_TRUE(test::waitUntil([&] { return app->state() == QuillharborApp::State::failed; }));
    AppMenus* menus = app->menus();
    EXPECT_EQ(menus->checkForUpdatesAction()->text(), "Check for Updates…");
    EXPECT_EQ(menus->sendFeedbackAction()->text(), "Send Feedback…");
    // The updater starts with canCheck true, so the action begins enabled even though the
    // application never started.
    ASSERT_TRUE(menus->checkForUpdatesAction()->isEnabled());
    menus->checkForUpdatesAction()->trigger();
    EXPECT_EQ(updater->checks, 1);
    menus->sendFeedbackAction()->trigger();
    menus->sendFeedbackAction()->trigger();
    EXPECT_EQ(feedbacks, 2) << "each click starts its own feedback";

    updater->setCanCheck(false);
    // Enabling follows the updater's signal in both directions, while Send Feedback stays enabled
    // throughout.
    ASSERT_TRUE(test::waitUntil([&] { return !menus->checkForUpdatesAction()->isEnabled(); }));
    updater->setCanCheck(true);
    ASSERT_TRUE(test::waitUntil([&] { return menus->checkForUpdatesAction()->isEnabled(); }));
    EXPECT_TRUE(menus->sendFeedbackAction()->isEnabled());
}

// A sheet blocks its window and with it the menu bar. Ctrl+Q pressed in the sheet still quits the
// application, whatever the sheet waits for: the event loop ends and the shutdown runs.
TEST_F(LaunchTest, CtrlQQuitsWithASheetOpen) {
    // An in-memory backend is enough for the account view model and the tagging sheet to be built.
    auto env = std::make_shared<AppEnvironment>(std::make_shared<LocalBackend>(
        std::make_shared<InMemoryStorageClient>(), LocalBackend::ProviderMap{}, nullptr, nullptr, 3600));
    app->show();
    auto running = std::make_shared<RecordingApplication>();
    root.succeed(running);
    ASSERT_TRUE(test::waitUntil([&] { return app->state() == QuillharborApp::State::ready; }));
    // An add whose server never answers.
    QPromise<AccountManagementViewModel::NewAccount> stalled;
    stalled.start();
    // The add callback returns the stalled future, so after submit() the sheet stays in its
    // connecting state.
    AccountManagementViewModel accounts(
        env.get(), nullptr,
        [&](const IMAPCredentialBundle&, const std::string&) { return stalled.future(); });
    TaggingSheet tagging(env.get(), app->window(), nullptr);
    Message message;
    message.id = MessageID{ProviderKind::imap, "m1"};
    message.from = EmailAddress::make("offers@spam.example", std::nullopt);
    message.subject = "Offer";

    struct Case {
        std::string sheet;
        std::function<QDialog*()> open;
    };
    const std::vector<Case> cases{
        {"Add IMAP Account while connecting",
         [&]() -> QDialog* {
             auto* sheet = new AddIMAPSheetView(&accounts, app->window());
             // The sheet deletes itself when closed, so the quit that closes it also frees it.
             sheet->setAttribute(Qt::WA_DeleteOnClose);
             sheet->open();
             sheet->usernameField()->setText("ann@icloud.com");
             sheet->passwordField()->setText("app-password");
             sheet->submit();
             EXPECT_TRUE(sheet->statusLine()->showsProgress()) << "Connecting…";
             return sheet;
         }},
        {"the tagging sheet",
         [&]() -> QDialog* {
             tagging.open(message, TaggingPopoverViewModel::Mode::spamLocked);
             return tagging.popover();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet);
        // The previous iteration's quit hid the window, so it is shown again before the next sheet
        // opens over it.
        app->show();
        QDialog* sheet = c.open();
        sheet->activateWindow();
        ASSERT_TRUE(test::waitUntil([&] { return QApplication::activeWindow() == sheet; }));
        // The keyboard is in the sheet: on a field, or on the sheet itself while its fields wait.
        QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : sheet;
        ASSERT_EQ(focus->window(), sheet);
        const int shutdownsBefore = running->shutdowns;

        // Queued with a zero timeout so the key press is sent from inside the exec() below, whose
        // loop the quit must end.
        QTimer::singleShot(0, focus, [focus] { QTest::keyClick(focus, Qt::Key_Q, Qt::ControlModifier); });
        QTimer unanswered;
        unanswered.setSingleShot(true);
        // A safety net: if Ctrl+Q does not end the loop within 5000 ms, exec() returns 1 instead
        // of hanging the test.
        QObject::connect(&unanswered, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        unanswered.start(5000);
        const int status = QCoreApplication::exec();
        unanswered.stop();

        // Zero means the loop ended through the app's quit path and not through the timeout, and
        // that quit must also run exactly one more shutdown and hide the window.
        EXPECT_EQ(status, 0) << "the event loop did not end";
        EXPECT_EQ(running->shutdowns, shutdownsBefore + 1);
        EXPECT_FALSE(app->window()->isVisible());
    }
    // Finishes the never-answered add only after every case has run, so the add sheet stays in its
    // connecting state for its whole case.
    stalled.finish();
}

}  // namespace
}  // namespace qh
