/*
 * Checks a JSON update feed on a background thread and reports whether the feed's version is newer
 * than the running one. checkForUpdates claims the canCheck_ flag, joins the previous worker and
 * starts a new one. That worker runs runCheck, emits checkFinished with the result, then restores
 * the flag and announces it. runCheck fetches the feed through the shared HTTP client and hands a
 * 200 body to evaluateFeed, which reads version and page and ranks them with compareVersions. A
 * bad status, a thrown error or an unreadable feed all come back as a failed result rather than an
 * exception.
 */
#include "App/Shell/Updater.h"
#include "App/Widgets/ErrorText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <vector>

#include "Core/Error.h"
#include "Providers/Gmail/HTTPClient.h"

namespace qh {

namespace {

// Splits on dots and reads each part's leading digits, capped at 1,000,000,000 so the value cannot
// overflow: "1.10.2b" gives {1, 10, 2}, and a part with no leading digit, as in "1.x", reads as 0.
std::vector<long long> versionParts(const std::string& version) {
    std::vector<long long> parts;
    std::stringstream stream(version);
    std::string part;
    while (std::getline(stream, part, '.')) {
        long long value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') break;
            value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);
        }
        parts.push_back(value);
    }
    return parts;
}

bool isHTTPS(const QString& url) { return url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive); }

}  // namespace

FeedUpdater::FeedUpdater(std::string feedURL, std::string currentVersion, std::shared_ptr<HTTPClient> httpClient,
                         QObject* parent)
    : Updater(parent),
      feedURL_(std::move(feedURL)),
      currentVersion_(std::move(currentVersion)),
      httpClient_(std::move(httpClient)) {
    // Registered so the result can travel through queued connections from the worker thread to
    // receivers on the GUI thread.
    qRegisterMetaType<UpdateCheckResult>();
}

// The request is bounded by its timeout, so the join is too.
FeedUpdater::~FeedUpdater() {
    if (worker_.joinable()) worker_.join();
}

void FeedUpdater::checkForUpdates() {
    bool expected = true;
    // Only the caller that turns the flag from true to false starts a check; any call while one
    // runs returns here.
    if (!canCheck_.compare_exchange_strong(expected, false)) return;
    Q_EMIT canCheckForUpdatesChanged(false);
    if (worker_.joinable()) worker_.join();  // the previous check has ended: the flag was back
    worker_ = std::jthread([this] {
        UpdateCheckResult result = runCheck();
        Q_EMIT checkFinished(result);
        // The flag comes back only after checkFinished is emitted, so a new check cannot start
        // before the result has gone out.
        canCheck_.store(true);
        Q_EMIT canCheckForUpdatesChanged(true);
    });
}

UpdateCheckResult FeedUpdater::runCheck() {
    UpdateCheckResult result;
    result.currentVersion = QString::fromStdString(currentVersion_);
    // Without a feed address the result keeps its default kind, notConfigured.
    if (feedURL_.empty()) return result;
    try {
        HTTPRequest request;
        request.url = feedURL_;
        request.timeoutSeconds = 30;
        request.headers.set("Accept", "application/json");
        HTTPResult answer = httpClient_->send(request);
        if (answer.response.statusCode != 200) {
            result.kind = UpdateCheckResult::Kind::failed;
            result.error = QStringLiteral("The update feed answered with status %1.").arg(answer.response.statusCode);
            return result;
        }
        return evaluateFeed(answer.body, currentVersion_);
    } catch (const std::exception& error) {
        result.kind = UpdateCheckResult::Kind::failed;
        result.error = shownErrorText(describe(error));
        return result;
    }
}

UpdateCheckResult FeedUpdater::evaluateFeed(const std::string& body, const std::string& currentVersion) {
    UpdateCheckResult result;
    result.currentVersion = QString::fromStdString(currentVersion);
    nlohmann::json feed = nlohmann::json::parse(body, nullptr, false);
    // Parsing with exceptions off yields a discarded value for malformed JSON, which is not an
    // object, so a bad body ends here too.
    if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string()) {
        result.kind = UpdateCheckResult::Kind::failed;
        result.error = QStringLiteral("The update feed could not be read.");
        return result;
    }
    const std::string latest = feed["version"].get<std::string>();
    result.latestVersion = QString::fromStdString(latest);
    if (feed.contains("page") && feed["page"].is_string()) {
        QString page = QString::fromStdString(feed["page"].get<std::string>());
        // A page that is not https is dropped, leaving downloadPage empty.
        if (isHTTPS(page)) result.downloadPage = page;
    }
    // Only a strictly newer feed version counts as an update; an equal or older one reads as up to
    // date.
    result.kind = compareVersions(latest, currentVersion) > 0 ? UpdateCheckResult::Kind::updateAvailable
                                                              : UpdateCheckResult::Kind::upToDate;
    return result;
}

int FeedUpdater::compareVersions(const std::string& a, const std::string& b) {
    std::vector<long long> left = versionParts(a);
    std::vector<long long> right = versionParts(b);
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0", and "1.10" ranks above "1.9"
    // because parts compare as numbers.
    const size_t count = std::max(left.size(), right.size());
    left.resize(count, 0);
    right.resize(count, 0);
    for (size_t i = 0; i < count; ++i)
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    return 0;
}

}  // namespace qh
