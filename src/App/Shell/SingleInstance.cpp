#include "App/Shell/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "Features/Backend/AppLog.h"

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

std::optional<struct ucred> peerCredentials(qintptr socketDescriptor) {
    struct ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials;
}

// The longest answer line a running instance sends.
constexpr qint64 maximumAnswerBytes = 16;

}  // namespace

bool peerIsSameUser(qintptr socketDescriptor) {
    const auto credentials = peerCredentials(socketDescriptor);
    return credentials && credentials->uid == getuid();
}

// A hand-over sent to a running instance, waiting for its answer.
struct SingleInstance::HandOver {
    enum class Outcome { accepted, ended, timedOut };

    QLocalSocket socket;
    pid_t process = 0;
    int processEnd = -1;  // readable once the instance's process has ended

    ~HandOver() {
        if (processEnd >= 0) ::close(processEnd);
    }

    bool processEnded() const {
        if (processEnd >= 0) {
            pollfd ended{processEnd, POLLIN, 0};
            return ::poll(&ended, 1, 0) > 0;
        }
        return ::kill(process, 0) != 0 && errno == ESRCH;
    }

    // "ok" ends the wait; an instance that is ending, or does not answer within `answerTime`, is
    // waited for until its process has ended, which `waiting` is told of once.
    Outcome wait(const QDeadlineTimer& patience, int answerTime, const std::function<void()>& waiting) {
        const QDeadlineTimer answerDue(answerTime);
        QByteArray answer;
        bool told = false;
        while (!patience.hasExpired()) {
            if (socket.bytesAvailable() > 0 || socket.waitForReadyRead(50))
                answer += socket.read(maximumAnswerBytes - answer.size());
            if (answer == acceptedAnswer) return Outcome::accepted;
            if (processEnded()) return Outcome::ended;
            if (!told && (answer == endingAnswer || answerDue.hasExpired())) {
                told = true;
                waiting();
            }
            if (socket.state() != QLocalSocket::ConnectedState) QThread::msleep(50);
        }
        return Outcome::timedOut;
    }
};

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

SingleInstance::Role SingleInstance::claim(const QStringList& urls, int timeoutMilliseconds,
                                           int endingWaitMilliseconds) {
    // Every start of the user's passes over the same folders, so all of them settle on the same one.
    const auto usable = std::find_if(socketPaths_.begin(), socketPaths_.end(), [](const QString& path) {
        return folderIsTheUsersAlone(QFileInfo(path).absolutePath());
    });
    if (usable == socketPaths_.end()) return Role::failed;
    socketPath_ = *usable;
    const QDeadlineTimer patience(endingWaitMilliseconds);
    for (;;) {
        std::unique_ptr<HandOver> sent;
        {
            // Two starts at once: the lock lets one of them become the primary before the other looks.
            QLockFile lock(socketPath_ + QStringLiteral(".lock"));
            lock.setStaleLockTime(timeoutMilliseconds * 2);
            if (!lock.tryLock(timeoutMilliseconds)) return Role::failed;
            sent = handOver(urls, timeoutMilliseconds);
            if (!sent) {
                // Nobody listens: a socket file left by a process that ended is in the way.
                QLocalServer::removeServer(socketPath_);
                return listen() ? Role::primary : Role::failed;
            }
        }
        // An instance of this very process reads the hand-over once its event loop runs again.
        if (sent->process == ::getpid()) return Role::handedOver;
        const auto waiting = [pid = sent->process] {
            AppLog::backend().notice("single instance: waiting for the instance that is ending (process {})",
                                     pid);
        };
        switch (sent->wait(patience, timeoutMilliseconds, waiting)) {
            case HandOver::Outcome::accepted:
                return Role::handedOver;
            case HandOver::Outcome::ended:
                continue;  // its socket is free now, or another start's
            case HandOver::Outcome::timedOut:
                return Role::unanswered;
        }
    }
}

std::unique_ptr<SingleInstance::HandOver> SingleInstance::handOver(const QStringList& urls,
                                                                   int timeoutMilliseconds) {
    auto sent = std::make_unique<HandOver>();
    sent->socket.connectToServer(socketPath_);
    if (!sent->socket.waitForConnected(timeoutMilliseconds)) return nullptr;
    // Never give URLs (they can carry a sign-in token) to another user's listener.
    const auto peer = peerCredentials(sent->socket.socketDescriptor());
    if (!peer || peer->uid != getuid()) return nullptr;
    sent->process = peer->pid;
    sent->processEnd = static_cast<int>(::syscall(SYS_pidfd_open, peer->pid, 0));
    QByteArray message;
    for (const QString& url : urls) message += url.toUtf8() + '\n';
    message += '\n';  // the end of the hand-over
    sent->socket.write(message);
    if (!sent->socket.waitForBytesWritten(timeoutMilliseconds)) return nullptr;
    return sent;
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
    if (ending_) {
        // The later start waits for this process to end and then runs by itself.
        socket->write(endingAnswer);
        socket->disconnectFromServer();
        return;
    }
    socket->write(acceptedAnswer);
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
