#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Error.h"

// How the application state talks to the blocking engine: the call runs on a worker thread, and
// its outcome comes back to the GUI thread, to an object that may be gone by then.
namespace qh {

// The end of an operation whose object was destroyed before the operation finished.
class OperationAbandoned : public Error {
public:
    OperationAbandoned() : Error("operationAbandoned") {}
};

// The default text form of a caught error, as the views show it.
inline std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return describeCurrentException();
    }
}

// How a finished operation ended: with its value, or with the exception it threw.
template <class T>
class Outcome {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static Outcome success(Value value = {}) { return Outcome(std::move(value), nullptr); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::nullopt, std::move(error)); }
    // Makes the call and keeps what it gave or threw.
    template <class Call>
    static Outcome of(Call& call) {
        try {
            if constexpr (std::is_void_v<T>) {
                call();
                return success();
            } else {
                return success(call());
            }
        } catch (...) {
            return failure(std::current_exception());
        }
    }

    bool failed() const { return error_ != nullptr; }
    const std::exception_ptr& error() const { return error_; }
    // Only after a success.
    Value& value() { return *value_; }

private:
    Outcome(std::optional<Value> value, std::exception_ptr error)
        : value_(std::move(value)), error_(std::move(error)) {}

    std::optional<Value> value_;
    std::exception_ptr error_;
};

// The outcome of a finished future. A future whose promise was dropped unfinished ends abandoned.
template <class T>
Outcome<T> outcomeOf(const QFuture<T>& future) {
    try {
        QFuture<T> finished = future;
        finished.waitForFinished();  // rethrows the exception the operation ended with
        if (finished.isCanceled()) throw OperationAbandoned();
        if constexpr (std::is_void_v<T>)
            return Outcome<T>::success();
        else
            return Outcome<T>::success(finished.result());
    } catch (...) {
        return Outcome<T>::failure(std::current_exception());
    }
}

// The caller's side of an operation that finishes on the GUI thread. Copies share one promise;
// when the last copy goes before it was settled, the caller's future ends abandoned.
template <class T>
class Promise {
public:
    Promise() : promise_(std::make_shared<QPromise<T>>()) { promise_->start(); }

    QFuture<T> future() const { return promise_->future(); }

    template <class... Value>
    void succeed(Value&&... value) const {
        if constexpr (sizeof...(Value) > 0) promise_->addResult(std::forward<Value>(value)...);
        promise_->finish();
    }
    void fail(std::exception_ptr error) const {
        promise_->setException(std::move(error));
        promise_->finish();
    }
    // Ends the way the outcome did.
    void settle(Outcome<T> outcome) const {
        if (outcome.failed())
            fail(outcome.error());
        else if constexpr (std::is_void_v<T>)
            succeed();
        else
            succeed(std::move(outcome.value()));
    }

private:
    std::shared_ptr<QPromise<T>> promise_;
};

inline QFuture<void> succeededFuture() {
    Promise<void> done;
    done.succeed();
    return done.future();
}

template <class T = void, class E>
QFuture<T> failedFuture(E error) {
    Promise<T> done;
    done.fail(std::make_exception_ptr(std::move(error)));
    return done.future();
}

// The GUI thread's queue for work handed over from other threads. Prepare it on the GUI thread
// before the first hand-over; afterwards any thread may post. A task posted once the application
// is gone is dropped, and post then says false.
void prepareGuiThreadQueue();
bool postToGuiThread(std::function<void()> task);
// Blocking calls started and not yet handed back, for diagnostics and tests.
int blockingCallsInFlight();
// The signals with which a session or a terminal ends the program. Workers block them, and so do
// the threads they start: a signal taken there would cut short a network wait.
const std::vector<int>& quitSignalNumbers();

namespace detail {
void startWorker(std::function<void()> work);
// How long an idle worker waits for the next call before it ends; gives the value it replaces.
// Workers already idle keep the value they started waiting with.
std::chrono::milliseconds setWorkerKeepAlive(std::chrono::milliseconds keepAlive);
}  // namespace detail

// Runs a blocking engine call on a worker thread of its own; the future finishes on the GUI thread
// with the call's value, or with the very exception it threw. Call it on the GUI thread.
//
// Futures are finished on the GUI thread only, and the hand-over goes through the queue above,
// whose locks ThreadSanitizer can see: it cannot see into Qt's thread pool and futures.
template <class Call>
auto runBlocking(Call call) {
    using T = std::invoke_result_t<Call&>;
    prepareGuiThreadQueue();
    Promise<T> done;
    detail::startWorker([call = std::move(call), done]() mutable {
        Outcome<T> outcome = Outcome<T>::of(call);
        // The promise moves along: the worker keeps no share of it.
        postToGuiThread([done = std::move(done), outcome = std::move(outcome)]() mutable {
            done.settle(std::move(outcome));
        });
    });
    return done.future();
}

// Hands the future's outcome to `then` on the receiver's thread once the future has finished.
// When the receiver is destroyed first, the outcome is dropped and `then` never runs.
template <class T, class Then>
void whenDone(QObject* receiver, const QFuture<T>& future, Then then) {
    auto* watcher = new QFutureWatcher<T>(receiver);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, then = std::move(then)]() mutable {
                         watcher->deleteLater();
                         then(outcomeOf(watcher->future()));
                     });
    watcher->setFuture(future);
}

}  // namespace qh
