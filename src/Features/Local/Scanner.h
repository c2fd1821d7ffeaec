#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Core/Concurrency.h"
#include "Core/StorageClient.h"
#include "Core/UUID.h"
#include "Features/Local/MoveIntents.h"
#include "Features/Local/PollStep.h"
#include "MailProvider/MailProvider.h"

namespace qh {

// Polls every started account once at start, then once per interval after the previous poll
// ended, on one thread per account. Failed polls become events; an authentication failure marks
// the account and stops its polling. Destroying the scanner stops its threads and waits for them,
// a poll under way included, so a thread never outlives the scanner it polls for.
class Scanner {
public:
    using ProviderLookup = std::function<std::shared_ptr<MailProvider>(const UUID&)>;

    // A non-finite, negative or absurdly long interval is clamped (see `clampedSeconds`).
    // `intents` holds the moves a poll has begun and not finished (in memory when absent).
    Scanner(std::shared_ptr<StorageClient> storage, ProviderLookup providerFor, double pollInterval, EventSink onEvent,
            std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
            std::shared_ptr<MoveIntentLog> intents = nullptr);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Starts the account's polling thread unless one runs; does not wait for the poll.
    void start(const UUID& accountID);
    // Cancels the account's thread without waiting for a poll under way.
    void stop(const UUID& accountID);
    void stopAll();
    // Returns once a poll of the account under way has ended. Must not be called from that poll.
    void waitForPoll(const UUID& accountID);
    // From now on no poll of the account begins, a refresh waiting for the poll under way
    // included; the account's thread is stopped and the poll under way waited for.
    void beginRemoval(const UUID& accountID);
    // Polls of the account may begin again (a removal failed, or the account came back).
    void endRemoval(const UUID& accountID);
    // Polls once and handles the failure. A poll of the same account under way is waited for
    // first: one account never has two polls at once.
    void pollNow(const UUID& accountID);
    void handlePollError(const std::exception& error, const UUID& accountID);
    void markNeedsReauth(const UUID& accountID);
    // Stops every thread and waits until each has ended (a thread never waits for itself).
    void shutdown();

    double pollInterval() const { return pollInterval_; }
    bool hasTask(const UUID& accountID) const;
    size_t taskCount() const;

private:
    struct Task {
        CancellableTask thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void pollingLoop(const UUID& accountID, std::atomic<bool>& finished, std::stop_token stop);
    void retire(std::unique_ptr<Task> task);
    void reapFinished();
    std::shared_ptr<std::mutex> pollLock(const UUID& accountID);

    const std::shared_ptr<StorageClient> storage_;
    const ProviderLookup providerFor_;
    const double pollInterval_;
    const EventSink onEvent_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<MoveIntentLog> intents_;

    mutable std::mutex mutex_;
    std::unordered_map<UUID, std::unique_ptr<Task>> tasks_;
    // Cancelled threads not yet joined; joined once they have ended, or at shutdown.
    std::vector<std::unique_ptr<Task>> retired_;
    std::unordered_map<UUID, std::shared_ptr<std::mutex>> pollLocks_;
    std::unordered_set<UUID> removing_;
    // From shutdown until the next start: a poll's failure may be the quit cutting its calls.
    std::atomic<bool> quitting_{false};
};

}  // namespace qh
