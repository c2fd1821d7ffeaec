/*
 * Builds the main window around a stacked content widget that starts on a loading view; the first
 * show of that content calls launch, which runs the composition root and, once its future
 * completes, switches the stack to the running application's content or to a failure notice. show
 * places the window once, using the frame it can count, and an event filter places it again once
 * the window manager reports the real frame. The running_, failed_ and launching_ flags let the
 * start-up run at most once and define state().
 */
#include "App/Shell/QuillharborApp.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "App/Shell/AppMenus.h"
#include "App/Shell/BlockedWindowClose.h"
#include "App/Shell/Updater.h"
#include "App/Widgets/EmptyStateView.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/ScreenFit.h"
#include "App/Widgets/Spinner.h"
#include "Features/Backend/AppLog.h"
#include "Features/State/Async.h"

namespace qh {

namespace {

// The window's content: it tells when it is first shown, which starts the launch.
class LaunchContent : public QStackedWidget {
public:
    explicit LaunchContent(std::function<void()> onShown) : onShown_(std::move(onShown)) {}

protected:
    // Runs on every show, including after the window was hidden; launch ignores all but the first.
    void showEvent(QShowEvent* event) override {
        QStackedWidget::showEvent(event);
        if (onShown_) onShown_();
    }

private:
    std::function<void()> onShown_;
};

// Stretches on every side centre the spinner and label in both directions; the label's text
// doubles as the accessible name.
QWidget* makeLoadingView() {
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    auto* row = new QHBoxLayout;
    auto* spinner = new Spinner(view);
    auto* label = new QLabel(QCoreApplication::translate("QuillharborApp", "Loading…"), view);
    label->setTextFormat(Qt::PlainText);
    row->addStretch(1);
    row->addWidget(spinner);
    row->addWidget(label);
    row->addStretch(1);
    column->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);
    view->setAccessibleName(label->text());
    return view;
}

}  // namespace

QuillharborApp::QuillharborApp(CompositionRoot root, std::shared_ptr<Updater> updater,
                               std::function<void()> sendFeedback, QObject* parent)
    : QObject(parent), root_(std::move(root)), updater_(std::move(updater)), window_(new QMainWindow) {
    window_->setObjectName(QStringLiteral("main"));
    window_->setWindowTitle(tr("Quillharbor"));
    // Closing only hides the window: the destructor deletes window_ itself, so deletion on close
    // would leave it dangling.
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    content_ = new LaunchContent([this] { launch(); });
    content_->setMinimumSize(minimumWidth, minimumHeight);
    content_->addWidget(makeLoadingView());
    window_->setCentralWidget(content_);
    menus_ = new AppMenus(window_, *updater_, std::move(sendFeedback));
    blockedClose_ =
        std::make_unique<BlockedWindowClose>(window_, [this] { menus_->quitAction()->trigger(); });

    // willTerminate runs on quit whatever the start-up's state.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &QuillharborApp::willTerminate);
}

// window_ has no Qt parent, so it is deleted here together with its central content.
QuillharborApp::~QuillharborApp() { delete window_; }

// Example: area at (0,32) sized 1920x1048, frame margins 1,30,1,1: 1100x720 fits in 1918x1017,
// outer 1102x751, corner (409, 32+297/2=180).
QRect initialWindowGeometry(const QRect& available, const QSize& minimum, const QMargins& frame) {
    const QSize size = QSize(QuillharborApp::preferredWidth, QuillharborApp::preferredHeight)
                           .boundedTo((available - frame).size())
                           .expandedTo(minimum);
    const QSize outer = size.grownBy(frame);
    // Centred; a window larger than the area keeps its top left corner, with the title bar, in it.
    return QRect(QPoint(available.x() + std::max(0, (available.width() - outer.width()) / 2),
                        available.y() + std::max(0, (available.height() - outer.height()) / 2)),
                 size);
}

void QuillharborApp::show() {
    // Placement happens on the first show only; later shows keep where the user left the window.
    // Without a screen the window is neither placed nor filtered.
    if (!placed_) {
        placed_ = true;
        if (const QScreen* screen = window_->screen()) {
            // Kept so the filter can compare this counted frame with the one the window manager
            // reports.
            placedFrame_ = windowFrame(window_);
            const QRect placed =
                initialWindowGeometry(screen->availableGeometry(), window_->minimumSizeHint(), *placedFrame_);
            window_->resize(placed.size());
            window_->move(placed.topLeft());  // the frame's corner, title bar included
            window_->installEventFilter(this);
        }
    }
    window_->show();
}

// The window manager tells the frame's real extent only once the window is up: the window is
// placed again with it, once.
bool QuillharborApp::eventFilter(QObject* watched, QEvent* event) {
    // Only moves and resizes count, and only while a counted frame is still pending.
    if (watched == window_ && placedFrame_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        const QRect frame = window_->frameGeometry();
        const QRect inside = window_->geometry();
        // Until the window manager decorates the window, frame and inside are equal, so the event
        // is skipped and the filter stays.
        if (window_->isVisible() && frame != inside) {
            const QMargins reported = windowFrame(window_);
            const QMargins counted = *placedFrame_;
            // Cleared and removed before moving, so the resize and move below do not re-enter, and
            // the correction happens once even when nothing changes.
            placedFrame_.reset();
            window_->removeEventFilter(this);
            const QScreen* screen = window_->screen();
            // Equal margins mean the first placement already holds; a maximized or full-screen
            // window is left as it is.
            if (screen && reported != counted && !window_->isMaximized() && !window_->isFullScreen()) {
                const QRect placed =
                    initialWindowGeometry(screen->availableGeometry(), window_->minimumSizeHint(), reported);
                window_->resize(placed.size());
                window_->move(placed.topLeft());
            }
        }
    }
    // The event is never consumed.
    return QObject::eventFilter(watched, event);
}

QuillharborApp::State QuillharborApp::state() const {
    // A running application is ready even though failed_ could not also be set.
    if (running_) return State::ready;
    return failed_ ? State::failed : State::starting;
}

QWidget* QuillharborApp::currentContent() const { return content_->currentWidget(); }

void QuillharborApp::launch() {
    // The content is shown anew after hiding; the start-up runs once per process.
    if (running_ || failed_ || launching_) return;
    // Stays set until the future's outcome arrives, so a show in between does not run the root
    // again.
    launching_ = true;
    QFuture<std::shared_ptr<RunningApplication>> future;
    // The root may throw before returning a future; that ends in fail just like a failed future.
    try {
        future = root_();
    } catch (...) {
        fail(QString::fromStdString(describeCurrentException()));
        return;
    }
    whenDone(this, future, [this](Outcome<std::shared_ptr<RunningApplication>> done) {
        if (done.failed())
            fail(shownErrorText(describe(done.error())));
        else
            succeed(std::move(done.value()));
    });
}

void QuillharborApp::succeed(std::shared_ptr<RunningApplication> running) {
    launching_ = false;
    // A future that completes with a null pointer counts as a failure, so running_ is never null
    // once set.
    if (!running) {
        fail(QStringLiteral("The start-up returned no application state."));
        return;
    }
    running_ = std::move(running);
    AppLog::backend().notice("start-up finished");
    // The caller owns the content; the stack becomes its parent, with the loading view left behind
    // it.
    QWidget* view = running_->createContent();
    content_->addWidget(view);
    content_->setCurrentWidget(view);
    Q_EMIT stateChanged(State::ready);
}

void QuillharborApp::fail(const QString& error) {
    launching_ = false;
    failed_ = true;
    initError_ = error;
    AppLog::backend().error("start-up failed: {}", error.toStdString());
    // failed_ now blocks every later launch: the notice stays until the process ends.
    auto* notice = new EmptyStateView(tr("Failed to start"), QStringLiteral("exclamationmark.triangle"), error);
    content_->addWidget(notice);
    content_->setCurrentWidget(notice);
    Q_EMIT stateChanged(State::failed);
}

void QuillharborApp::openURL(const QString& urlText) {
    // A URL that arrives while starting or after a failure is dropped.
    if (running_) running_->openURL(urlText);
}

void QuillharborApp::willTerminate() {
    // Emitted before shutdown so listeners act while the backend still runs.
    Q_EMIT terminating();
    if (running_) running_->shutdown();
}

}  // namespace qh
