#pragma once

#include <QFuture>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace qh {

// What a successful start-up hands to the window: the application state of the chosen mode.
class RunningApplication {
public:
    virtual ~RunningApplication() = default;
    // The main window's content over this state; the caller owns it.
    virtual QWidget* createContent() = 0;
    // A URL the desktop opened with the application, as the text it was handed over in: parsing
    // lowers the case of scheme and host, which the sign-in callback compares exactly.
    virtual void openURL(const QString& urlText) = 0;
    // Stops the backend and the event task and joins their workers within a bound.
    virtual void shutdown() = 0;
};

// Builds the application state; the future's continuation runs on the GUI thread. A failure is
// the exception stored in the future.
using CompositionRoot = std::function<QFuture<std::shared_ptr<RunningApplication>>()>;

}  // namespace qh
