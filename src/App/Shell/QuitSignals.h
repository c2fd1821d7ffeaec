#pragma once

#include <QObject>

#include <vector>

class QSocketNotifier;

namespace qh {

// Turns the signals with which a session or a terminal ends a program (SIGTERM at logout, SIGINT,
// SIGHUP) into a request on the GUI thread, so that they take the application's normal quit
// path. The handler only writes the signal's number into a pipe; everything else happens when
// the event loop reads it. One per process; the previous handlers come back when it goes.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    // False when the pipe or a handler could not be set up; the signals then end the process as before.
    bool isActive() const { return notifier_ != nullptr; }

    static const std::vector<int>& handledSignals();

Q_SIGNALS:
    void quitRequested(int signalNumber);

private:
    void readPending();

    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace qh
