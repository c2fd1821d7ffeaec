/*
 * Tests the add-account sheets: the IMAP port parser and submit rule, the status line's bound on
 * error length, and the IMAP and OAuth sheets driven through a view model whose add flows return
 * futures the test settles. Each flow call records its arguments and keeps one pending promise.
 * succeed or fail settles that promise, so a test can submit, inspect the waiting state and then
 * choose the outcome. Layout tests check field outlines on every desktop palette. They also check
 * that long or huge errors scroll inside the sheet without squeezing fields or pushing controls
 * out of sight.
 */
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include "App/DesktopPalettes.h"
#include "App/ScreenTestSupport.h"
#include "App/Settings/AddIMAPSheetView.h"
#include "App/Settings/OAuthSheetView.h"
#include "App/Settings/SheetStatusLine.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/ScrollingText.h"
#include "Features/State/AccountManagementViewModel.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "SettingsTestSupport.h"

namespace qh {
namespace {

using NewAccount = AccountManagementViewModel::NewAccount;

// A port parses only from ASCII digits, with an optional leading plus and leading zeros, and only
// within 1 to 65535. Spaces, a lone sign, a minus, letters, non-ASCII digits and a 20-digit value
// beyond any 64-bit integer give no value.
TEST(IMAPPort, OnlyWholeNumbersFrom1To65535) {
    const struct {
        QString text;
        std::optional<int64_t> value;
    } cases[] = {
        {"993", 993},   {"+993", 993},        {"0993", 993},       {"1", 1},         {"65535", 65535},
        {"0", {}},      {"-1", {}},           {"65536", {}},       {"70000", {}},    {"", {}},
        {" 993", {}},   {"993 ", {}},         {"9 93", {}},        {"+", {}},        {"-", {}},
        {"99a", {}},    {"\u0663\u0663", {}}, {"99999999999999999999", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(imapPortValue(c.text), c.value) << c.text.toStdString();
}

// Submit needs all four fields non-empty and a valid port; a space counts as content, as the last
// case shows.
TEST(IMAPPort, SubmitNeedsHostUserPasswordAndPort) {
    const struct {
        const char* host;
        const char* port;
        const char* user;
        const char* password;
        bool enabled;
    } cases[] = {
        {"imap.example.org", "993", "ann", "pw", true},
        {"", "993", "ann", "pw", false},
        {"imap.example.org", "993", "", "pw", false},
        {"imap.example.org", "993", "ann", "", false},
        {"imap.example.org", "", "ann", "pw", false},
        {"imap.example.org", "70000", "ann", "pw", false},
        {" ", "993", " ", " ", true},  // nothing is trimmed
    };
    for (const auto& c : cases)
        EXPECT_EQ(imapCanSubmit(c.host, c.port, c.user, c.password), c.enabled)
            << c.host << "|" << c.port << "|" << c.user << "|" << c.password;
}

TEST(SheetStatus, AnErrorOfMegabytesIsShownCutToTheBound) {
    // The status line is built with its progress text.
    SheetStatusLine line("Connecting\u2026");
    // 3 << 20 is 3,145,728 characters after the leading E, so the shown text must be cut to
    // maxShownErrorLength while keeping its start.
    line.setStatus(false, "E" + std::string(3 << 20, 'x'));
    const QString shown = line.errorText();
    EXPECT_TRUE(shown.startsWith("Ex"));
    EXPECT_LE(shown.size(), maxShownErrorLength);
}

// A view model over a memory backend whose add flows finish when the test says.
class Sheets : public ::testing::Test {
protected:
    // A memory store and a backend that does not poll, so only the flows below add accounts.
    std::shared_ptr<LocalBackend> backend = test::memoryBackend(std::make_shared<InMemoryStorageClient>());
    AppEnvironment env{backend};
    // At most one attempt waits at a time; hold replaces it, so succeed and fail settle the latest
    // one.
    std::optional<Promise<NewAccount>> pending;
    std::vector<std::pair<IMAPCredentialBundle, std::string>> imapCalls;
    int gmailCalls = 0;

    QFuture<NewAccount> hold() {
        pending.emplace();
        return pending->future();
    }
    // The first flow is the OAuth one and is only counted; the second records each IMAP bundle and
    // name it is given.
    AccountManagementViewModel vm{
        &env,
        [this](AccountManagementViewModel&) {
            ++gmailCalls;
            return hold();
        },
        [this](const IMAPCredentialBundle& bundle, const std::string& name) {
            imapCalls.emplace_back(bundle, name);
            return hold();
        }};

    void succeed() {
        Account account = test::testAccount("new");
        // Settles the waiting attempt with a fresh account and an in-memory provider for it, so
        // the environment gains an account.
        pending->succeed(NewAccount{account, std::make_shared<InMemoryMailProvider>(account)});
    }
    // Fails it with a GenericError of domain Test and code -1, which the sheets show as Error
    // Domain=Test Code=-1 followed by the quoted text.
    void fail(const std::string& text) { pending->fail(std::make_exception_ptr(GenericError("Test", -1, text))); }
};

// The default preset hides host and port; submit unlocks only once both user name and password are
// typed, and the password is echoed masked.
TEST_F(Sheets, IMAPSheetStartsOnICloud) {
    AddIMAPSheetView sheet(&vm);
    sheet.show();
    EXPECT_EQ(sheet.serverPicker()->currentText(), "iCloud Mail");
    EXPECT_FALSE(sheet.showsServerFields());
    EXPECT_EQ(sheet.helpLabel()->text().toStdString(), IMAPPresets::icloud().helpText);
    EXPECT_FALSE(sheet.addButton()->isEnabled());
    QTest::keyClicks(sheet.usernameField(), "ann@icloud.com");
    EXPECT_FALSE(sheet.addButton()->isEnabled());
    QTest::keyClicks(sheet.passwordField(), "app-password");
    EXPECT_TRUE(sheet.addButton()->isEnabled());
    EXPECT_EQ(sheet.passwordField()->echoMode(), QLineEdit::Password);
}

// The sheet's fields keep an outline that shows on a dark palette too.
TEST_F(Sheets, IMAPSheetFieldsShowTheirOutlineOnEveryPalette) {
    // Each palette is applied for one iteration; the custom preset shows every field, and each
    // side of each field must contrast with the window colour by at least minimumSymbolContrast.
    for (const test::DesktopPalette& desktop : test::desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        test::ApplicationPalette palette(desktop);
        AddIMAPSheetView sheet(&vm);
        sheet.show();
        sheet.serverPicker()->setCurrentIndex(sheet.serverPicker()->findText("Custom IMAP server"));
        sheet.serverPicker()->setFocus();  // a field with the focus shows the style's focus mark
        // Lets the palette and focus changes repaint before the sheet is grabbed.
        QCoreApplication::processEvents();
        const QImage image = sheet.grab().toImage();
        for (QLineEdit* field :
             {sheet.hostField(), sheet.usernameField(), sheet.passwordField(), sheet.displayNameField()}) {
            SCOPED_TRACE(field->accessibleName().toStdString());
            for (const QRect& side :
                 test::sidesOf(field->rect().translated(field->mapTo(&sheet, QPoint(0, 0)))))
                EXPECT_GE(test::strongestContrast(image, side, desktop.window), minimumSymbolContrast);
        }
    }
}

// A megabyte of error, on a screen too small for all of it: every field keeps its height, so that
// host, user name and password can still be read and corrected, and the error scrolls in an area
// of its own.
TEST_F(Sheets, AMegabyteErrorScrollsInItsOwnAreaAndTheFieldsKeepTheirHeight) {
    std::string error;
    while (error.size() < (1 << 20)) error += "the server refused the login for this account ";
    AddIMAPSheetView sheet(&vm);
    sheet.serverPicker()->setCurrentIndex(sheet.serverPicker()->findText("Custom IMAP server"));
    sheet.hostField()->setText("imap.example.org");
    sheet.usernameField()->setText("ann");
    sheet.passwordField()->setText("pw");
    // Submitted and failed before the sheet is shown, so its first layout already holds the error.
    auto attempt = sheet.submit();
    fail(error);
    test::await(attempt);
    sheet.show();
    QCoreApplication::processEvents();

    const QRect screen = sheet.screen()->availableGeometry();
    for (QWidget* control : std::initializer_list<QWidget*>{sheet.serverPicker(), sheet.hostField(),
                                                            sheet.portField(), sheet.usernameField(),
                                                            sheet.passwordField(), sheet.displayNameField(),
                                                            sheet.addButton()}) {
        SCOPED_TRACE(control->accessibleName().isEmpty() ? control->metaObject()->className()
                                                         : control->accessibleName().toStdString());
        EXPECT_TRUE(control->isVisible());
        // No control may be shorter than its size hint, which is how squeezing would show.
        EXPECT_GE(control->height(), control->sizeHint().height()) << "squeezed";
    }
    ScrollingText* area = sheet.statusLine()->errorArea();
    // The area holds the formatted GenericError, so its text begins with the domain.
    EXPECT_TRUE(sheet.statusLine()->errorText().startsWith("Error Domain=Test"));
    EXPECT_GE(area->height(), area->label()->fontMetrics().height()) << "at least a line of it";
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0) << "the rest of the error scrolls";
    EXPECT_TRUE(area->verticalScrollBar()->isVisible());
    // The sheet stays within the available screen height unless its own minimum height is taller.
    EXPECT_LE(sheet.height(), std::max(screen.height(), sheet.minimumHeight())) << "beyond the screen";
}

TEST_F(Sheets, IMAPPresetChangesReplaceTheServer) {
    AddIMAPSheetView sheet(&vm);
    sheet.show();
    sheet.usernameField()->setText("ann");
    sheet.passwordField()->setText("pw");

    // The custom preset shows an empty host and port 993, so submit waits for a host.
    sheet.serverPicker()->setCurrentIndex(sheet.serverPicker()->findText("Custom IMAP server"));
    EXPECT_TRUE(sheet.showsServerFields());
    EXPECT_EQ(sheet.hostField()->text(), "");
    EXPECT_EQ(sheet.portField()->text(), "993");
    EXPECT_FALSE(sheet.addButton()->isEnabled());
    EXPECT_EQ(sheet.helpLabel()->text(), "Enter your IMAP server's hostname and port. Most servers use 993 (TLS).");

    sheet.hostField()->setText("mail.example.org");
    sheet.portField()->setText("143");
    EXPECT_TRUE(sheet.addButton()->isEnabled());
    // 70000 is above 65535, so submit is disabled again.
    sheet.portField()->setText("70000");
    EXPECT_FALSE(sheet.addButton()->isEnabled());

    // Picking a preset hides the fields, fills in its host and port 993, and keeps the user name
    // typed earlier.
    sheet.serverPicker()->setCurrentIndex(sheet.serverPicker()->findText("Fastmail"));
    EXPECT_FALSE(sheet.showsServerFields());
    EXPECT_EQ(sheet.hostField()->text().toStdString(), IMAPPresets::fastmail().host);
    EXPECT_EQ(sheet.portField()->text(), "993");
    EXPECT_EQ(sheet.usernameField()->text(), "ann");
    EXPECT_TRUE(sheet.addButton()->isEnabled());
}

TEST_F(Sheets, IMAPSheetConnectsAndClosesOnlyOnSuccess) {
    AddIMAPSheetView sheet(&vm);
    sheet.show();
    sheet.usernameField()->setText("ann@icloud.com");
    sheet.passwordField()->setText("pw");
    sheet.displayNameField()->setText("  ");

    auto first = sheet.submit();
    ASSERT_EQ(imapCalls.size(), 1u);
    // The bundle carries the preset's host, port 993, and the user and password as typed.
    EXPECT_EQ(imapCalls[0].first, (IMAPCredentialBundle{IMAPPresets::icloud().host, 993, "ann@icloud.com", "pw"}));
    EXPECT_EQ(imapCalls[0].second, "  ");  // used unchanged
    EXPECT_TRUE(sheet.statusLine()->showsProgress());
    EXPECT_FALSE(sheet.addButton()->isEnabled());

    // A failure keeps the sheet open, shows the formatted error and enables submit again, leaving
    // the fields as they were.
    fail("login refused");
    test::await(first);
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(sheet.statusLine()->errorText(), "Error Domain=Test Code=-1 \"login refused\"");
    EXPECT_TRUE(sheet.addButton()->isEnabled());
    EXPECT_EQ(sheet.usernameField()->text(), "ann@icloud.com");

    sheet.displayNameField()->clear();
    // Submitting again clears the previous error while the attempt runs.
    auto second = sheet.submit();
    EXPECT_EQ(imapCalls[1].second, "ann@icloud.com");  // an empty name falls back to the user name
    EXPECT_TRUE(sheet.statusLine()->errorText().isEmpty());
    succeed();
    test::awaitSuccess(second);
    EXPECT_FALSE(sheet.isVisible());
    // Success closes the sheet with the Accepted result.
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST_F(Sheets, CancelClosesWhileConnecting) {
    AddIMAPSheetView sheet(&vm);
    sheet.show();
    sheet.usernameField()->setText("ann");
    sheet.passwordField()->setText("pw");
    auto attempt = sheet.submit();
    // Cancel hides the sheet at once while the attempt is still pending.
    sheet.cancelButton()->click();
    EXPECT_FALSE(sheet.isVisible());
    succeed();
    test::awaitSuccess(attempt);
    EXPECT_EQ(env.accounts().size(), 1u);  // the attempt still ends its work
}

// The first sheet is destroyed after its failure; a new sheet over the same view model still shows
// that error, while its display name starts empty.
TEST_F(Sheets, IMAPSheetShowsAnEarlierError) {
    {
        AddIMAPSheetView first(&vm);
        first.usernameField()->setText("ann");
        first.passwordField()->setText("pw");
        auto attempt = first.submit();
        fail("timed out");
        test::await(attempt);
    }
    AddIMAPSheetView again(&vm);
    again.show();
    EXPECT_EQ(again.statusLine()->errorText(), "Error Domain=Test Code=-1 \"timed out\"");
    EXPECT_EQ(again.displayNameField()->text(), "");
}

// The continue button starts enabled; start makes one flow call and shows progress until the
// attempt settles.
TEST_F(Sheets, GmailSheetWaitsRetriesAndCloses) {
    OAuthSheetView sheet(&vm);
    sheet.show();
    EXPECT_TRUE(sheet.continueButton()->isEnabled());
    EXPECT_FALSE(sheet.statusLine()->showsProgress());
    EXPECT_TRUE(sheet.statusLine()->errorText().isEmpty());

    auto first = sheet.start();
    EXPECT_EQ(gmailCalls, 1);
    EXPECT_TRUE(sheet.statusLine()->showsProgress());
    EXPECT_FALSE(sheet.continueButton()->isEnabled());
    fail("access_denied");
    test::await(first);
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(sheet.statusLine()->errorText(), "Error Domain=Test Code=-1 \"access_denied\"");
    EXPECT_TRUE(sheet.continueButton()->isEnabled());

    // A retry from the same sheet succeeds and closes it.
    auto second = sheet.start();
    succeed();
    test::awaitSuccess(second);
    EXPECT_FALSE(sheet.isVisible());
}

TEST_F(Sheets, GmailSheetCancelDuringTheWait) {
    OAuthSheetView sheet(&vm);
    sheet.show();
    auto attempt = sheet.start();
    sheet.cancelButton()->click();
    EXPECT_FALSE(sheet.isVisible());
    // The attempt is failed after the cancel and must still settle.
    fail("abandoned");
    test::await(attempt);
}

// A long error from the server, in either sheet: it wraps within the sheet (inside a word too) and
// scrolls past a few lines; the sheet stays within the screen, every control reached and seen.
TEST_F(Sheets, ALongErrorStaysWithinTheSheet) {
    // Each long text is tried in both sheets, each sheet in its own scope so it is destroyed
    // before the next.
    for (const test::LongText& text : test::longTexts()) {
        SCOPED_TRACE(text.what);
        {
            AddIMAPSheetView sheet(&vm);
            sheet.serverPicker()->setCurrentIndex(sheet.serverPicker()->findText("Custom IMAP server"));
            sheet.hostField()->setText("imap.example.org");
            sheet.usernameField()->setText("ann");
            sheet.passwordField()->setText("pw");
            sheet.show();
            auto attempt = sheet.submit();
            fail(text.name);
            test::await(attempt);
            QCoreApplication::processEvents();
            // Empty lists mean no text is cut off and no control lies outside the visible area.
            EXPECT_EQ(test::textsCutOff(&sheet), std::vector<std::string>{});
            EXPECT_EQ(test::controlsOutOfSight(&sheet), std::vector<std::string>{});
        }
        {
            OAuthSheetView sheet(&vm);
            sheet.show();
            auto attempt = sheet.start();
            fail(text.name);
            test::await(attempt);
            QCoreApplication::processEvents();
            EXPECT_EQ(test::textsCutOff(&sheet), std::vector<std::string>{});
            EXPECT_EQ(test::controlsOutOfSight(&sheet), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace qh
