#include "App/Shell/AppMenus.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "App/Shell/Updater.h"

namespace qh {

CheckForUpdatesViewModel::CheckForUpdatesViewModel(Updater& updater, QObject* parent) : QObject(parent) {
    // The updater may change its flag on its own thread: the value crosses to this one queued.
    connect(&updater, &Updater::canCheckForUpdatesChanged, this, &CheckForUpdatesViewModel::setCanCheckForUpdates,
            Qt::QueuedConnection);
    setCanCheckForUpdates(updater.canCheckForUpdates());
}

void CheckForUpdatesViewModel::setCanCheckForUpdates(bool canCheck) {
    if (canCheck == canCheckForUpdates_) return;
    canCheckForUpdates_ = canCheck;
    Q_EMIT canCheckForUpdatesChanged(canCheck);
}

AppMenus::AppMenus(QMainWindow* window, Updater& updater, std::function<void()> sendFeedback)
    : QObject(window), window_(window), viewModel_(new CheckForUpdatesViewModel(updater, this)) {
    QMenuBar* bar = window->menuBar();
    applicationMenu_ = bar->addMenu(tr("&Quillharbor"));
    checkForUpdates_ = applicationMenu_->addAction(tr("Check for Updates…"));
    checkForUpdates_->setEnabled(viewModel_->canCheckForUpdates());
    connect(viewModel_, &CheckForUpdatesViewModel::canCheckForUpdatesChanged, checkForUpdates_, &QAction::setEnabled);
    connect(checkForUpdates_, &QAction::triggered, &updater, [&updater] { updater.checkForUpdates(); });
    connect(&updater, &Updater::checkFinished, this, &AppMenus::showCheckResult, Qt::QueuedConnection);
    applicationMenu_->addSeparator();
    quit_ = applicationMenu_->addAction(tr("&Quit"));
    // Ctrl+Q whatever the platform's key scheme says (some give "Quit" no key at all).
    QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (!quitKeys.contains(QKeySequence(Qt::CTRL | Qt::Key_Q)))
        quitKeys.prepend(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setShortcuts(quitKeys);
    quit_->setShortcutContext(Qt::ApplicationShortcut);
    quit_->setMenuRole(QAction::QuitRole);
    // Windows that refuse to close (a sheet busy with its work) do not hold the quit up.
    connect(
        quit_, &QAction::triggered, qApp,
        [] {
            QApplication::closeAllWindows();
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
    // A sheet blocks the main window and with it the menu bar's shortcuts: every other window of
    // the application carries the quit as well.
    qApp->installEventFilter(this);

    helpMenu_ = bar->addMenu(tr("&Help"));
    sendFeedback_ = helpMenu_->addAction(tr("Send Feedback…"));
    connect(sendFeedback_, &QAction::triggered, this, [sendFeedback = std::move(sendFeedback)] {
        if (sendFeedback) sendFeedback();
    });
}

bool AppMenus::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        const Qt::WindowType type = widget->windowType();
        // Popups (menus, lists) would show the action as an entry of theirs.
        bool sheetOfThisWindow = false;
        if (widget->isWindow() && (type == Qt::Dialog || type == Qt::Sheet))
            for (QWidget* owner = widget->parentWidget(); owner && !sheetOfThisWindow;
                 owner = owner->parentWidget())
                sheetOfThisWindow = owner == window_;
        if (sheetOfThisWindow && !widget->actions().contains(quit_)) widget->addAction(quit_);
    }
    return QObject::eventFilter(watched, event);
}

void AppMenus::showCheckResult(const UpdateCheckResult& result) {
    auto* box = new QMessageBox(window_);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(tr("Check for Updates"));
    box->setStandardButtons(QMessageBox::Ok);
    switch (result.kind) {
        case UpdateCheckResult::Kind::upToDate:
            box->setIcon(QMessageBox::Information);
            box->setText(tr("You're up to date."));
            box->setInformativeText(tr("Quillharbor %1 is the newest version.").arg(result.currentVersion));
            break;
        case UpdateCheckResult::Kind::updateAvailable: {
            box->setIcon(QMessageBox::Information);
            box->setText(tr("Quillharbor %1 is available.").arg(result.latestVersion));
            box->setInformativeText(tr("You have version %1. Install the new version the way you installed this one.")
                                        .arg(result.currentVersion));
            if (!result.downloadPage.isEmpty()) {
                QPushButton* open = box->addButton(tr("Open Download Page"), QMessageBox::AcceptRole);
                const QUrl page(result.downloadPage);
                connect(open, &QPushButton::clicked, box, [page] { QDesktopServices::openUrl(page); });
            }
            break;
        }
        case UpdateCheckResult::Kind::failed:
            box->setIcon(QMessageBox::Warning);
            box->setText(tr("The update check failed."));
            box->setInformativeText(result.error);
            break;
        case UpdateCheckResult::Kind::notConfigured:
            box->setIcon(QMessageBox::Information);
            box->setText(tr("This build has no update feed."));
            box->setInformativeText(tr("Updates come with the package or the source you installed Quillharbor from."));
            break;
    }
    box->open();
}

}  // namespace qh
