#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "App/Settings/AppleSignInDeepLinkHandler.h"
#include "App/Shell/ApplicationMain.h"
#include "App/Shell/CompositionRoot.h"
#include "App/Shell/QuillharborApp.h"
#include "App/Shell/SingleInstance.h"
#include "App/Shell/Updater.h"
#include "AppTestSupport.h"
#include "Features/State/Async.h"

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
    EXPECT_EQ(urls.at(0).at(0).toString(), url) << "the text as sent";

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

class NoUpdater : public Updater {
public:
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
};

// The sign-in callback compares scheme and host in the case they were written in; on the way from
// a later start to the handler nothing may lower them (a parsed URL would).
TEST_F(SingleInstanceTest, CallbackURLsReachTheHandlerAsTheyWereSent) {
    auto env = std::make_shared<AppEnvironment>(std::make_shared<LocalBackend>(
        std::make_shared<InMemoryStorageClient>(), LocalBackend::ProviderMap{}, nullptr, nullptr, 3600));
    QuillharborApp scene(
        [env] {
            Promise<std::shared_ptr<RunningApplication>> done;
            done.succeed(std::make_shared<EnvironmentApplication>(env));
            return done.future();
        },
        std::make_shared<NoUpdater>(), nullptr);
    SingleInstance primary(path);
    ASSERT_EQ(primary.claim({}), SingleInstance::Role::primary);
    connectSingleInstance(primary, scene);
    QSignalSpy activations(&primary, &SingleInstance::activationRequested);
    scene.show();
    ASSERT_TRUE(test::waitUntil([&] { return scene.state() == QuillharborApp::State::ready; }));

    const std::vector<std::pair<QString, bool>> cases{
        {"QUILLHARBOR://AUTH/apple/callback?token=t&state=s", false},
        {"quillharbor://AUTH/apple/callback?token=t&state=s", false},
        {"Quillharbor://auth/apple/callback?token=t&state=s", false},
        {"quillharbor://auth/apple/callback?token=t&state=s", true},
    };
    for (const auto& [url, accepted] : cases) {
        pendingAppleSignIn().begin("s");
        const int before = activations.count();
        ASSERT_EQ(runPeer({url}), 0) << url.toStdString();
        ASSERT_TRUE(test::waitUntil([&] { return activations.count() == before + 1; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(!pendingAppleSignIn().isPending(), accepted) << url.toStdString();
    }
    pendingAppleSignIn() = PendingAppleSignIn();
}

}  // namespace
}  // namespace qh
