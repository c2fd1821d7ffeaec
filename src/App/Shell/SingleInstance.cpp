#include "App/Shell/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qh {

namespace {

// Another user who could create or enter the folder could hold the lock or the socket path, or
// put a socket of their own there, so that every start ran alone.
bool folderIsTheUsersAlone(const QString& folder) {
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) == 0) {
        // The umask can only take rights away; set them exactly.
        return ::chmod(native.constData(), 0700) == 0;
    }
    if (errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

bool peerIsSameUser(qintptr socketDescriptor) {
    struct ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

SingleInstance::SingleInstance(QStringList socketPaths, QObject* parent)
    : QObject(parent), socketPaths_(std::move(socketPaths)), socketPath_(socketPaths_.value(0)) {}

SingleInstance::SingleInstance(const QString& socketPath, QObject* parent)
    : SingleInstance(QStringList{socketPath}, parent) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

QStringList SingleInstance::defaultSocketPaths() {
    return defaultSocketPaths(qgetenv("XDG_RUNTIME_DIR"), QDir::tempPath());
}

QStringList SingleInstance::defaultSocketPaths(const QByteArray& runtimeFolder, const QString& temporaryFolder) {
    QStringList paths;
    if (!runtimeFolder.isEmpty() && QDir(QString::fromLocal8Bit(runtimeFolder)).exists())
        paths << QDir(QString::fromLocal8Bit(runtimeFolder)).filePath(QStringLiteral("quillharbor.socket"));
    paths << QDir(temporaryFolder).filePath(QStringLiteral("quillharbor-%1/quillharbor.socket").arg(getuid()));
    return paths;
}

SingleInstance::Role SingleInstance::claim(const QStringList& urls, int timeoutMilliseconds) {
    // Every start of the user's passes over the same folders, so all of them settle on the same one.
    const auto usable = std::find_if(socketPaths_.begin(), socketPaths_.end(), [](const QString& path) {
        return folderIsTheUsersAlone(QFileInfo(path).absolutePath());
    });
    if (usable == socketPaths_.end()) return Role::failed;
    socketPath_ = *usable;
    // Two starts at once: the lock lets one of them become the primary before the other looks.
    QLockFile lock(socketPath_ + QStringLiteral(".lock"));
    lock.setStaleLockTime(timeoutMilliseconds * 2);
    if (!lock.tryLock(timeoutMilliseconds)) return Role::failed;
    if (handOver(urls, timeoutMilliseconds)) return Role::handedOver;
    // Nobody answers: a socket file left by a process that ended is in the way.
    QLocalServer::removeServer(socketPath_);
    return listen() ? Role::primary : Role::failed;
}

bool SingleInstance::handOver(const QStringList& urls, int timeoutMilliseconds) {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(timeoutMilliseconds)) return false;
    // Never give URLs (they can carry a sign-in token) to another user's listener.
    if (!peerIsSameUser(socket.socketDescriptor())) return false;
    QByteArray message;
    for (const QString& url : urls) message += url.toUtf8() + '\n';
    message += '\n';  // the end of the hand-over
    socket.write(message);
    if (!socket.waitForBytesWritten(timeoutMilliseconds)) return false;
    // The primary closes once it has read everything.
    socket.waitForDisconnected(timeoutMilliseconds);
    return true;
}

bool SingleInstance::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        delete server_;
        server_ = nullptr;
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
    return true;
}

void SingleInstance::acceptConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(socket->socketDescriptor())) {
            socket->abort();
            continue;
        }
        // A peer that never finishes is dropped.
        QTimer::singleShot(10000, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        readMessage(socket);
    }
}

void SingleInstance::readMessage(QLocalSocket* socket) {
    const QByteArray buffered = socket->peek(maximumMessageBytes + 1);
    if (buffered.size() > maximumMessageBytes) {
        socket->abort();
        return;
    }
    const qsizetype end = buffered.indexOf("\n\n");
    const bool emptyMessage = buffered.startsWith('\n');
    if (end < 0 && !emptyMessage) return;  // more to come
    const QByteArray message = socket->readAll();
    socket->disconnectFromServer();
    for (const QByteArray& line : message.split('\n')) {
        if (line.isEmpty()) continue;
        const QString text = QString::fromUtf8(line);
        const QUrl url(text, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty()) Q_EMIT urlReceived(text);
    }
    Q_EMIT activationRequested();
}

bool lockDataFolderForProcess(const std::filesystem::path& folder) {
    const int fd = ::open((folder / instanceLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // held until the process ends: never closed
    const bool heldElsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return !heldElsewhere;
}

}  // namespace qh
