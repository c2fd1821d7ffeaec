#pragma once

#include <QCoreApplication>
#include <QThread>

#include <utility>

namespace qh {

// Application state belongs to the GUI thread; touching it from anywhere else is a bug.
inline void assertOnGuiThread() {
    Q_ASSERT_X(
        QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread(),
        "application state", "used off the GUI thread");
}

// Stores a new value in an observed field and says whether observers must be told: an equal
// value changes nothing and tells nobody.
template <class T>
bool assignObserved(T& field, T value) {
    assertOnGuiThread();
    if (field == value) return false;
    field = std::move(value);
    return true;
}

}  // namespace qh
