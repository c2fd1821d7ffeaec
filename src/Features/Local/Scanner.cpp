#include "Features/Local/Scanner.h"

#include "Core/Error.h"

namespace qh {

Scanner::Scanner(std::shared_ptr<StorageClient> storage, ProviderLookup providerFor, double pollInterval,
                 EventSink onEvent, std::shared_ptr<Clock> clock, std::shared_ptr<MoveIntentLog> intents)
    : storage_(std::move(storage)),
      providerFor_(std::move(providerFor)),
      pollInterval_(clampedSeconds(pollInterval)),
      onEvent_(std::move(onEvent)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      intents_(intents ? std::move(intents) : std::make_shared<MoveIntentLog>()) {}

Scanner::~Scanner() { shutdown(); }

void Scanner::shutdown() {
    quitting_ = true;
    std::vector<std::unique_ptr<Task>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, task] : tasks_) all.push_back(std::move(task));
        tasks_.clear();
        for (auto& task : retired_) all.push_back(std::move(task));
        retired_.clear();
    }
    for (auto& task : all) task->thread.cancel();
    // Joined outside the lock: a thread finishing its poll may still need the scanner's lock.
    // A thread that runs this itself is detached rather than joined (see CancellableTask).
    for (auto& task : all) task->thread.join();
}

void Scanner::start(const UUID& accountID) {
    quitting_ = false;
    std::lock_guard lock(mutex_);
    reapFinished();
    if (tasks_.contains(accountID)) return;
    auto task = std::make_unique<Task>();
    task->finished = std::make_shared<std::atomic<bool>>(false);
    // The thread may use `this`: the scanner's destructor joins it first.
    task->thread = CancellableTask([this, accountID, finished = task->finished](std::stop_token stop) {
        pollingLoop(accountID, *finished, stop);
    });
    tasks_.emplace(accountID, std::move(task));
}

void Scanner::pollingLoop(const UUID& accountID, std::atomic<bool>& finished, std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollNow(accountID);
        if (stop.stop_requested()) break;
        clock_->sleepFor(pollInterval_, stop);
    }
    finished.store(true);
}

void Scanner::stop(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(accountID);
    if (it == tasks_.end()) return;
    auto task = std::move(it->second);
    tasks_.erase(it);
    task->thread.cancel();
    retire(std::move(task));
    reapFinished();
}

void Scanner::stopAll() {
    std::lock_guard lock(mutex_);
    for (auto& [id, task] : tasks_) {
        task->thread.cancel();
        retire(std::move(task));
    }
    tasks_.clear();
    reapFinished();
}

void Scanner::waitForPoll(const UUID& accountID) {
    const auto accountLock = pollLock(accountID);
    std::lock_guard waited(*accountLock);
}

void Scanner::beginRemoval(const UUID& accountID) {
    {
        std::lock_guard lock(mutex_);
        removing_.insert(accountID);
    }
    stop(accountID);
    waitForPoll(accountID);
}

void Scanner::endRemoval(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    removing_.erase(accountID);
}

void Scanner::retire(std::unique_ptr<Task> task) { retired_.push_back(std::move(task)); }

void Scanner::reapFinished() {
    // Only threads past their last step are joined here, so this never waits for a poll.
    std::erase_if(retired_, [](const std::unique_ptr<Task>& task) {
        if (!task->finished->load() || task->thread.isCurrentThread()) return false;
        task->thread.join();
        return true;
    });
}

std::shared_ptr<std::mutex> Scanner::pollLock(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    auto& entry = pollLocks_[accountID];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

void Scanner::pollNow(const UUID& accountID) {
    const auto provider = providerFor_(accountID);
    if (!provider) {
        onEvent_(ScannerEvent::syncFailed(accountID, "No provider for account " + accountID.uuidString()));
        return;
    }
    const auto accountLock = pollLock(accountID);
    std::lock_guard serialised(*accountLock);
    {
        // A refresh or the account's own thread that waited for the poll under way while the
        // account was being removed must not poll it after all.
        std::lock_guard lock(mutex_);
        if (removing_.contains(accountID)) return;
    }
    try {
        pollAccount(accountID, *storage_, *provider, onEvent_, [this] { return clock_->now(); }, intents_.get(),
                    [this] { return quitting_.load(); });
    } catch (const std::exception& error) {
        handlePollError(error, accountID);
    } catch (...) {
        onEvent_(ScannerEvent::syncFailed(accountID, describeCurrentException()));
    }
}

void Scanner::handlePollError(const std::exception& error, const UUID& accountID) {
    if (isAuthFailure(error)) {
        markNeedsReauth(accountID);
        onEvent_(ScannerEvent::needsReauth(accountID));
    } else {
        onEvent_(ScannerEvent::syncFailed(accountID, describe(error)));
    }
}

void Scanner::markNeedsReauth(const UUID& accountID) {
    // Read and written with no other write in between, so a rename made meanwhile survives.
    bool listed = false;
    try {
        storage_->atomically([&] {
            auto account = findAccount(*storage_, accountID);
            if (!account) return;
            listed = true;
            account->status = AccountStatus::needsReauth;
            storage_->updateAccount(*account);
        });
    } catch (...) {
        // A failed write stops the task all the same: the credentials were rejected.
    }
    if (listed) stop(accountID);
}

bool Scanner::hasTask(const UUID& accountID) const {
    std::lock_guard lock(mutex_);
    return tasks_.contains(accountID);
}

size_t Scanner::taskCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace qh
