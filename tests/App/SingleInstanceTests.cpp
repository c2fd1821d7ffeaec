#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "App/Shell/SingleInstance.h"
#include "AppTestSupport.h"

namespace qh {
namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::application();
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("quillharbor.socket");
    }

    // Runs the second start in its own process while this one keeps its event loop going.
    int runPeer(const QStringList& urls) {
        QProcess peer;
        peer.start(QStringLiteral(QH_SINGLE_INSTANCE_PEER), QStringList{path} + urls);
        if (!test::waitUntil([&] { return peer.state() == QProcess::NotRunning; }, 15000)) {
            peer.kill();
            peer.waitForFinished();
            return -1;
        }
        return peer.exitStatus() == QProcess::NormalExit ? peer.exitCode() : -1;
    }

    QTemporaryDir dir;
    QString path;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsURLToTheRunningOneAndExits) {
    SingleInstance primary(path);
    ASSERT_EQ(primary.claim({}), SingleInstance::Role::primary);
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
              QFile::Permissions()) << "only the user can open the socket";

    QSignalSpy urls(&primary, &SingleInstance::urlReceived);
    QSignalSpy activations(&primary, &SingleInstance::activationRequested);
    const QString url = "quillharbor://auth/apple/callback?token=abc";
    EXPECT_EQ(runPeer({url}), 0);
    ASSERT_TRUE(test::waitUntil([&] { return activations.count() == 1; }));
    ASSERT_EQ(urls.count(), 1);
    EXPECT_EQ(urls.at(0).at(0).toUrl(), QUrl(url));

    // Without a URL the running instance is only asked to come forward.
    EXPECT_EQ(runPeer({}), 0);
    ASSERT_TRUE(test::waitUntil([&] { return activations.count() == 2; }));
    EXPECT_EQ(urls.count(), 1);
}

TEST_F(SingleInstanceTest, ASocketLeftByAnEndedProcessIsTakenOver) {
    // A bound socket file with nobody listening, as a crash leaves it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), native.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
    ASSERT_TRUE(QFileInfo::exists(path));

    SingleInstance primary(path);
    EXPECT_EQ(primary.claim({}), SingleInstance::Role::primary);
    EXPECT_EQ(runPeer({"quillharbor://x"}), 0);
}

TEST_F(SingleInstanceTest, WithoutARunningInstanceTheStartBecomesIt) {
    EXPECT_EQ(runPeer({"quillharbor://x"}), 1);
}

}  // namespace
}  // namespace qh
