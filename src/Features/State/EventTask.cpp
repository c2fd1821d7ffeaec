#include "Features/State/EventTask.h"

#include <QPointer>

#include <algorithm>
#include <optional>
#include <vector>

#include "Features/State/AppEnvironment.h"
#include "Features/State/Async.h"

namespace qh {
namespace {

// Has the environment handle the events on the GUI thread and waits until it has. False when the
// environment is gone or the task was cancelled meanwhile.
bool handOver(EventTask::Batch batch, const QPointer<AppEnvironment>& environment, std::stop_token stop) {
    AsyncStream<bool> handled;  // carries the GUI thread's one answer
    const bool posted = postToGuiThread([batch = std::move(batch), environment, handled]() mutable {
        if (!environment) {
            handled.yield(false);
            return;
        }
        whenDone(environment.data(), environment->handleEvents(std::move(batch.events), std::move(batch.numbers)),
                 [handled](const Outcome<void>&) { handled.yield(true); });
    });
    return posted && handled.next(stop).value_or(false);
}

void takeQueued(const AsyncStream<ScannerEvent>& events, EventTask::Batch& batch) {
    uint64_t number = 0;
    while (auto more = events.tryNext(number)) {
        batch.events.push_back(std::move(*more));
        batch.numbers.push_back(number);
    }
}

bool refreshesTheList(const EventTask::Batch& batch) {
    return std::any_of(batch.events.begin(), batch.events.end(), [](const ScannerEvent& event) {
        return event.kind == ScannerEvent::Kind::needsReauth;
    });
}

}  // namespace

EventTask::EventTask(AsyncStream<ScannerEvent> events, AppEnvironment* environment,
                     std::shared_ptr<Clock> clock, double reloadSpacing)
    : events_(events) {
    prepareGuiThreadQueue();
    thread_ = std::jthread([events, environment = QPointer<AppEnvironment>(environment),
                            clock = std::move(clock), reloadSpacing, shared = shared_](std::stop_token stop) {
        std::optional<Date> lastReload;
        while (events.waitForValue(stop)) {
            // What queued while the last events were handled goes over together, so a flood of
            // re-authorisations costs one list refresh.
            Batch batch = shared->take(events);
            if (refreshesTheList(batch)) {
                // A refresh that must keep its spacing waits before it is handed over, so what
                // arrives meanwhile folds in the stream and rides on that one refresh. A clock set
                // back never makes it wait longer than the spacing.
                const double wait =
                    lastReload ? std::min(*lastReload + reloadSpacing - clock->now(), reloadSpacing) : 0;
                if (wait > 0) {
                    if (!clock->sleepFor(wait, stop)) break;
                    takeQueued(events, batch);
                }
                lastReload = clock->now();
            }
            const bool handed = handOver(std::move(batch), environment, stop);
            shared->markHandedOver();
            if (!handed) break;
        }
        shared->markEnded();
    });
}

EventTask::~EventTask() {
    thread_.request_stop();
    if (shared_->waitForEnd(stopBound))
        thread_.join();
    else
        thread_.detach();  // it holds nothing of ours but shared state, and must not hold up the caller
}

EventTask::HandledWait EventTask::waitForQueuedEvents() const {
    return [events = events_, shared = shared_](std::chrono::milliseconds bound) {
        shared->waitUntilHandled(events, bound);
    };
}

void EventTask::Shared::markEnded() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

bool EventTask::Shared::hasEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool EventTask::Shared::waitForEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return ended_; });
}

EventTask::Batch EventTask::Shared::take(const AsyncStream<ScannerEvent>& events) {
    std::lock_guard lock(mutex_);
    Batch batch;
    takeQueued(events, batch);
    handingOver_ = true;
    return batch;
}

void EventTask::Shared::markHandedOver() {
    {
        std::lock_guard lock(mutex_);
        handingOver_ = false;
    }
    changed_.notify_all();
}

void EventTask::Shared::waitUntilHandled(const AsyncStream<ScannerEvent>& events,
                                         std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return ended_ || (!handingOver_ && events.size() == 0); });
}

}  // namespace qh
