#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "App/Shell/AccountAddFlows.h"
#include "App/Shell/CompositionRoot.h"
#include "App/Shell/QuitSignals.h"
#include "AppTestSupport.h"
#include "CloudFake/ConnectProxy.h"
#include "CloudFake/FakeCloudServer.h"
#include "Common/LogMark.h"
#include "Common/StallingServer.h"
#include "Common/TempDir.h"
#include "CompositionFixture.h"
#include "Engine/FaultyMailProvider.h"
#include "Engine/Gate.h"
#include "Engine/Samples.h"
#include "Features/Backend/AppMode.h"
#include "Features/State/Async.h"
#include "MailProviderIMAP/IMAPMailProvider.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"
#include "Storage/SystemKeychainStores.h"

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

// How a test starts the program: which binary, its log's name, demo or local mode, the rights of
// its runtime folder and variables of the test's own.
struct ProgramOptions {
    std::string binary = QH_APPLICATION_BINARY;
    std::string name = "program";
    bool demo = true;
    fs::perms runtimeFolder = fs::perms::owner_all;
    std::vector<std::string> environment;
    std::vector<std::string> arguments;
};

// The real program on the offscreen platform, with a home and a temporary folder under `root`,
// started with posix_spawn so that this process's own signal handling stays as it is. Programs
// started over the same root share them.
class RunningProgram {
public:
    explicit RunningProgram(const fs::path& root, ProgramOptions options = {})
        : log_(root / (options.name + ".log")) {
        const fs::path home = root / "home";
        fs::create_directories(home);
        fs::create_directories(root / "tmp");
        if (!fs::exists(root / "run")) {
            fs::create_directories(root / "run");
            fs::permissions(root / "run", options.runtimeFolder);
        }
        std::vector<std::string> variables{
            "HOME=" + home.string(),
            "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "TMPDIR=" + (root / "tmp").string(),
            "QT_QPA_PLATFORM=offscreen",
        };
        if (options.demo) variables.push_back("QUILLHARBOR_USE_FAKE=1");
        variables.insert(variables.end(), options.environment.begin(), options.environment.end());
        for (const char* name :
             {"PATH", "LANG", "LD_LIBRARY_PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = options.binary;
        std::vector<char*> argv{program.data()};
        for (auto& argument : options.arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        spawned_ = posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), envp.data()) == 0;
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

// In cloud mode the backend counts, as it goes, the sync failures it held back. The quit, by the
// keys or by a signal, lets it go while the log is still there: the count's line is whole, and a
// sanitizer build finds nothing wrong at the program's end.
TEST(QuitInCloudMode, TheCountsHeldBackAreWrittenWholeAtTheQuit) {
    test::FakeCloudServer server;
    server.start();
    std::vector<UUID> accounts;
    for (int i = 0; i < 4; ++i) {
        accounts.push_back(UUID::random());
        server.putAccount(test::ServerAccount{accounts.back(), "imap", "a" + std::to_string(i) + "@example.com", "A",
                                              "active", 300, Date{0}, Date{0}});
    }
    for (const bool byKeys : {true, false}) {
        SCOPED_TRACE(byKeys ? "Ctrl+Q" : "SIGTERM");
        // Every account's rules fail once, at the start-up's sync: three lines, and one held back.
        for (const UUID& id : accounts) server.scriptStatus("GET", "/v1/accounts/" + id.uuidString() + "/rules", 503);
        test::TempDir root("qh-quit-cloud");
        ProgramOptions options;
        options.binary = QH_CLOUD_PROGRAM;
        options.name = "cloud";
        options.demo = false;
        options.environment = {"QUILLHARBOR_SERVER_URL=" + server.baseURL(),
                               "QH_SESSION_TOKEN=" + server.issueSessionToken()};
        if (byKeys) options.environment.push_back("QH_QUIT_BY_KEYS=1");
        RunningProgram program(root.path(), options);
        ASSERT_TRUE(program.spawned());
        ASSERT_TRUE(program.waitForLog("program running", 30s)) << program.log();
        if (!byKeys) program.send(SIGTERM);

        const std::optional<int> status = program.waitForExit(10s);

        ASSERT_TRUE(status) << "still running 10 s after the quit\n" << program.log();
        const std::string log = program.log();
        EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << log;
        EXPECT_NE(log.find("shutdown: backend stopped"), std::string::npos) << "the normal quit path ran\n" << log;
        EXPECT_NE(log.find(" [ERROR] org.quillharbor.Quillharbor/backend: syncRules failed: 1 more not logged in "),
                  std::string::npos)
            << log;
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error"})
            EXPECT_EQ(log.find(report), std::string::npos) << log;
    }
}

// The cloud program against `serverURL`, signed in with `token`, quitting by Ctrl+Q once the file
// `quitFile` exists.
ProgramOptions cloudProgram(const std::string& name, const std::string& serverURL, const std::string& token,
                            const fs::path& quitFile, std::vector<std::string> environment) {
    ProgramOptions options;
    options.binary = QH_CLOUD_PROGRAM;
    options.name = name;
    options.demo = false;
    options.environment = std::move(environment);
    options.environment.push_back("QUILLHARBOR_SERVER_URL=" + serverURL);
    options.environment.push_back("QH_SESSION_TOKEN=" + token);
    options.environment.push_back("QH_QUIT_FILE=" + quitFile.string());
    return options;
}

// Quits a program made by cloudProgram() by Ctrl+Q or by SIGTERM; its wait status once it has ended.
std::optional<int> quitCloudProgram(RunningProgram& program, bool byKeys, const fs::path& quitFile) {
    if (byKeys)
        std::ofstream(quitFile) << "quit";
    else
        program.send(SIGTERM);
    return program.waitForExit(15s);
}

// Quits the program and expects it to end by its normal path well inside the quit's wait, with no
// report of a sanitizer or of work left running; gives its log.
std::string quitWithinTheWait(RunningProgram& program, bool byKeys, const fs::path& quitFile) {
    const auto quitAt = std::chrono::steady_clock::now();
    const std::optional<int> status = quitCloudProgram(program, byKeys, quitFile);
    const auto quitTook = std::chrono::steady_clock::now() - quitAt;
    std::string log = program.log();
    EXPECT_TRUE(status) << "still running 15 s after the quit\n" << log;
    EXPECT_EQ(status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << log;
    EXPECT_LT(quitTook, std::chrono::milliseconds(EnvironmentApplication::shutdownBoundMilliseconds)) << log;
    EXPECT_NE(log.find("shutdown: backend stopped\n"), std::string::npos) << log;
    for (const char* report :
         {"AddressSanitizer", "LeakSanitizer", "runtime error", "engine calls still running", "still stopping"})
        EXPECT_EQ(log.find(report), std::string::npos) << log;
    return log;
}

// A server that failed every account's rules and log and then stopped answering: a refresh waits on
// it when the quit comes. The quit ends the request at once, so the program ends well inside the
// quit's wait by its normal path, and the counts of the failures held back are written.
TEST(QuitInCloudMode, ARequestToAServerThatStoppedAnsweringEndsWithTheQuit) {
    test::FakeCloudServer server;
    server.start();
    std::vector<UUID> accounts;
    for (int i = 0; i < 5; ++i) {
        accounts.push_back(UUID::random());
        server.putAccount(test::ServerAccount{accounts.back(), "imap", "a" + std::to_string(i) + "@example.com", "A",
                                              "active", 300, Date{0}, Date{0}});
    }
    std::atomic<bool> answering{true};
    std::atomic<bool> released{false};
    server.setOverride([&](const test::CloudRequest&) -> std::optional<test::CloudReply> {
        // Held until the test ends, as a server that stopped answering holds a request.
        while (!answering && !released) std::this_thread::sleep_for(10ms);
        return std::nullopt;
    });
    const struct Release {
        std::atomic<bool>& released;
        ~Release() { released = true; }
    } release{released};
    for (const bool byKeys : {true, false}) {
        SCOPED_TRACE(byKeys ? "Ctrl+Q" : "SIGTERM");
        answering = true;
        // At the start-up's sync every account's rules and log fail: three lines of each, two held back.
        for (const UUID& id : accounts) {
            server.scriptStatus("GET", "/v1/accounts/" + id.uuidString() + "/rules", 500);
            server.scriptStatus("GET", "/v1/accounts/" + id.uuidString() + "/log", 500);
        }
        test::TempDir root("qh-quit-unanswered");
        const fs::path quitFile = root.path() / "quit";
        const fs::path refreshFile = root.path() / "refresh";
        RunningProgram program(root.path(), cloudProgram("unanswered", server.baseURL(), server.issueSessionToken(),
                                                         quitFile, {"QH_REFRESH_FILE=" + refreshFile.string()}));
        ASSERT_TRUE(program.spawned());
        ASSERT_TRUE(program.waitForLog("program running", 30s)) << program.log();
        answering = false;
        server.clearRequests();
        std::ofstream(refreshFile) << "refresh";
        ASSERT_TRUE(program.waitForLog("refresh started", 10s)) << program.log();
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (server.requests("GET", "/v1/accounts").empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(server.requests("GET", "/v1/accounts").empty()) << program.log();

        const std::string log = quitWithinTheWait(program, byKeys, quitFile);
        for (const char* count : {" [ERROR] org.quillharbor.Quillharbor/backend: syncRules failed: 2 more not logged in ",
                                  " [ERROR] org.quillharbor.Quillharbor/backend: syncLog failed: 2 more not logged in "})
            EXPECT_NE(log.find(count), std::string::npos) << count << "\n" << log;
    }
}

// The program in cloud mode pulling a long-used account's data into the local store, quit by
// Ctrl+Q or SIGTERM while the snapshot is still downloading (through a relay that passes it on
// slowly) or while it is imported. The pull stops at once: the process ends by the normal quit path
// with nothing running after it, the store keeps nothing of the pull, the mode stays, and the next
// pull brings everything.
class QuitDuringPull : public ::testing::Test {
protected:
    // A second or more of import in a debug build.
    static constexpr int entries = 10000;

    void SetUp() override {
        server.start();
        server.putAccount(test::ServerAccount{account, "imap", "ann@example.com", "Ann", "active", 300, Date{0}, Date{0}});
        for (int i = 0; i < entries; ++i)
            server.putLogEntry(AutoMoveLogEntry{UUID::random(), account,
                                                MessageID{ProviderKind::imap, "m" + std::to_string(i)},
                                                MessageSnapshot{EmailAddress::make("a@x.com"), "s", Date{60}},
                                                std::nullopt, Date{100.0 + i}, false, RuleDestination::spam()});
        token = server.issueSessionToken();
    }
    ProgramOptions pulling(const std::string& name, const std::string& serverURL,
                           std::vector<std::string> environment) const {
        environment.push_back("QH_PULL=1");
        return cloudProgram(name, serverURL, token, quitFile, std::move(environment));
    }
    // The accounts and log entries of the local store, while no program has it open.
    std::pair<size_t, size_t> stored() const {
        SwiftDataStorageClient store(
            StorageContainer::make(root.path() / "home/.local/share/Quillharbor" / storeFileName));
        const auto accounts = store.listAccounts();
        size_t logEntries = 0;
        for (const Account& stored : accounts)
            logEntries += store.listLogEntries(stored.id, std::numeric_limits<int64_t>::max()).size();
        return {accounts.size(), logEntries};
    }

    test::FakeCloudServer server;
    const UUID account = UUID::random();
    std::string token;
    test::TempDir root{"qh-quit-pull"};
    const fs::path quitFile = root.path() / "quit";
};

TEST_F(QuitDuringPull, ThePullStopsTheStoreKeepsNothingOfItAndTheNextPullBringsEverything) {
    struct Case {
        std::string what;
        bool downloading;
        bool byKeys;
    };
    for (const Case& c : std::vector<Case>{{"Ctrl+Q while downloading", true, true},
                                           {"SIGTERM while downloading", true, false},
                                           {"Ctrl+Q while importing", false, true},
                                           {"SIGTERM while importing", false, false}}) {
        SCOPED_TRACE(c.what);
        server.clearRequests();
        fs::remove(quitFile);
        // Some tens of seconds for the snapshot's megabytes.
        test::ConnectProxy relay;
        relay.setDownstreamRate(256 * 1024);
        relay.startRelay(std::stoi(server.baseURL().substr(server.baseURL().rfind(':') + 1)), INADDR_LOOPBACK);
        RunningProgram program(root.path(), pulling("pulling", c.downloading ? relay.url() : server.baseURL(), {}));
        ASSERT_TRUE(program.spawned());
        ASSERT_TRUE(program.waitForLog("pull started", 30s)) << program.log();
        if (c.downloading) {
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (server.requests("GET", "/v1/migrate/snapshot").empty() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(20ms);
            ASSERT_FALSE(server.requests("GET", "/v1/migrate/snapshot").empty()) << program.log();
            std::this_thread::sleep_for(500ms);  // well into the transfer
        } else {
            ASSERT_TRUE(program.waitForLog("snapshot received", 60s)) << program.log();
        }
        const std::optional<int> status = quitCloudProgram(program, c.byKeys, quitFile);

        ASSERT_TRUE(status) << "still running 15 s after the quit\n" << program.log();
        const std::string log = program.log();
        EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << log;
        // Stopped at once, not waited for until the quit's bound ran out.
        EXPECT_NE(log.find("shutdown: backend stopped\n"), std::string::npos) << log;
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error", "engine calls still running"})
            EXPECT_EQ(log.find(report), std::string::npos) << log;
        // Nothing of the pull: an import begun is undone whole.
        EXPECT_EQ(stored(), (std::pair<size_t, size_t>{0, 0}));
        const std::string settings = fileText(root.path() / "home/.config/Quillharbor/Quillharbor.ini");
        EXPECT_NE(settings.find(std::string(AppMode::defaultsKey) + "=cloud"), std::string::npos) << settings;
    }
    // Every quit left the store as it was before the pull: the next one brings everything.
    fs::remove(quitFile);
    RunningProgram next(root.path(), pulling("next", server.baseURL(), {"QH_QUIT_AFTER_PULL=1"}));
    ASSERT_TRUE(next.spawned());
    const std::optional<int> nextStatus = next.waitForExit(120s);
    ASSERT_TRUE(nextStatus) << next.log();
    EXPECT_EQ(WIFEXITED(*nextStatus) ? WEXITSTATUS(*nextStatus) : -1, 0) << next.log();
    EXPECT_NE(next.log().find("pull ended: complete"), std::string::npos) << next.log();
    EXPECT_EQ(stored(), (std::pair<size_t, size_t>{1, entries}));
}

// "Migrate to Cloud" of an account with a long log, the quit coming 2 s into it: reading the log
// for the snapshot heeds the quit between batches, so the program ends by its normal path inside
// the quit's wait, nothing went to the server, and the store keeps the whole log.
TEST(QuitDuringMigration, ReadingALongLogForTheSnapshotEndsAtTheQuit) {
    constexpr int entries = 250000;
    test::FakeCloudServer server;
    server.start();
    test::TempDir root("qh-quit-migrate");
    const fs::path storeFile = root.path() / "home/.local/share/Quillharbor" / storeFileName;
    const Account account = test::makeAccount("ann@example.com");
    const UUID rule = UUID::random();
    // The accounts, and the log entries counted by the store (reading them takes seconds).
    const auto stored = [&] {
        SwiftDataStorageClient store(StorageContainer::make(storeFile));
        return std::pair<size_t, int64_t>{store.listAccounts().size(),
                                          store.ruleHitCounts(account.id, std::numeric_limits<int64_t>::max())[rule]};
    };
    {
        fs::create_directories(storeFile.parent_path());
        SwiftDataStorageClient store(StorageContainer::make(storeFile));
        store.atomically([&] {
            store.insertAccount(account);
            for (int i = 0; i < entries; ++i)
                store.insertLogEntry(AutoMoveLogEntry{UUID::random(), account.id,
                                                      MessageID{ProviderKind::imap, "m" + std::to_string(i)},
                                                      MessageSnapshot{EmailAddress::make("a@x.com"), "s", Date{60}},
                                                      rule, Date{100.0 + i}, false, RuleDestination::spam()});
        });
    }
    for (const bool byKeys : {true, false}) {
        SCOPED_TRACE(byKeys ? "Ctrl+Q" : "SIGTERM");
        const fs::path quitFile = root.path() / "quit";
        fs::remove(quitFile);
        RunningProgram program(root.path(), cloudProgram("migrating", server.baseURL(), server.issueSessionToken(),
                                                         quitFile, {"QH_LOCAL=1", "QH_PULL=1"}));
        ASSERT_TRUE(program.spawned());
        ASSERT_TRUE(program.waitForLog("pull started", 60s)) << program.log();
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(server.requests("POST", "/v1/migrate/upload").empty()) << "the export ended before the quit";

        quitWithinTheWait(program, byKeys, quitFile);
        EXPECT_TRUE(server.requests("POST", "/v1/migrate/upload").empty());
        EXPECT_EQ(stored(), (std::pair<size_t, int64_t>{1, entries}));
    }
}

// An engine call that never heeds the quit, still running once the quit has waited its while: the
// process ends without the exit handlers, which would destroy what the call reads under it.
TEST(QuitWithACallThatNeverEnds, TheProcessEndsWithoutItsExitHandlers) {
    test::FakeCloudServer server;
    server.start();
    for (const bool byKeys : {true, false}) {
        SCOPED_TRACE(byKeys ? "Ctrl+Q" : "SIGTERM");
        test::TempDir root("qh-quit-stuck");
        const fs::path quitFile = root.path() / "quit";
        RunningProgram program(root.path(), cloudProgram("stuck", server.baseURL(), server.issueSessionToken(),
                                                         quitFile, {"QH_UNSTOPPABLE_CALL=1"}));
        ASSERT_TRUE(program.spawned());
        ASSERT_TRUE(program.waitForLog("unstoppable call running", 30s)) << program.log();

        const std::optional<int> status = quitCloudProgram(program, byKeys, quitFile);

        ASSERT_TRUE(status) << "still running 15 s after the quit\n" << program.log();
        const std::string log = program.log();
        EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << log;
        EXPECT_NE(log.find("quit: 1 engine calls still running; the process ends without its exit handlers"),
                  std::string::npos)
            << log;
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error"})
            EXPECT_EQ(log.find(report), std::string::npos) << log;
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

// A poll waiting on a server that never answers gets the quit's while like any engine call; then
// its connection is closed under it, so that the quit does not wait for the server's timeout.
TEST(QuitOnSignal, APollStuckOnAServerIsCutOnceTheQuitsWhileHasPassed) {
    test::application();
    test::StallingServer server;
    auto storage = std::make_shared<InMemoryStorageClient>();
    const Account account = test::makeAccount("ann@example.com");
    storage->insertAccount(account);
    IMAPConnectionOptions options;
    options.security = IMAPSecurity::tls;
    options.stop = engineStopSource().get_token();  // as the composition root gives every IMAP provider
    auto client = std::make_shared<PostlynIMAPClient>("127.0.0.1", server.port(), options);
    auto provider = std::make_shared<IMAPMailProvider>(
        account, IMAPCredentials{"127.0.0.1", server.port(), "ann", "s3cret"}, client, providerPageSize);
    auto backend = std::make_shared<LocalBackend>(storage, LocalBackend::ProviderMap{{account.id, provider}}, nullptr,
                                                  nullptr, 3600);
    auto env = std::make_shared<AppEnvironment>(backend);
    auto app = std::make_unique<EnvironmentApplication>(env);
    ASSERT_TRUE(test::waitUntil([f = env->reload()] { return f.isFinished(); }));
    QFuture<void> polling = env->refreshNow(account.id);
    ASSERT_TRUE(test::waitUntil([&] { return server.accepted() > 0; }, 10000));

    const auto start = std::chrono::steady_clock::now();
    app->shutdown();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(blockingCallsInFlight(), 0) << "the poll still waits for the server";
    EXPECT_LT(elapsed, std::chrono::milliseconds(EnvironmentApplication::shutdownBoundMilliseconds +
                                                 EnvironmentApplication::abortBoundMilliseconds + 1000));
}

// The same through the composition root: every IMAP provider of the local stack gets the quit's
// stop, so that a poll stuck on a server is cut as above.
class QuitOfTheLocalStack : public test::CompositionFixture {};

TEST_F(QuitOfTheLocalStack, APollStuckOnAServerIsCutOnceTheQuitsWhileHasPassed) {
    test::application();
    test::StallingServer server;
    settings.imapOptions.security = IMAPSecurity::tls;
    {
        SwiftDataStorageClient store(StorageContainer::make(settings.resolvedDataFolder() / storeFileName));
        const Account account = test::makeAccount("ann@example.com");
        store.insertAccount(account);
        SystemKeychainIMAPCredentialStore(applicationIdentifier, secrets)
            .save(IMAPCredentialBundle{"127.0.0.1", server.port(), "ann", "s3cret"}, account.id);
    }
    QFuture<std::shared_ptr<AppEnvironment>> made = makeAppEnvironment(settings);
    ASSERT_TRUE(test::waitUntil([&] { return made.isFinished(); }, 30000));
    auto app = std::make_unique<EnvironmentApplication>(made.result());
    // The first poll starts with the environment and waits for the server's greeting.
    ASSERT_TRUE(test::waitUntil([&] { return server.accepted() > 0; }, 10000));

    const test::LogMark mark;
    app->shutdown();

    // The quit waited for the poll, then closed its connection.
    EXPECT_EQ(
        mark.linesSince("backend"),
        std::vector<std::string>{"shutdown: backend stopped after closing its connections at " +
                                 std::to_string(EnvironmentApplication::shutdownBoundMilliseconds) + " ms"});
    EXPECT_EQ(blockingCallsInFlight(), 0) << "the poll still waits for the server";
    test::resetCompositionSlots();
}

// A runtime folder that others may enter cannot hold the socket; the starts then meet in a folder
// of the user's own in the temporary folder, and where none can be had, the data folder's lock
// stops the second start, which says why. Either way the store is never open twice.
TEST(OneInstancePerStore, ASecondStartHandsOverOrSaysWhyItStops) {
    struct Case {
        std::string label;
        bool privateTemporaryFolder;
        bool handsOver;
    };
    for (const Case& c : std::vector<Case>{
             {"the temporary folder has room for a private socket folder", true, true},
             {"nowhere is private", false, false},
         }) {
        SCOPED_TRACE(c.label);
        test::TempDir root("qh-one-instance");
        if (!c.privateTemporaryFolder) {
            const fs::path taken = root.path() / "tmp" / ("quillharbor-" + std::to_string(::getuid()));
            fs::create_directories(taken);
            fs::permissions(taken, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        }
        ProgramOptions shared;
        shared.runtimeFolder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
        RunningProgram first(root.path(), shared);
        ASSERT_TRUE(first.spawned());
        ASSERT_TRUE(first.waitForLog("start-up finished", 30s)) << first.log();

        ProgramOptions secondOptions = shared;
        secondOptions.name = "second";
        RunningProgram second(root.path(), secondOptions);
        ASSERT_TRUE(second.spawned());
        if (c.handsOver) {
            const std::optional<int> status = second.waitForExit(15s);
            ASSERT_TRUE(status) << "the second start runs beside the first\n" << second.log();
            EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << second.log();
        } else {
            EXPECT_TRUE(second.waitForLog("already running", 15s)) << second.log();
        }
        EXPECT_EQ(second.log().find("start-up"), std::string::npos) << second.log();
        EXPECT_FALSE(first.waitForExit(0ms)) << "the first start keeps running";
    }
}

// The program in local mode adding an IMAP account against a server that accepts the connection
// and never answers, as a stalled server or a lost network does.
class QuitDuringAdd : public ::testing::Test {
protected:
    ProgramOptions adding(std::vector<std::string> environment = {}) {
        environment.push_back("QH_ADD_IMAP_PORT=" + std::to_string(server.port()));
        ProgramOptions options = local("adding");
        options.binary = QH_ADDING_PROGRAM;
        options.environment = environment;
        return options;
    }
    static ProgramOptions local(const std::string& name) {
        ProgramOptions options;
        options.name = name;
        options.demo = false;
        return options;
    }
    // Until the add is waiting for the server's first answer.
    void waitForTheAdd(const RunningProgram& program) {
        ASSERT_TRUE(program.spawned());
        ASSERT_TRUE(program.waitForLog("account add started", 30s)) << program.log();
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (server.accepted() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        ASSERT_GT(server.accepted(), 0) << "the add never connected\n" << program.log();
    }

    test::StallingServer server;
    test::TempDir root{"qh-quit-add"};
};

TEST_F(QuitDuringAdd, TheProcessEndsWithinFiveSecondsAndKeepsNoAccountNorSecret) {
    RunningProgram program(root.path(), adding());
    waitForTheAdd(program);

    const auto signalled = std::chrono::steady_clock::now();
    program.send(SIGTERM);
    const std::optional<int> status = program.waitForExit(5s);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);

    ASSERT_TRUE(status) << "still running 5 s after the signal\n" << program.log();
    RecordProperty("exit_ms", static_cast<int>(elapsed.count()));
    EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << program.log();
    // The add was cut short, not waited for until the quit's bound ran out.
    EXPECT_NE(program.log().find("shutdown: backend stopped\n"), std::string::npos) << program.log();
    EXPECT_NE(program.log().find("secrets left: 0"), std::string::npos) << program.log();
    SwiftDataStorageClient store(
        StorageContainer::make(root.path() / "home/.local/share/Quillharbor" / storeFileName));
    EXPECT_TRUE(store.listAccounts().empty());
}

// A start while the first process is still ending, be it slow for whatever reason, waits for it
// to end and then starts by itself, handling the URL it was given: the user's start is not lost,
// and the store is never open in two processes at once.
TEST_F(QuitDuringAdd, ASecondStartWhileTheFirstIsEndingWaitsForItThenStarts) {
    const fs::path hold = root.path() / "hold";
    RunningProgram first(root.path(), adding({"QH_HOLD_FILE=" + hold.string()}));
    waitForTheAdd(first);
    first.send(SIGTERM);
    ASSERT_TRUE(first.waitForLog("program ended", 10s)) << first.log();

    ProgramOptions secondOptions = local("second");
    secondOptions.arguments = {"quillharbor://auth/apple/callback?token=t&state=s"};
    RunningProgram second(root.path(), secondOptions);
    ASSERT_TRUE(second.spawned());
    // It found the first, which takes nothing any more, and waits; nothing of its own runs yet.
    ASSERT_TRUE(second.waitForLog("waiting for the instance that is ending", 15s)) << second.log();
    EXPECT_FALSE(second.waitForExit(0ms)) << second.log();
    EXPECT_EQ(second.log().find("start-up"), std::string::npos) << "started beside the first\n"
                                                                << second.log();

    std::ofstream(hold) << "done";
    ASSERT_TRUE(first.waitForExit(10s));
    ASSERT_TRUE(second.waitForLog("start-up finished", 30s)) << second.log();
    // The URL reached the sign-in callback handler, which has no sign-in of this process to end.
    EXPECT_TRUE(
        second.waitForLog("ignoring unexpected URL scheme open: quillharbor://auth/apple/callback", 10s))
        << second.log();
    second.send(SIGTERM);
    const std::optional<int> status = second.waitForExit(10s);
    ASSERT_TRUE(status) << second.log();
    EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << second.log();
}

// The quit can come just as an add's credential check has its last answer, before the
// credentials are saved: they are not, and the add fails, so that no account is stored either.
TEST(AddCutByAQuit, CredentialsAreSavedOnlyWhenNoQuitCame) {
    struct Case {
        std::string what;
        bool quitAsTheCheckEnds;
    };
    for (const Case& c : std::vector<Case>{{"a quit as the check ends", true}, {"no quit", false}}) {
        SCOPED_TRACE(c.what);
        const Account account = test::makeAccount("ann@example.com");
        test::FaultyMailProvider provider(account);
        std::stop_source quit;
        if (c.quitAsTheCheckEnds) provider.plan().hook("listInbox", [&] { quit.request_stop(); });
        int cancels = 0;
        InMemoryIMAPCredentialStore store;
        const IMAPCredentialBundle bundle{"imap.example.com", 993, "ann", "s3cret"};

        bool failed = false;
        try {
            checkAndSaveIMAPCredentials(provider, [&] { ++cancels; }, bundle, account.id, store, quit.get_token());
        } catch (const std::exception&) {
            failed = true;
        }

        EXPECT_EQ(failed, c.quitAsTheCheckEnds);
        EXPECT_EQ(store.load(account.id).has_value(), !c.quitAsTheCheckEnds);
        EXPECT_EQ(cancels, c.quitAsTheCheckEnds ? 1 : 0) << "the check is cut short at the stop";
    }
}

// A private X server for the processes a test starts; the display's name, such as ":5", once it
// is up.
class PrivateXServer {
  public:
    PrivateXServer() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        // The server writes the display number it took to this descriptor.
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, ready[1], 3);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string program = "Xvfb";
        std::vector<std::string> arguments{program, "-displayfd", "3", "-nolisten",
                                           "tcp",   "-screen",    "0", "1280x800x24"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        spawned_ = posix_spawnp(&pid_, program.c_str(), &files, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&files);
        ::close(ready[1]);
        std::string number;
        char c = 0;
        pollfd readable{ready[0], POLLIN, 0};
        while (spawned_ && ::poll(&readable, 1, 10000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(ready[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~PrivateXServer() {
        if (!spawned_) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = 0;
    bool spawned_ = false;
    std::string display_;
};

// Waits for the child process; one still running once `limit` has passed is killed. Returns its
// wait status.
int waitOrKill(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status;
}

// Closing the window quits, also while a sheet blocks it, which the toolkit alone would not let
// through; closing the sheet itself closes only the sheet. On a private X server, each case in a
// process of its own (see BlockedCloseChild.cpp).
TEST(QuitOnClose, TheWindowsCloseButtonQuitsWithOrWithoutASheetTheSheetsClosesTheSheet) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty()) << "no X server (Xvfb) could be started";
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
        const std::string text = *variable;
        if (text.rfind("DISPLAY=", 0) != 0 && text.rfind("QT_QPA_PLATFORM=", 0) != 0)
            variables.push_back(text);
    }
    variables.push_back("DISPLAY=" + server.display());
    variables.push_back("QT_QPA_PLATFORM=xcb");
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    struct Case {
        std::string mode;
        std::string what;
        std::string failure;
    };
    for (const Case& c : std::vector<Case>{
             {"", "the window's close button, without a sheet", "the close did not quit"},
             {"sheet", "the window's close button, with a sheet open", "the close did not quit"},
             {"close-sheet", "the sheet's own close button", "the application quit, or the sheet stayed open"},
         }) {
        SCOPED_TRACE(c.what);
        std::string program = QH_BLOCKED_CLOSE_CHILD;
        std::string argument = c.mode;
        char* argv[] = {program.data(), c.mode.empty() ? nullptr : argument.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        const int status = waitOrKill(pid, 30s);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: " << c.failure << "; 2: the window could not be shown";
    }
}

// QuitSignals changes how the whole process takes signals, so each of these checks runs in a child
// process of its own (see QuitSignalsChild.cpp for what each one does).
TEST(QuitSignalsTest, HandlerAndRestoreChecksHoldInAProcessOfTheirOwn) {
    struct Case {
        std::string check;
        std::string what;
    };
    for (const Case& c : std::vector<Case>{
             {"restore", "destroying it puts back the handlers that were there before, of every kind"},
             {"full-pipe", "a full pipe changes no errno and still leaves the request"},
         }) {
        SCOPED_TRACE(c.what);
        std::string program = QH_QUIT_SIGNALS_CHILD;
        std::string check = c.check;
        char* argv[] = {program.data(), check.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        const int status = waitOrKill(pid, 30s);
        EXPECT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                                               : std::string("?"));
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    }
}

// Only the GUI thread takes a quit signal: one taken by a worker would cut short whatever network
// wait it was in. Threads that workers start (scanner tasks, the event stream) inherit the mask.
TEST(QuitSignalsTest, WorkersAndTheThreadsTheyStartBlockTheQuitSignals) {
    test::application();
    auto blocked = [] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return std::all_of(QuitSignals::handledSignals().begin(), QuitSignals::handledSignals().end(),
                           [&](int number) { return sigismember(&mask, number) == 1; });
    };
    QFuture<std::pair<bool, bool>> seen = runBlocking([blocked] {
        bool inChild = false;
        std::thread([&] { inChild = blocked(); }).join();
        return std::pair{blocked(), inChild};
    });
    ASSERT_TRUE(test::waitUntil([&] { return seen.isFinished(); }));
    EXPECT_TRUE(seen.result().first) << "in the worker";
    EXPECT_TRUE(seen.result().second) << "in a thread the worker started";
}

}  // namespace
}  // namespace qh
