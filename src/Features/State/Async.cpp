#include "Features/State/Async.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Features/State/Observed.h"

namespace qh {
namespace {

std::atomic<int> callsInFlight{0};

// Lives on the GUI thread as a child of the application and runs what other threads queued.
class GuiThreadQueue final : public QObject {
    Q_OBJECT

public:
    static GuiThreadQueue* instance;  // guarded by `mutex`
    static std::mutex mutex;

    ~GuiThreadQueue() override;
    void post(std::function<void()> task);  // with `mutex` held
    Q_INVOKABLE void runQueued();

private:
    std::deque<std::function<void()>> tasks_;  // guarded by `mutex`
};

GuiThreadQueue* GuiThreadQueue::instance = nullptr;
std::mutex GuiThreadQueue::mutex;

GuiThreadQueue::~GuiThreadQueue() {
    std::deque<std::function<void()>> dropped;  // destroyed last, outside the lock
    std::lock_guard lock(mutex);
    instance = nullptr;
    dropped.swap(tasks_);
}

void GuiThreadQueue::post(std::function<void()> task) {
    tasks_.push_back(std::move(task));
    if (tasks_.size() == 1) QMetaObject::invokeMethod(this, "runQueued", Qt::QueuedConnection);
}

void GuiThreadQueue::runQueued() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
}

}  // namespace

void prepareGuiThreadQueue() {
    assertOnGuiThread();
    std::lock_guard lock(GuiThreadQueue::mutex);
    if (GuiThreadQueue::instance) return;
    auto* queue = new GuiThreadQueue;
    queue->setParent(QCoreApplication::instance());
    GuiThreadQueue::instance = queue;
}

bool postToGuiThread(std::function<void()> task) {
    std::lock_guard lock(GuiThreadQueue::mutex);
    if (!GuiThreadQueue::instance) return false;
    GuiThreadQueue::instance->post(std::move(task));
    return true;
}

int blockingCallsInFlight() {
    return callsInFlight.load();
}

const std::vector<int>& quitSignalNumbers() {
    static const std::vector<int> numbers{SIGTERM, SIGINT, SIGHUP};
    return numbers;
}

namespace detail {

// No call waits for another: a call goes to the worker that went idle last, or starts one. Idle
// workers wait a while for the next call before they end, so loads reuse a few warm threads and
// their allocator arenas instead of paying for a new thread, and fresh memory, per call. Workers
// are detached and the pool is never destroyed, so neither holds up the end of the process.
class WorkerPool {
public:
    static WorkerPool& shared() {
        static auto* pool = new WorkerPool;
        return *pool;
    }

    void run(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        if (idle_.empty()) {
            std::thread([this, work = std::move(work)]() mutable { serve(std::move(work)); }).detach();
            return;
        }
        Idle* worker = idle_.back();
        idle_.pop_back();
        worker->work = std::move(work);
        worker->wake.notify_one();
    }

    std::chrono::milliseconds setKeepAlive(std::chrono::milliseconds keepAlive) {
        std::lock_guard lock(mutex_);
        return std::exchange(keepAlive_, keepAlive);
    }

private:
    static constexpr auto defaultKeepAlive = std::chrono::seconds(30);

    struct Idle {
        std::condition_variable wake;
        std::function<void()> work;
    };

    void serve(std::function<void()> work) {
        // Only the GUI thread takes a quit signal, never a network wait here.
        sigset_t quit;
        sigemptyset(&quit);
        for (const int number : quitSignalNumbers()) sigaddset(&quit, number);
        pthread_sigmask(SIG_BLOCK, &quit, nullptr);
        for (;;) {
            work();
            work = nullptr;
            --callsInFlight;
            Idle me;
            std::unique_lock lock(mutex_);
            idle_.push_back(&me);
            if (!me.wake.wait_for(lock, keepAlive_, [&] { return me.work != nullptr; })) {
                idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
                return;
            }
            work = std::move(me.work);
        }
    }

    std::mutex mutex_;
    std::vector<Idle*> idle_;  // the last one went idle last
    std::chrono::milliseconds keepAlive_ = defaultKeepAlive;
};

void startWorker(std::function<void()> work) {
    ++callsInFlight;
    WorkerPool::shared().run(std::move(work));
}

std::chrono::milliseconds setWorkerKeepAlive(std::chrono::milliseconds keepAlive) {
    return WorkerPool::shared().setKeepAlive(keepAlive);
}

}  // namespace detail
}  // namespace qh

#include "Async.moc"
