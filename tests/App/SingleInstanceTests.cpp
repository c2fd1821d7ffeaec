#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>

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
    int runPeer(const QStringList& urls, const QStringList& environment = {}) {
        QProcess peer;
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        for (const QString& variable : environment)
            variables.insert(variable.section('=', 0, 0), variable.section('=', 1));
        peer.setProcessEnvironment(variables);
        peer.start(QStringLiteral(QH_SINGLE_INSTANCE_PEER), QStringList{path} + urls);
        if (!test::waitUntil([&] { return peer.state() == QProcess::NotRunning; }, 15000)) {
            peer.kill();
            peer.waitForFinished();
            return -1;
        }
        return peer.exitStatus() == QProcess::NormalExit ? peer.exitCode() : -1;
    }

    // Runs `body` in a child process; its result becomes the child's exit code. The body may only
    // make system calls: the parent has threads.
    static pid_t forkChild(const std::function<int()>& body) {
        const pid_t pid = fork();
        if (pid == 0) _exit(body());
        return pid;
    }

    // The child's exit code, or -1 when it did not end in time. The event loop runs meanwhile.
    static int waitForChild(pid_t pid) {
        int status = 0;
        if (!test::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 15000)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static constexpr uid_t otherUser = 65534;
    static bool becomeOtherUser() {
        return setgroups(0, nullptr) == 0 && setgid(otherUser) == 0 && setuid(otherUser) == 0;
    }

    static sockaddr_un addressOf(const QString& socketPath) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(socketPath);
        std::memcpy(address.sun_path, native.constData(), std::min<size_t>(native.size(), sizeof(address.sun_path) - 1));
        return address;
    }

    QTemporaryDir dir;
    QString path;
};

// A start that stays once it is the running instance (see SingleInstancePeer.cpp), driven through
// its standard input and read through its output and log.
class StayingStart {
public:
    StayingStart(const QString& socketPath, const QStringList& urls) {
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert("QH_PEER_STAYS", "1");
        process_.setProcessEnvironment(variables);
        process_.start(QStringLiteral(QH_SINGLE_INSTANCE_PEER), QStringList{socketPath} + urls);
    }
    ~StayingStart() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished();
    }

    // Whether its output holds the line, or its log the text, within the wait.
    bool says(const QString& line, int milliseconds = 15000) {
        return test::waitUntil([&] { return output().contains(line); }, milliseconds);
    }
    bool logs(const QString& text, int milliseconds = 15000) {
        return test::waitUntil([&] { return (log_ += process_.readAllStandardError()).contains(text.toUtf8()); },
                               milliseconds);
    }
    void tell(const QByteArray& line) { process_.write(line + '\n'); }
    // Ends it: its input closes. Its exit code, or -1 when it did not end within the wait.
    int end() {
        process_.closeWriteChannel();
        if (!test::waitUntil([&] { return process_.state() == QProcess::NotRunning; }, 10000)) return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

private:
    QStringList output() {
        output_ += QString::fromUtf8(process_.readAllStandardOutput());
        return output_.split('\n');
    }

    QProcess process_;
    QString output_;
    QByteArray log_;
};

TEST_F(SingleInstanceTest, TheRuntimeFolderComesFirstThenAFolderOfTheUsersOwn) {
    const QString runtime = dir.filePath("run");
    ASSERT_TRUE(QDir().mkdir(runtime));
    const QString own = dir.filePath(QStringLiteral("quillharbor-%1").arg(getuid()));
    EXPECT_EQ(SingleInstance::defaultSocketPaths(QFile::encodeName(runtime), dir.path()),
              QStringList({runtime + "/quillharbor.socket", own + "/quillharbor.socket"}));
    for (const QByteArray& missing : {QByteArray(), QFile::encodeName(dir.filePath("gone"))})
        EXPECT_EQ(SingleInstance::defaultSocketPaths(missing, dir.path()), QStringList{own + "/quillharbor.socket"});

    SingleInstance primary(SingleInstance::defaultSocketPaths({}, dir.path()));
    ASSERT_EQ(primary.claim({}), SingleInstance::Role::primary);
    struct stat info {};
    ASSERT_EQ(lstat(QFile::encodeName(own).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, getuid());
}

// A runtime folder open to others (as some sessions set up) is passed over for the next place, the
// same for every start, so that they still find each other.
TEST_F(SingleInstanceTest, AFolderNotTheUsersAloneIsPassedOverForTheNext) {
    const QString shared = dir.filePath("shared");
    ASSERT_EQ(mkdir(QFile::encodeName(shared).constData(), 0700), 0);
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 0755), 0);
    const QStringList candidates{shared + "/quillharbor.socket", dir.filePath("own/quillharbor.socket")};

    SingleInstance primary(candidates);
    ASSERT_EQ(primary.claim({}), SingleInstance::Role::primary);
    EXPECT_EQ(primary.socketPath(), candidates[1]);
    EXPECT_FALSE(QFileInfo::exists(candidates[0]));
    QSignalSpy activations(&primary, &SingleInstance::activationRequested);

    SingleInstance second(candidates);
    EXPECT_EQ(second.claim({}, 1000), SingleInstance::Role::handedOver);
    EXPECT_TRUE(test::waitUntil([&] { return activations.count() == 1; }));

    SingleInstance nowhere(QStringList{candidates[0]});
    EXPECT_EQ(nowhere.claim({}, 500), SingleInstance::Role::failed);
}

// Where no socket can be had, the data folder's lock is what keeps a second process off the store.
TEST_F(SingleInstanceTest, TheDataFolderIsLockedForOneProcessOnly) {
    const std::filesystem::path folder = QFile::encodeName(dir.path()).toStdString();
    ASSERT_TRUE(lockDataFolderForProcess(folder));
    // Another open of the lock file stands for another process: flock locks belong to the open file.
    EXPECT_FALSE(lockDataFolderForProcess(folder));
    struct stat info {};
    ASSERT_EQ(stat((folder / instanceLockFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
    // A folder where no lock file can be made refuses nothing: the start-up says what is wrong.
    EXPECT_TRUE(lockDataFolderForProcess(folder / "missing"));
}

// A folder someone else made or can enter could hold the lock or a socket of theirs.
TEST_F(SingleInstanceTest, ASocketFolderThatIsNotTheUsersAloneIsRefused) {
    struct Case {
        const char* name;
        std::function<bool(const QString& folder)> make;
        bool needsRoot;
    };
    const QString target = dir.filePath("target");
    ASSERT_EQ(mkdir(QFile::encodeName(target).constData(), 0700), 0);
    const std::vector<Case> cases = {
        {"open to others",
         [](const QString& folder) {
             const QByteArray native = QFile::encodeName(folder);
             return mkdir(native.constData(), 0700) == 0 && chmod(native.constData(), 0755) == 0;
         },
         false},
        {"open to the group",
         [](const QString& folder) {
             const QByteArray native = QFile::encodeName(folder);
             return mkdir(native.constData(), 0700) == 0 && chmod(native.constData(), 0730) == 0;
         },
         false},
        {"a link to a folder of the user's",
         [&](const QString& folder) { return symlink(QFile::encodeName(target).constData(),
                                                     QFile::encodeName(folder).constData()) == 0; },
         false},
        {"another user's",
         [](const QString& folder) {
             const QByteArray native = QFile::encodeName(folder);
             return mkdir(native.constData(), 0700) == 0 && chown(native.constData(), otherUser, otherUser) == 0;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) continue;
        const QString folder = dir.filePath(QString::fromUtf8(c.name).replace(' ', '-'));
        ASSERT_TRUE(c.make(folder));
        const QString socketPath = folder + "/quillharbor.socket";
        SingleInstance instance(socketPath);
        EXPECT_EQ(instance.claim({"quillharbor://x"}, 500), SingleInstance::Role::failed);
        EXPECT_FALSE(QFileInfo::exists(socketPath));
        EXPECT_FALSE(QFileInfo::exists(socketPath + ".lock"));
    }
}

// Tests run as root; a child process that drops to another user plays the other side.
TEST_F(SingleInstanceTest, TheListenerTakesNothingFromAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    SingleInstance primary(path);
    ASSERT_EQ(primary.claim({}), SingleInstance::Role::primary);
    // Past the folder's and the socket file's rights, which already keep other users out.
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0777), 0);
    QSignalSpy urls(&primary, &SingleInstance::urlReceived);
    QSignalSpy activations(&primary, &SingleInstance::activationRequested);

    const sockaddr_un address = addressOf(path);
    const QByteArray message = "quillharbor://auth/apple/callback?token=stolen\n\n";
    const pid_t peer = forkChild([&] {
        if (!becomeOtherUser()) return 90;
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return 91;
        // The listener may hang up before the message is out: that is a refusal too, not a SIGPIPE.
        const ssize_t sent = send(fd, message.constData(), message.size(), MSG_NOSIGNAL);
        if (sent != message.size() && errno != EPIPE && errno != ECONNRESET) return 92;
        // Until the listener hangs up.
        pollfd readable{fd, POLLIN, 0};
        char byte;
        while (poll(&readable, 1, 5000) > 0 && read(fd, &byte, 1) > 0) {
        }
        return 0;
    });
    ASSERT_GT(peer, 0);
    ASSERT_EQ(waitForChild(peer), 0);
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(urls.count(), 0);
    EXPECT_EQ(activations.count(), 0);
}

TEST_F(SingleInstanceTest, URLsAreNotHandedToAListenerOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const sockaddr_un address = addressOf(path);
    // The other user's listener sits where the running instance's belongs. Its credentials are
    // those at listen().
    const pid_t stranger = forkChild([&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return 90;
        if (!becomeOtherUser() || listen(fd, 1) != 0) return 91;
        if (write(ready[1], "r", 1) != 1) return 92;
        pollfd incoming{fd, POLLIN, 0};
        if (poll(&incoming, 1, 10000) <= 0) return 93;
        const int connection = accept(fd, nullptr, nullptr);
        if (connection < 0) return 94;
        pollfd readable{connection, POLLIN, 0};
        char buffer[256];
        ssize_t received = 0;
        for (ssize_t n = 0; poll(&readable, 1, 5000) > 0 && (n = read(connection, buffer, sizeof(buffer))) > 0;)
            received += n;
        return received == 0 ? 0 : 95;
    });
    ASSERT_GT(stranger, 0);
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the other user's listener did not start";
    close(ready[0]);

    SingleInstance second(path);
    EXPECT_EQ(second.claim({"quillharbor://auth/apple/callback?token=abc"}, 1000), SingleInstance::Role::primary);
    EXPECT_EQ(waitForChild(stranger), 0) << "the other user's listener received the hand-over";
}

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

// An instance that is quitting takes no hand-over: the later start is told so and waits for its
// process to end (here the test's own, which outlasts the start's while).
TEST_F(SingleInstanceTest, AnInstanceThatIsEndingTakesNothingAndIsWaitedFor) {
    SingleInstance primary(path);
    ASSERT_EQ(primary.claim({}), SingleInstance::Role::primary);
    QSignalSpy urls(&primary, &SingleInstance::urlReceived);
    QSignalSpy activations(&primary, &SingleInstance::activationRequested);
    primary.beginEnding();

    EXPECT_EQ(runPeer({"quillharbor://auth/apple/callback?token=abc"}, {"QH_ENDING_WAIT_MS=1000"}), 3)
        << "neither handed over nor running beside it";
    QCoreApplication::processEvents();
    EXPECT_EQ(urls.count(), 0);
    EXPECT_EQ(activations.count(), 0);
}

// A start that finds the running instance ending waits for it, and runs as soon as that one has
// ended, not when its own long while runs out; the next start then hands over to it.
TEST_F(SingleInstanceTest, AStartWaitingForAnEndingInstanceRunsOnceItHasEndedAndTakesTheNextStart) {
    // Far more than the bound below: a start that misses the end waits this long.
    static_assert(SingleInstance::defaultEndingWaitMilliseconds >= 4 * 5000);
    constexpr int runsWithin = 5000;

    StayingStart first(path, {});
    ASSERT_TRUE(first.says("primary"));
    first.tell("end");
    ASSERT_TRUE(first.says("ending"));
    StayingStart second(path, {"quillharbor://auth/apple/callback?token=second"});
    ASSERT_TRUE(second.logs("waiting for the instance that is ending"));
    EXPECT_FALSE(second.says("primary", 0)) << "runs beside the first";

    ASSERT_EQ(first.end(), 0);
    EXPECT_TRUE(second.says("primary", runsWithin)) << "still waiting once the first had ended";

    const QString url = "quillharbor://auth/apple/callback?token=third";
    EXPECT_EQ(runPeer({url}), 0) << "the third start did not hand over";
    EXPECT_TRUE(second.says("url " + url));
    EXPECT_EQ(second.end(), 0);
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

// An application whose shutdown runs the event loop meanwhile, as the real one's waits do.
class SlowToEnd : public RunningApplication {
public:
    QWidget* createContent() override { return new QWidget; }
    void openURL(const QString&) override {}
    void shutdown() override {
        if (whileEnding) whileEnding();
    }
    std::function<void()> whileEnding;
};

// A start made while the running instance shuts down is told that it is ending and waits for it
// (here the test's own process, which outlasts the start's while): handed over, its URLs would be
// lost with the process that took them.
TEST_F(SingleInstanceTest, AStartDuringTheShutdownIsNotHandedOver) {
    auto running = std::make_shared<SlowToEnd>();
    QuillharborApp scene(
        [running] {
            Promise<std::shared_ptr<RunningApplication>> done;
            done.succeed(running);
            return done.future();
        },
        std::make_shared<NoUpdater>(), nullptr);
    SingleInstance primary(path);
    ASSERT_EQ(primary.claim({}), SingleInstance::Role::primary);
    connectSingleInstance(primary, scene);
    scene.show();
    ASSERT_TRUE(test::waitUntil([&] { return scene.state() == QuillharborApp::State::ready; }));
    QSignalSpy urls(&primary, &SingleInstance::urlReceived);
    QSignalSpy activations(&primary, &SingleInstance::activationRequested);

    int later = -1;
    running->whileEnding = [&] {
        later = runPeer({"quillharbor://auth/apple/callback?token=late"}, {"QH_ENDING_WAIT_MS=1000"});
    };
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit");

    EXPECT_EQ(later, 3) << "0: handed over to an instance that is ending";
    EXPECT_EQ(urls.count(), 0);
    EXPECT_EQ(activations.count(), 0);
}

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
