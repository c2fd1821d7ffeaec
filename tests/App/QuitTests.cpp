#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "App/Shell/CompositionRoot.h"
#include "AppTestSupport.h"
#include "Common/TempDir.h"
#include "Engine/FaultyMailProvider.h"
#include "Engine/Gate.h"
#include "Engine/Samples.h"
#include "Features/State/Async.h"

extern char** environ;

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The real program in demo mode on the offscreen platform, with a home of its own, started with
// posix_spawn so that this process's own signal handling stays as it is.
class RunningProgram {
public:
    explicit RunningProgram(const fs::path& root) : log_(root / "stderr.log") {
        const fs::path home = root / "home";
        fs::create_directories(home);
        fs::create_directories(root / "run");
        ::chmod((root / "run").c_str(), 0700);
        std::vector<std::string> variables{
            "HOME=" + home.string(),
            "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "QT_QPA_PLATFORM=offscreen",
            "QUILLHARBOR_USE_FAKE=1",
        };
        for (const char* name : {"PATH", "LANG", "LD_LIBRARY_PATH", "ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = QH_APPLICATION_BINARY;
        char* argv[] = {program.data(), nullptr};
        spawned_ = posix_spawn(&pid_, program.c_str(), &files, nullptr, argv, envp.data()) == 0;
        posix_spawn_file_actions_destroy(&files);
    }
    ~RunningProgram() {
        if (spawned_ && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool spawned() const { return spawned_; }
    std::string log() const { return fileText(log_); }
    bool waitForLog(const std::string& line, std::chrono::milliseconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (log().find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void send(int number) const { ::kill(pid_, number); }
    // The raw wait status once the program has ended within the timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    fs::path log_;
    pid_t pid_ = 0;
    bool spawned_ = false;
    bool exited_ = false;
};

// A logout sends SIGTERM, Ctrl+C in a terminal SIGINT, a closed terminal SIGHUP: each ends the
// program the way "Quit" does, with status 0.
TEST(QuitOnSignal, TheProgramQuitsCleanlyWithinFiveSeconds) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        test::TempDir root("qh-quit");
        RunningProgram program(root.path());
        ASSERT_TRUE(program.spawned());
        ASSERT_TRUE(program.waitForLog("start-up finished", 30s)) << program.log();

        program.send(number);
        const std::optional<int> status = program.waitForExit(5s);

        ASSERT_TRUE(status) << "still running 5 s after the signal\n" << program.log();
        EXPECT_TRUE(WIFEXITED(*status)) << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status))
                                                                 : std::string("?"));
        EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << program.log();
        const std::string log = program.log();
        EXPECT_NE(log.find("quit requested by signal " + std::to_string(number)), std::string::npos) << log;
        EXPECT_NE(log.find("shutdown: backend stopped"), std::string::npos) << "the normal quit path ran\n" << log;
    }
}

// The quit path the signals take waits, within its bound, for engine calls still running: a move the
// server is carrying out when it runs is still logged before the program ends.
TEST(QuitOnSignal, AMoveInFlightIsLogged) {
    test::application();
    auto storage = std::make_shared<InMemoryStorageClient>();
    const Account account = test::makeAccount("ann@example.com");
    storage->insertAccount(account);
    storage->insertRule(test::makeRule(account.id, RuleClause::from(AddressMatch::domain("spam.example")),
                                       RuleDestination::spam()));
    auto provider = std::make_shared<test::FaultyMailProvider>(account);
    test::Gate moving, serverDone;
    provider->plan().hook("moveToSpam", [&] {
        moving.open();
        serverDone.wait();
    });
    auto backend = std::make_shared<LocalBackend>(storage, LocalBackend::ProviderMap{{account.id, provider}}, nullptr,
                                                  nullptr, 3600);
    auto env = std::make_shared<AppEnvironment>(backend);
    auto app = std::make_unique<EnvironmentApplication>(env);
    ASSERT_TRUE(test::waitUntil([f = env->reload()] { return f.isFinished(); }));
    backend->refreshNow(account.id);  // the baseline
    provider->inner().deliver({test::makeMessage(account.id, "m1", "offers@spam.example")});
    QFuture<void> polling = env->refreshNow(account.id);
    ASSERT_TRUE(moving.wait());

    std::jthread server([&] {
        std::this_thread::sleep_for(300ms);
        serverDone.open();
    });
    app->shutdown();

    const auto logged = storage->listLogEntries(account.id, 10);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged.front().messageID.value, "m1");
    EXPECT_EQ(provider->inner().spamSnapshot(), std::vector<std::string>{"m1"});
}

}  // namespace
}  // namespace qh
