#pragma once

#include <QFuture>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Core/Date.h"

namespace qh {

inline constexpr std::string_view feedbackAddress = "feedback@quillharbor.org";
// The diagnostic export covers this many seconds before it starts.
inline constexpr double diagnosticsWindowSeconds = 3600;

// "quillharbor-diagnostics-2026-03-05T14-07-09Z.log": the UTC time with whole seconds, without
// colons, which some file systems and file managers refuse.
std::string diagnosticsFileName(Date at);

std::string feedbackSubject(std::string_view version);
// `system` names the running distribution and kernel (operatingSystemDescription()); `now` is
// the time of the "Date:" line. Only a body with the log attached says it is.
std::string feedbackBody(std::string_view version, std::string_view system, Date now, bool logAttached = true);
// "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64".
std::string operatingSystemDescription();

// Percent-encodes a mailto query value: everything but the URL-query characters, and "&", which
// would end the value early.
std::string mailtoQueryValue(std::string_view text);
// "mailto:<address>?subject=...&body=...".
std::string mailtoLink(std::string_view address, std::string_view subject, std::string_view body);

// Writes the diagnostic export named after `at` into the download folder, which is created when
// missing (it often is on a fresh Linux home), and returns the file. `downloads` is the folder the
// desktop names, read on the GUI thread; none fails. Blocks; throws what went wrong.
std::filesystem::path exportDiagnosticsToDownloads(const std::optional<std::filesystem::path>& downloads, Date at);

// The application's version as the user sees it, or "?" when the application has none.
std::string appShortVersionString();

// Exports the last hour of the application's log into the Downloads folder, then opens a feedback
// e-mail with it attached: in the desktop's mail composer, else as a "mailto:" link followed by
// showing the log file. Never fails; the future ends once everything it does has been done.
QFuture<void> sendFeedback(const std::string& version, std::function<Date()> now = Date::now);

}  // namespace qh
