#include "App/Settings/Feedback.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "App/Settings/DesktopServices.h"
#include "Features/Backend/AppLog.h"
#include "Features/State/Async.h"
#include "Storage/StoreLocation.h"

namespace qh {

std::string diagnosticsFileName(Date at) {
    std::string stamp = at.iso8601().value_or("");
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return "quillharbor-diagnostics-" + stamp + ".log";
}

std::string feedbackSubject(std::string_view version) { return fmt::format("Quillharbor feedback (v{})", version); }

std::string feedbackBody(std::string_view version, std::string_view system, Date now, bool logAttached) {
    const std::string_view request = logAttached
                                         ? "[Describe what you were doing and what happened. The diagnostic log\n"
                                           "for the last hour is attached automatically \u2014 feel free to delete\n"
                                           "it before sending if you'd rather not share it.]"
                                         : "[Describe what you were doing and what happened.]";
    return fmt::format(
        "Hi,\n"
        "\n"
        "{}\n"
        "\n"
        "---\n"
        "App version: {}\n"
        "Linux: {}\n"
        "Date: {}",
        request, version, system, now.iso8601().value_or(""));
}

std::filesystem::path exportDiagnosticsToDownloads(const std::optional<std::filesystem::path>& downloads, Date at) {
    if (!downloads) throw std::runtime_error("Could not locate the Downloads folder.");
    // Made for the user alone, as the settings folders are: under umask 000 it would be open to all.
    makeMissingFoldersPrivate(*downloads);
    return AppLog::exportDiagnostics(at - diagnosticsWindowSeconds, *downloads / diagnosticsFileName(at));
}

std::string operatingSystemDescription() {
    return fmt::format("{}, kernel {}", QSysInfo::prettyProductName().toStdString(),
                       QSysInfo::kernelVersion().toStdString());
}

std::string mailtoQueryValue(std::string_view text) {
    static constexpr std::string_view kept = "-._~!$'()*+,;=:/?@";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            kept.find(static_cast<char>(c)) != std::string_view::npos)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string mailtoLink(std::string_view address, std::string_view subject, std::string_view body) {
    return fmt::format("mailto:{}?subject={}&body={}", address, mailtoQueryValue(subject), mailtoQueryValue(body));
}

std::string appShortVersionString() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? "?" : version.toStdString();
}

QFuture<void> sendFeedback(const std::string& version, std::function<Date()> now) {
    const Date started = now();
    auto exported = runBlocking([downloads = desktopServices().downloadsFolder(), started] {
        return exportDiagnosticsToDownloads(downloads, started);
    });

    Promise<void> done;
    whenDone(qApp, exported, [version, now, done](Outcome<std::filesystem::path> outcome) {
        std::vector<std::filesystem::path> attachments;
        if (outcome.failed())
            AppLog::events().error("feedback: log export failed: {}", describe(outcome.error()));
        else
            attachments.push_back(outcome.value());

        const std::string subject = feedbackSubject(version);
        const std::string body = feedbackBody(version, operatingSystemDescription(), now(), !attachments.empty());
        DesktopServices& desktop = desktopServices();
        if (desktop.composeMail(MailDraft{std::string(feedbackAddress), subject, body, attachments})) {
            done.succeed();
            return;
        }
        const QUrl link(QString::fromStdString(mailtoLink(feedbackAddress, subject, body)), QUrl::StrictMode);
        if (link.isValid()) desktop.openMailLink(link);
        if (attachments.empty()) {
            done.succeed();
            return;
        }
        // Give the mail application a moment to come up before the file manager does.
        QTimer::singleShot(400, qApp, [done, file = attachments.front()] {
            desktopServices().revealFile(file);
            done.succeed();
        });
    });
    return done.future();
}

}  // namespace qh
