#include "Features/State/Async.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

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

namespace detail {

// A thread per call: engine calls are few and may block for long, and a detached thread never
// holds up the end of the process.
void startWorker(std::function<void()> work) {
    ++callsInFlight;
    std::thread([work = std::move(work)]() mutable {
        work();
        work = nullptr;
        --callsInFlight;
    }).detach();
}

}  // namespace detail
}  // namespace qh

#include "Async.moc"
