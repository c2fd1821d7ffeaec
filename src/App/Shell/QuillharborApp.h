#pragma once

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "App/Shell/RunningApplication.h"

class QMainWindow;
class QStackedWidget;

namespace qh {

class AppMenus;
class BlockedWindowClose;
class Updater;

// The application's one window and its start-up: "Loading…" while the composition root runs,
// then the main window's content, or "Failed to start" with the error's text. There is no
// retry; URLs and the shutdown reach the application state only once it is running.
class QuillharborApp : public QObject {
    Q_OBJECT
public:
    enum class State { starting, ready, failed };

    QuillharborApp(CompositionRoot root, std::shared_ptr<Updater> updater, std::function<void()> sendFeedback,
                   QObject* parent = nullptr);
    ~QuillharborApp() override;

    // Shows the window; the launch starts when its content is first shown.
    void show();
    // The URL-open handler: the text as received, forwarded while running, dropped otherwise (not queued).
    void openURL(const QString& urlText);

    State state() const;
    const QString& initError() const { return initError_; }
    RunningApplication* running() const { return running_.get(); }
    QMainWindow* window() const { return window_; }
    AppMenus* menus() const { return menus_; }
    QWidget* currentContent() const;

    static constexpr int minimumWidth = 900;
    static constexpr int minimumHeight = 560;
    // The first window's size where the screen has room for it.
    static constexpr int preferredWidth = 1100;
    static constexpr int preferredHeight = 720;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    void stateChanged(qh::QuillharborApp::State state);
    // The application is about to end: before the running application's shutdown, in any state.
    void terminating();

private:
    void launch();
    void succeed(std::shared_ptr<RunningApplication> running);
    void fail(const QString& error);
    void willTerminate();

    CompositionRoot root_;
    std::shared_ptr<Updater> updater_;
    QMainWindow* window_;
    QStackedWidget* content_;
    AppMenus* menus_;
    // The window's close button quits also while a sheet is open.
    std::unique_ptr<BlockedWindowClose> blockedClose_;
    std::shared_ptr<RunningApplication> running_;
    QString initError_;
    bool failed_ = false;
    bool launching_ = false;
    bool placed_ = false;
    // The frame the first placement counted, until the window manager tells the real one.
    std::optional<QMargins> placedFrame_;
};

// Where the first window opens on a screen whose free area (without panels) is `available`: at the
// preferred size where it fits, else as large as the area, never below `minimum` (the window's
// own, menu bar included); centred, its top left corner never outside the area. The window and its
// `frame` (title bar and borders) lie in the area together: the rectangle's corner is the frame's,
// its size the window's.
QRect initialWindowGeometry(const QRect& available, const QSize& minimum, const QMargins& frame = {});

}  // namespace qh
