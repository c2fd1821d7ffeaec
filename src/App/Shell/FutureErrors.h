#pragma once

#include <QFuture>
#include <QString>

#include <exception>

namespace qh {

// The text of a failure as the user sees it: the error's own description. Exceptions that crossed
// a worker thread wrapped in QUnhandledException are unwrapped first.
QString describeException(std::exception_ptr error);

// Runs `onValue` with the future's result, or `onError` with the failure's text.
template <class T, class OnValue, class OnError>
void settle(QFuture<T> future, OnValue&& onValue, OnError&& onError) {
    try {
        if constexpr (std::is_void_v<T>) {
            future.waitForFinished();
            onValue();
        } else {
            onValue(future.result());
        }
    } catch (...) {
        onError(describeException(std::current_exception()));
    }
}

}  // namespace qh
