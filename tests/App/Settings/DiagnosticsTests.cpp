/*
 * Tests the diagnostics section of the settings page. It covers exporting the last hour of the
 * process log to a timestamped file in the downloads folder, reporting export errors and clearing
 * them on the next export, disabling the buttons while keeping the focus during an export, and
 * binding the verbose switch to the stored setting. Each test runs against a recording desktop and
 * an in-memory settings store, both installed in SetUp and removed in TearDown. The section reads
 * its time from the fixture's pinned clock, so the file name and the one-hour window are known in
 * advance.
 */
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <sstream>

#include "App/Settings/DiagnosticsSection.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Settings/Feedback.h"
#include "Common/TempDir.h"
#include "Features/Backend/StandardSettings.h"
#include "SettingsTestSupport.h"

namespace qh {
namespace {

// Reads the whole file into a string by streaming its buffer into a string stream.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Diagnostics : public test::DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        setStandardSettings(settings);
        desktop->downloads = downloads.path();
        // The clock is pinned to the fixture's now, so the window and the file name come from the
        // same instant the test's log lines are stamped with.
        section.setClock([this] { return now; });
    }
    void TearDown() override {
        // The store is uninstalled before the base removes the desktop, so no later test sees this
        // fixture's settings.
        setStandardSettings(nullptr);
        DesktopTest::TearDown();
    }

    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    test::TempDir downloads{"qh-diagnostics"};
    // Captured once; every timestamp in a test is an offset from it.
    Date now = Date::now();
    DiagnosticsSection section;
};

TEST_F(Diagnostics, ExportWritesTheLastHourUnderATimestampedName) {
    // Appends an error entry to the process-wide log buffer, stamped secondsAgo seconds before the
    // pinned now.
    const auto line = [&](double secondsAgo, const std::string& text) {
        processLogBuffer().append(LogEntry{now - secondsAgo, static_cast<int>(LogLevel::error),
                                           std::string(AppLog::subsystem), "backend", text});
    };
    // Against an hour of 3600 seconds, 3700 seconds ago falls outside the window and 3500 falls
    // inside it.
    line(3700, "older than the window");
    line(3500, "inside the window");

    test::awaitSuccess(section.exportLogs());

    // The expected name is derived from the same instant the section's clock returns, so it
    // matches whatever the timestamp format is.
    const auto file = downloads / diagnosticsFileName(now);
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    const std::string text = contents(file);
    EXPECT_NE(text.find("inside the window"), std::string::npos);
    EXPECT_EQ(text.find("older than the window"), std::string::npos);
    // A successful export reveals exactly the written file, once.
    EXPECT_EQ(desktop->revealed, std::vector{file});
    EXPECT_FALSE(section.isExporting());
    EXPECT_TRUE(section.exportButton()->isEnabled());
    EXPECT_TRUE(section.errorLabel()->isHidden());
}

TEST_F(Diagnostics, FailuresStayUntilTheNextExport) {
    // With no downloads folder at all, the export future still settles successfully and the error
    // is reported through exportError and the label.
    desktop->downloads.reset();
    test::awaitSuccess(section.exportLogs());
    EXPECT_EQ(section.exportError(), "Could not locate the Downloads folder.");
    EXPECT_EQ(section.errorLabel()->fullText(), "Could not locate the Downloads folder.");

    // A regular file in the path makes creating a folder beneath it fail, which is reported with
    // the Export failed prefix.
    std::ofstream(downloads / "a-file") << "x";
    desktop->downloads = downloads / "a-file" / "Downloads";  // cannot be created
    test::awaitSuccess(section.exportLogs());
    ASSERT_TRUE(section.exportError());
    EXPECT_EQ(section.exportError()->rfind("Export failed: ", 0), 0u) << *section.exportError();
    EXPECT_TRUE(desktop->revealed.empty());

    // Restoring a usable folder shows that the next export clears the earlier error and hides its
    // label.
    desktop->downloads = downloads.path();
    test::awaitSuccess(section.exportLogs());
    EXPECT_FALSE(section.exportError());
    EXPECT_TRUE(section.errorLabel()->isHidden());
}

// A fresh Linux home often has no download folder yet. The export names senders and subjects, so
// it is for the user's eyes only, whatever the umask.
TEST_F(Diagnostics, ExportCreatesAMissingDownloadFolderAndIsPrivate) {
    // Two levels are missing, so the export must create the parents as well.
    desktop->downloads = downloads / "nested" / "Downloads";
    test::awaitSuccess(section.exportLogs());

    const auto file = downloads / "nested" / "Downloads" / diagnosticsFileName(now);
    ASSERT_TRUE(std::filesystem::exists(file)) << section.exportError().value_or("");
    EXPECT_FALSE(section.exportError());
    EXPECT_EQ(desktop->revealed, std::vector{file});
    // Masking to the permission bits makes the check exactly owner read and write, whatever the
    // process umask grants.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Diagnostics, ButtonsWaitForTheExport) {
    // The future is held rather than awaited, so the in-progress state can be observed before it
    // settles.
    auto running = section.exportLogs();
    EXPECT_TRUE(section.isExporting());
    EXPECT_FALSE(section.exportButton()->isEnabled());
    EXPECT_FALSE(section.feedbackButton()->isEnabled());
    EXPECT_TRUE(section.exportButton()->text().isEmpty());
    test::awaitSuccess(running);
    EXPECT_TRUE(section.feedbackButton()->isEnabled());
    // Once the export settles, both buttons are enabled again and the export label returns.
    EXPECT_EQ(section.exportButton()->text(), "Export Diagnostic Logs (Last Hour)");
}

// Pressed from the keyboard, each button keeps the focus through the export, which disables both:
// it does not land on a control elsewhere, which the next Space would press.
TEST_F(Diagnostics, TheFocusStaysOnThePressedButton) {
    // A real, active window with a second button gives the focus somewhere else to go if disabling
    // the section's buttons moved it.
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    row->addWidget(new QPushButton("Inbox", &window));
    auto* shown = new DiagnosticsSection(&window);
    shown->setClock([this] { return now; });
    row->addWidget(shown);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Runs once with a working export and once with one that fails for lack of a downloads folder;
    // a failure can settle during the key press, hence the either-or check.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a failed export" : "an export");
        if (fails) desktop->downloads.reset();
        shown->exportButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(shown->exportButton(), Qt::Key_Space);
        EXPECT_TRUE(shown->isExporting() || shown->exportError());
        if (shown->isExporting()) {
            EXPECT_FALSE(qobject_cast<QPushButton*>(QApplication::focusWidget())) << "a button to press meanwhile";
        }
        // Pumps events until the export settles; the focus must then be on the export button.
        ASSERT_TRUE(test::processEventsUntil([&] { return !shown->isExporting(); }));
        EXPECT_EQ(QApplication::focusWidget(), shown->exportButton());
    }
}

TEST_F(Diagnostics, VerboseSwitchIsTheStoredSetting) {
    EXPECT_FALSE(section.verboseToggle()->isChecked());
    // Clicking goes through the same path as a user toggling the switch, which writes the
    // VerboseLogging key.
    section.verboseToggle()->click();
    EXPECT_TRUE(settings->boolValue("VerboseLogging"));
    EXPECT_TRUE(AppLog::isVerbose(*settings));

    // A new section reads the stored value when it is built.
    DiagnosticsSection again;
    EXPECT_TRUE(again.verboseToggle()->isChecked());
}

TEST_F(Diagnostics, CaptionNamesTheLogSubsystem) {
    EXPECT_TRUE(section.caption()->text().contains("`journalctl --user -g org.quillharbor.Quillharbor`"));
}

}  // namespace
}  // namespace qh
