/*
 * Tests the text helpers behind sending feedback, then tests sendFeedback end to end against a
 * recording desktop. The helpers cover the diagnostics file name, the mail subject and body, the
 * system description, mailto encoding and the version fallback. sendFeedback exports the log
 * first. If the desktop has a composer, it gets a draft with the log attached; otherwise a mailto
 * link is opened and the exported file is revealed. If the export fails, the mail goes out with a
 * body that does not mention an attachment, and the failure is logged once.
 */
#include <QCoreApplication>
#include <QSysInfo>

#include <fstream>

#include "App/Settings/Feedback.h"
#include "Common/TempDir.h"
#include "SettingsTestSupport.h"

namespace qh {
namespace {

// One fixed instant shared by these tests, so names and bodies compare against literals.
const Date march5 = *Date::fromISO8601("2026-03-05T14:07:09Z");

TEST(FeedbackTexts, FileNameHasNoColons) {
    // Colons in the time are replaced by hyphens; adding 0.9 seconds gives the same name, so
    // fractions of a second are dropped, not rounded.
    EXPECT_EQ(diagnosticsFileName(march5), "quillharbor-diagnostics-2026-03-05T14-07-09Z.log");
    EXPECT_EQ(diagnosticsFileName(march5 + 0.9), "quillharbor-diagnostics-2026-03-05T14-07-09Z.log");
}

TEST(FeedbackTexts, SubjectCarriesTheVersion) {
    EXPECT_EQ(feedbackSubject("1.4.2"), "Quillharbor feedback (v1.4.2)");
    // The version is inserted as given, even a bare question mark.
    EXPECT_EQ(feedbackSubject("?"), "Quillharbor feedback (v?)");
}

TEST(FeedbackTexts, BodyNamesVersionSystemAndTime) {
    EXPECT_EQ(feedbackBody("1.4.2", "Debian GNU/Linux 12 (bookworm), kernel 6.1.0", march5),
              "Hi,\n\n"
              "[Describe what you were doing and what happened. The diagnostic log\n"
              "for the last hour is attached automatically \u2014 feel free to delete\n"
              "it before sending if you'd rather not share it.]\n\n"
              "---\n"
              "App version: 1.4.2\n"
              "Linux: Debian GNU/Linux 12 (bookworm), kernel 6.1.0\n"
              "Date: 2026-03-05T14:07:09Z");
    // With the last argument false, the body used when no log could be attached drops the
    // bracketed sentence about the attachment.
    EXPECT_EQ(feedbackBody("1.4.2", "Debian GNU/Linux 12 (bookworm), kernel 6.1.0", march5, false),
              "Hi,\n\n"
              "[Describe what you were doing and what happened.]\n\n"
              "---\n"
              "App version: 1.4.2\n"
              "Linux: Debian GNU/Linux 12 (bookworm), kernel 6.1.0\n"
              "Date: 2026-03-05T14:07:09Z");
}

TEST(FeedbackTexts, SystemDescriptionNamesTheKernel) {
    // This runs on the real host, so only the kernel part, taken from QSysInfo, can be checked
    // exactly.
    const std::string system = operatingSystemDescription();
    EXPECT_NE(system.find(", kernel "), std::string::npos) << system;
    EXPECT_NE(system.find(QSysInfo::kernelVersion().toStdString()), std::string::npos) << system;
}

// Each case pairs a text with its percent-encoded form. Line breaks, spaces, non-ASCII bytes, the
// ampersand, percent sign, brackets, hash and double quote are encoded, while unreserved
// characters and ' ( ) + , ; = : / ? @ pass unchanged.
TEST(FeedbackTexts, MailtoQueryEncoding) {
    const struct {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"Hi,\nthere", "Hi,%0Athere"},
        {"a \u2014 b", "a%20%E2%80%94%20b"},
        {"you'd (v1.4.2)", "you'd%20(v1.4.2)"},
        {"-._~!$'()*+,;=:/?@", "-._~!$'()*+,;=:/?@"},
        {"Tom & Jerry", "Tom%20%26%20Jerry"},
        {"100% [sure] #1 \"q\"", "100%25%20%5Bsure%5D%20%231%20%22q%22"},
    };
    for (const auto& c : cases) EXPECT_EQ(mailtoQueryValue(c.text), c.encoded) << c.text;
    // mailtoLink joins address, subject and body with ?subject= and &body=, encoding only the two
    // values.
    EXPECT_EQ(mailtoLink("feedback@quillharbor.org", "Quillharbor feedback (v1)", "Hi,\n---"),
              "mailto:feedback@quillharbor.org?subject=Quillharbor%20feedback%20(v1)&body=Hi,%0A---");
}

TEST(FeedbackTexts, ShortVersionFallsBackToQuestionMark) {
    // The application version is global state, so it is saved here and restored at the end for the
    // tests that follow.
    const QString saved = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion("1.4.2");
    EXPECT_EQ(appShortVersionString(), "1.4.2");
    // An empty version yields the question mark.
    QCoreApplication::setApplicationVersion("");
    EXPECT_EQ(appShortVersionString(), "?");
    QCoreApplication::setApplicationVersion(saved);
}

class SendFeedback : public test::DesktopTest {
protected:
    test::TempDir downloads{"qh-feedback"};
    // sendFeedback takes its time from this clock, which always returns the fixed instant.
    std::function<Date()> clock = [] { return march5; };
    // The name the fixed instant yields, spelled out so these tests do not depend on
    // diagnosticsFileName.
    std::filesystem::path logFile() const { return downloads / "quillharbor-diagnostics-2026-03-05T14-07-09Z.log"; }
};

TEST_F(SendFeedback, ComposerGetsBodyAndLogFile) {
    desktop->downloads = downloads.path();
    desktop->composerAvailable = true;
    // With a composer, exactly one draft goes to it with the exported log attached, and no mailto
    // link is opened or file revealed.
    test::awaitSuccess(sendFeedback("1.4.2", clock));

    ASSERT_EQ(desktop->drafts.size(), 1u);
    const MailDraft& draft = desktop->drafts.front();
    EXPECT_EQ(draft.recipient, feedbackAddress);
    EXPECT_EQ(draft.subject, "Quillharbor feedback (v1.4.2)");
    EXPECT_EQ(draft.body, feedbackBody("1.4.2", operatingSystemDescription(), march5));
    EXPECT_EQ(draft.attachments, std::vector{logFile()});
    EXPECT_TRUE(std::filesystem::exists(logFile()));
    EXPECT_TRUE(desktop->mailLinks.empty());
    EXPECT_TRUE(desktop->revealed.empty());
}

TEST_F(SendFeedback, WithoutComposerOpensMailtoThenShowsTheLog) {
    desktop->downloads = downloads.path();
    // composerAvailable stays false, so composeMail refuses and sendFeedback falls back to a
    // mailto link.
    test::awaitSuccess(sendFeedback("1.4.2", clock));

    ASSERT_EQ(desktop->mailLinks.size(), 1u);
    // FullyEncoded keeps the percent escapes, so the link compares byte for byte with mailtoLink's
    // output.
    const std::string link = desktop->mailLinks.front().toString(QUrl::FullyEncoded).toStdString();
    EXPECT_EQ(link, mailtoLink(feedbackAddress, feedbackSubject("1.4.2"),
                               feedbackBody("1.4.2", operatingSystemDescription(), march5)));
    EXPECT_EQ(link.rfind("mailto:feedback@quillharbor.org?subject=Quillharbor%20feedback%20(v1.4.2)&body=Hi,%0A%0A", 0),
              0u);
    // The body's em dash appears as its UTF-8 escape.
    EXPECT_NE(link.find("automatically%20%E2%80%94%20feel"), std::string::npos);
    // On the mailto path, the exported log is revealed instead of attached.
    EXPECT_EQ(desktop->revealed, std::vector{logFile()});
}

TEST_F(SendFeedback, AMissingDownloadFolderIsCreated) {
    // The downloads folder does not exist yet; the export creates it before writing the log.
    desktop->downloads = downloads / "Downloads";
    desktop->composerAvailable = true;
    test::awaitSuccess(sendFeedback("1.4.2", clock));

    ASSERT_EQ(desktop->drafts.size(), 1u);
    const auto file = downloads / "Downloads" / "quillharbor-diagnostics-2026-03-05T14-07-09Z.log";
    EXPECT_EQ(desktop->drafts.front().attachments, std::vector{file});
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(SendFeedback, FailedExportSendsWithoutAttachmentAndLogsOnce) {
    // A regular file named a-file blocks creating any folder beneath it, so the export fails.
    std::ofstream(downloads / "a-file") << "x";
    desktop->downloads = downloads / "a-file" / "Downloads";  // cannot be created
    // Marks the log, so only lines written after this point are counted.
    const test::LogMark mark;
    test::awaitSuccess(sendFeedback("1.4.2", clock));

    ASSERT_EQ(desktop->mailLinks.size(), 1u);
    const std::string link = desktop->mailLinks.front().toString(QUrl::FullyEncoded).toStdString();
    EXPECT_EQ(link.find("attached"), std::string::npos) << "no log is attached, and the mail must not say so";
    EXPECT_EQ(link, mailtoLink(feedbackAddress, feedbackSubject("1.4.2"),
                               feedbackBody("1.4.2", operatingSystemDescription(), march5, false)));
    EXPECT_TRUE(desktop->revealed.empty());
    // Exactly one events line, so the failure is reported once and not at several steps.
    const auto lines = mark.linesSince("events");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().rfind("feedback: log export failed: ", 0), 0u) << lines.front();
}

}  // namespace
}  // namespace qh
