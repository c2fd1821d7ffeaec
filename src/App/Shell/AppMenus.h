#pragma once

#include <QObject>

#include <functional>

class QAction;
class QMainWindow;
class QMenu;

namespace qh {

class Updater;
struct UpdateCheckResult;

// Mirrors the updater's "a check can start now" flag on the GUI thread.
class CheckForUpdatesViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    explicit CheckForUpdatesViewModel(Updater& updater, QObject* parent = nullptr);
    bool canCheckForUpdates() const { return canCheckForUpdates_; }

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    void setCanCheckForUpdates(bool canCheck);
    bool canCheckForUpdates_ = false;
};

// The window's menus: the standard ones plus "Check for Updates…" in the application menu and
// "Send Feedback…" in the Help menu. They work whatever state the start-up is in. "Quit" (Ctrl+Q)
// belongs to the application: its shortcut works from every window, sheets included.
class AppMenus : public QObject {
    Q_OBJECT
public:
    AppMenus(QMainWindow* window, Updater& updater, std::function<void()> sendFeedback);

    QMenu* applicationMenu() const { return applicationMenu_; }
    QMenu* helpMenu() const { return helpMenu_; }
    QAction* checkForUpdatesAction() const { return checkForUpdates_; }
    QAction* sendFeedbackAction() const { return sendFeedback_; }
    QAction* quitAction() const { return quit_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void showCheckResult(const UpdateCheckResult& result);

    QMainWindow* window_;
    CheckForUpdatesViewModel* viewModel_;
    QMenu* applicationMenu_;
    QMenu* helpMenu_;
    QAction* checkForUpdates_;
    QAction* sendFeedback_;
    QAction* quit_;
};

}  // namespace qh
