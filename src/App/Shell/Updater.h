#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace qh {

class HTTPClient;

struct UpdateCheckResult {
    enum class Kind { upToDate, updateAvailable, failed, notConfigured };
    Kind kind = Kind::notConfigured;
    QString currentVersion;
    QString latestVersion;
    QString downloadPage;  // https only; empty when the feed names none
    QString error;
};

// The application's update check. It only tells the user what the feed says: it never downloads
// or runs anything.
class Updater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether a check can start now; readable from any thread.
    virtual bool canCheckForUpdates() const = 0;
    // Starts a check; its result arrives as checkFinished. Ignored while a check runs.
    virtual void checkForUpdates() = 0;

Q_SIGNALS:
    // Emitted from the thread that changed the flag; receivers on the GUI thread connect queued.
    void canCheckForUpdatesChanged(bool canCheck);
    void checkFinished(const qh::UpdateCheckResult& result);
};

// Reads a small JSON feed, {"version": "1.2.0", "page": "https://..."}, on a thread of its own and
// compares its version with the running one. Without a feed address every check answers
// notConfigured.
class FeedUpdater final : public Updater {
    Q_OBJECT
public:
    FeedUpdater(std::string feedURL, std::string currentVersion, std::shared_ptr<HTTPClient> httpClient,
                QObject* parent = nullptr);
    ~FeedUpdater() override;

    bool canCheckForUpdates() const override { return canCheck_.load(); }
    void checkForUpdates() override;

    // The result for a feed body; exposed for tests.
    static UpdateCheckResult evaluateFeed(const std::string& body, const std::string& currentVersion);
    // Numeric comparison of dotted versions: negative, zero or positive.
    static int compareVersions(const std::string& a, const std::string& b);

private:
    UpdateCheckResult runCheck();

    const std::string feedURL_;
    const std::string currentVersion_;
    const std::shared_ptr<HTTPClient> httpClient_;
    std::atomic<bool> canCheck_{true};
    std::jthread worker_;
};

}  // namespace qh

Q_DECLARE_METATYPE(qh::UpdateCheckResult)
