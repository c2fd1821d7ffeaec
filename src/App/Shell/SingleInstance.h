#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class QLocalServer;
class QLocalSocket;

namespace qh {

// One running application per user. The first start listens on a local socket that only the
// user can open, in a folder that only the user can enter; a later start hands its URLs (possibly
// none) to it and exits. Both ends check that the peer runs as the same user.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { primary, handedOver, failed };

    // `socketPath`: a file path for the socket; by default one under $XDG_RUNTIME_DIR, else in a
    // folder of the user's own in the temporary folder.
    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    static QString defaultSocketPath();
    // The same for a given runtime folder (may be empty) and temporary folder.
    static QString defaultSocketPath(const QByteArray& runtimeFolder, const QString& temporaryFolder);

    // Hands the URLs to the running instance, or becomes it when there is none. Fails when the
    // socket's folder is not the user's alone: made 0700 when missing, else a folder (not a link)
    // owned by the user that nobody else may enter.
    Role claim(const QStringList& urls, int timeoutMilliseconds = 3000);

    const QString& socketPath() const { return socketPath_; }
    // Largest hand-over a primary accepts, in bytes.
    static constexpr qint64 maximumMessageBytes = 64 * 1024;

Q_SIGNALS:
    // A later start asked for the window: with each of its URLs, as the text it sent, then once
    // more at the end.
    void urlReceived(const QString& url);
    void activationRequested();

private:
    bool handOver(const QStringList& urls, int timeoutMilliseconds);
    bool listen();
    void acceptConnection();
    void readMessage(QLocalSocket* socket);

    QString socketPath_;
    QLocalServer* server_ = nullptr;
};

// True when the process at the other end of a connected local socket runs as this user.
bool peerIsSameUser(qintptr socketDescriptor);

}  // namespace qh
