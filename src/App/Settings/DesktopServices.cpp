#include "App/Settings/DesktopServices.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

#include <mutex>

namespace qh {
namespace {

std::mutex& slotMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<DesktopServices>& slot() {
    static std::shared_ptr<DesktopServices> services = std::make_shared<SystemDesktopServices>();
    return services;
}

QString toQString(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

DesktopServices& desktopServices() {
    std::lock_guard lock(slotMutex());
    return *slot();
}

void setDesktopServices(std::shared_ptr<DesktopServices> services) {
    std::lock_guard lock(slotMutex());
    slot() = services ? std::move(services) : std::make_shared<SystemDesktopServices>();
}

// A server's answer must not make us open a local file or another program's scheme.
bool SystemDesktopServices::openWebPage(const QUrl& url) {
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) return false;
    return QDesktopServices::openUrl(url);
}

bool SystemDesktopServices::openMailLink(const QUrl& url) {
    if (!url.isValid() || url.scheme() != "mailto") return false;
    return QDesktopServices::openUrl(url);
}

void SystemDesktopServices::revealFile(const std::filesystem::path& file) {
    const QUrl fileURL = QUrl::fromLocalFile(toQString(file));
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{fileURL.toString()} << QString();
    // Asynchronous: a file manager that D-Bus has to start first must not hold up the window.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 3000),
                                                QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder = QUrl::fromLocalFile(toQString(file.parent_path()))] {
                         watcher->deleteLater();
                         // No file manager on the bus: at least open the folder.
                         if (watcher->isError()) QDesktopServices::openUrl(folder);
                     });
}

std::optional<std::filesystem::path> SystemDesktopServices::downloadsFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty()) return std::nullopt;
    return std::filesystem::path(folder.toStdString());
}

bool SystemDesktopServices::composeMail(const MailDraft& draft) {
    const QString program = QStandardPaths::findExecutable("xdg-email");
    if (program.isEmpty()) return false;
    QStringList arguments{"--utf8", "--subject", QString::fromStdString(draft.subject), "--body",
                          QString::fromStdString(draft.body)};
    for (const auto& attachment : draft.attachments) arguments << "--attach" << toQString(attachment);
    arguments << QString::fromStdString(draft.recipient);
    return QProcess::startDetached(program, arguments);
}

void SystemDesktopServices::terminateApplication() { QCoreApplication::quit(); }

}  // namespace qh
