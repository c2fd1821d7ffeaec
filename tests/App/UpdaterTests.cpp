/*
 * Tests the feed updater: version comparison and feed evaluation as pure functions, then real
 * checks run on a worker over a fake HTTP client. GatedFeed holds each request until the test
 * opens it, so the test can look at the state while a check is running. Results records each
 * checkFinished on the thread that emits it, under a lock. Together they show that a second check
 * during a running one is ignored, that the view model's flag arrives on the GUI thread, and that
 * a failed or missing feed is reported.
 */
#include <gtest/gtest.h>

#include <QThread>

#include <condition_variable>
#include <mutex>

#include "App/Shell/AppMenus.h"
#include "App/Shell/Updater.h"
#include "AppTestSupport.h"
#include "Providers/Gmail/HTTPClient.h"

namespace qh {
namespace {

// Answers the feed request once the test opens the gate. The check's worker calls it while the
// test reads it, so everything goes through the lock.
class GatedFeed : public HTTPClient {
public:
    GatedFeed(int status, std::string body) : status_(status), body_(std::move(body)) {}
    // The URL is recorded before the wait, so requestCount also counts a request still held at the
    // gate. The predicate wait copes with spurious wakeups and with open() having come first.
    HTTPResult send(const HTTPRequest& request) override {
        std::unique_lock lock(mutex_);
        requests_.push_back(request.url);
        opened_.wait(lock, [&] { return open_; });
        HTTPResult result;
        result.response.statusCode = status_;
        result.body = body_;
        return result;
    }
    // The gate stays open, so any later send returns at once.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    size_t requestCount() {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    const int status_;
    const std::string body_;
    std::vector<std::string> requests_;
};

// The results of the updater's checks, taken on the worker that emits them and read by the test
// under a lock: a queued hand-over through Qt's event queue is invisible to ThreadSanitizer.
class Results {
public:
    // A direct connection runs the slot on the emitting worker, so nothing waits on an event loop;
    // the mutex hands the results to the test thread.
    explicit Results(Updater& updater) {
        QObject::connect(
            &updater, &Updater::checkFinished, &updater,
            [this](const UpdateCheckResult& result) {
                std::lock_guard lock(mutex_);
                received_.push_back(result);
            },
            Qt::DirectConnection);
    }
    std::vector<UpdateCheckResult> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::vector<UpdateCheckResult> received_;
};

TEST(UpdaterTest, VersionsCompareNumerically) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Parts compare as numbers, so 10 beats 9. Missing parts count as zero, so "1.0" equals
    // "1.0.0". A suffix after "-" does not count, so "1.2.3-beta" equals "1.2.3".
    for (const Case& c : {Case{"0.1.0", "0.1.0", 0}, Case{"0.10.0", "0.9.9", 1}, Case{"1.0", "1.0.0", 0},
                          Case{"1.0.1", "1.0", 1}, Case{"2", "10", -1}, Case{"1.2.3-beta", "1.2.3", 0}})
        EXPECT_EQ(FeedUpdater::compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(UpdaterTest, FeedsTellWhatIsAvailable) {
    using Kind = UpdateCheckResult::Kind;
    struct Case {
        const char* body;
        Kind kind;
        const char* latest;
        const char* page;
    };
    // Against current version 0.1.0: a newer version is available with its page, and an equal or
    // older one is up to date. An http page is dropped to "". A non-string version or text that is
    // not JSON fails.
    for (const Case& c : {Case{R"({"version":"0.2.0","page":"https://example.org/dl"})", Kind::updateAvailable, "0.2.0",
                               "https://example.org/dl"},
                          Case{R"({"version":"0.1.0"})", Kind::upToDate, "0.1.0", ""},
                          Case{R"({"version":"0.0.9"})", Kind::upToDate, "0.0.9", ""},
                          Case{R"({"version":"9.0","page":"http://example.org/dl"})", Kind::updateAvailable, "9.0", ""},
                          Case{R"({"version":3})", Kind::failed, "", ""}, Case{"not json", Kind::failed, "", ""}}) {
        UpdateCheckResult result = FeedUpdater::evaluateFeed(c.body, "0.1.0");
        EXPECT_EQ(result.kind, c.kind) << c.body;
        EXPECT_EQ(result.latestVersion, c.latest) << c.body;
        EXPECT_EQ(result.downloadPage, c.page) << c.body;
    }
}

TEST(UpdaterTest, FlagReachesTheGUIThreadQueuedWhileACheckRuns) {
    test::application();
    auto feed = std::make_shared<GatedFeed>(200, R"({"version":"0.3.0"})");
    FeedUpdater updater("https://updates.example.org/feed.json", "0.1.0", feed);
    CheckForUpdatesViewModel viewModel(updater);
    EXPECT_TRUE(viewModel.canCheckForUpdates()) << "the updater's value is there at creation";

    std::vector<QThread*> deliveredOn;
    QObject::connect(&viewModel, &CheckForUpdatesViewModel::canCheckForUpdatesChanged, &viewModel,
                     [&](bool) { deliveredOn.push_back(QThread::currentThread()); });
    Results finished(updater);

    // The first check clears the updater's flag at once, while its request is held at the gate.
    updater.checkForUpdates();
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.checkForUpdates();  // ignored while running
    // The view model only sees the change later, once it has been delivered to it.
    ASSERT_TRUE(test::waitUntil([&] { return !viewModel.canCheckForUpdates(); }));
    // Releases the held request, so the check can finish and the flag can return.
    feed->open();
    ASSERT_TRUE(test::waitUntil([&] { return viewModel.canCheckForUpdates() && finished.received().size() == 1; }));
    // A single request shows the second checkForUpdates made none.
    EXPECT_EQ(feed->requestCount(), 1u);
    // Every change of the flag must reach the slot on the application's thread.
    for (QThread* thread : deliveredOn) EXPECT_EQ(thread, QCoreApplication::instance()->thread());
    const UpdateCheckResult result = finished.received().at(0);
    EXPECT_EQ(result.kind, UpdateCheckResult::Kind::updateAvailable);
    EXPECT_EQ(result.latestVersion, "0.3.0");
}

TEST(UpdaterTest, FailuresAndMissingFeedAreReported) {
    test::application();
    // Opened at once, so every request answers 503 without waiting.
    auto feed = std::make_shared<GatedFeed>(503, "");
    feed->open();
    struct Case {
        std::string url;
        UpdateCheckResult::Kind kind;
    };
    for (const Case& c : {Case{"https://updates.example.org/feed.json", UpdateCheckResult::Kind::failed},
                          Case{"", UpdateCheckResult::Kind::notConfigured}}) {
        FeedUpdater updater(c.url, "0.1.0", feed);
        Results finished(updater);
        updater.checkForUpdates();
        ASSERT_TRUE(test::waitUntil([&] { return finished.received().size() == 1; }));
        EXPECT_EQ(finished.received().at(0).kind, c.kind) << c.url;
    }
    // One request over both cases: the updater with an empty URL reports notConfigured without
    // sending anything.
    EXPECT_EQ(feed->requestCount(), 1u) << "no request without a feed";
}

}  // namespace
}  // namespace qh
