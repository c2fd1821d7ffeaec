#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <filesystem>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace qh {

// One running application per user. The first start listens on a local socket that only the
// user can open, in a folder that only the user can enter; a later start hands its URLs (possibly
// none) to it and exits once it has answered that it took them. An instance that is ending says
// so instead: the later start then waits for its process to end and becomes the running instance
// itself. Both ends check that the peer runs as the same user.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `unanswered`: an instance took the hand-over but neither answered nor ended in time.
    enum class Role { primary, handedOver, failed, unanswered };

    // `socketPaths`: where the socket may go, in order of preference; the first whose folder is
    // the user's alone is used. By default one under $XDG_RUNTIME_DIR, then one in a folder of the
    // user's own in the temporary folder.
    explicit SingleInstance(QStringList socketPaths = defaultSocketPaths(), QObject* parent = nullptr);
    explicit SingleInstance(const QString& socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;

    static QStringList defaultSocketPaths();
    // The same for a given runtime folder (may be empty) and temporary folder.
    static QStringList defaultSocketPaths(const QByteArray& runtimeFolder, const QString& temporaryFolder);

    // Hands the URLs to the running instance, or becomes it when there is none, also once one
    // that was ending has ended (waiting for that at most `endingWaitMilliseconds`). A folder is
    // the user's alone when it was made 0700 now, or is a folder (not a link) owned by the user
    // that nobody else may enter; fails when no candidate's folder is.
    Role claim(const QStringList& urls, int timeoutMilliseconds = 3000,
               int endingWaitMilliseconds = defaultEndingWaitMilliseconds);

    // From now on later starts are told that this instance is ending; it takes none of their URLs.
    void beginEnding() { ending_ = true; }

    // Well past a quit's own bound, for a start made while an instance is ending.
    static constexpr int defaultEndingWaitMilliseconds = 20000;
    // The answers of a running instance to a hand-over, one line each.
    static constexpr const char* acceptedAnswer = "ok\n";
    static constexpr const char* endingAnswer = "ending\n";

    // The socket in use once claimed, else the first candidate.
    const QString& socketPath() const { return socketPath_; }
    const QStringList& socketPaths() const { return socketPaths_; }
    // Largest hand-over a primary accepts, in bytes.
    static constexpr qint64 maximumMessageBytes = 64 * 1024;

Q_SIGNALS:
    // A later start asked for the window: with each of its URLs, as the text it sent, then once
    // more at the end.
    void urlReceived(const QString& url);
    void activationRequested();

private:
    struct HandOver;
    std::unique_ptr<HandOver> handOver(const QStringList& urls, int timeoutMilliseconds);
    bool listen();
    void acceptConnection();
    void readMessage(QLocalSocket* socket);

    QStringList socketPaths_;
    QString socketPath_;
    QLocalServer* server_ = nullptr;
    bool ending_ = false;
};

// True when the process at the other end of a connected local socket runs as this user.
bool peerIsSameUser(qintptr socketDescriptor);

// The file in the data folder whose lock the running instance holds.
inline constexpr const char* instanceLockFileName = "instance.lock";

// Locks the data folder for the rest of the process, so that one process at a time runs on the
// stores in it, whatever single-instance socket each start found or failed to find. False only
// when another process holds the lock; a folder that cannot be locked at all is no refusal.
bool lockDataFolderForProcess(const std::filesystem::path& folder);

}  // namespace qh
