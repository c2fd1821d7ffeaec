#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <filesystem>
#include <map>

#include "App/Shell/CompositionRoot.h"
#include "AppTestSupport.h"
#include "CloudFake/FakeCloudServer.h"
#include "CompositionFixture.h"
#include "Features/Cloud/EventStreamClient.h"
#include "Features/State/Async.h"
#include "Features/State/FakeFixture.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class CompositionRootTest : public test::CompositionFixture {
protected:
    void SetUp() override {
        test::application();
        settings.pollInterval = 3600;
        test::resetCompositionSlots();
        cloudServer.start();
    }
    void useCloudServer() { environment["QUILLHARBOR_SERVER_URL"] = cloudServer.baseURL(); }
    void TearDown() override {
        for (auto& env : started) {
            EXPECT_TRUE(test::waitUntil([f = env->shutdown()] { return f.isFinished(); }));
        }
        started.clear();
        test::resetCompositionSlots();
        cloudServer.stop();
    }

    // Runs the start-up to its end: the environment, or the failure's text.
    std::pair<std::shared_ptr<AppEnvironment>, QString> start() {
        QFuture<std::shared_ptr<AppEnvironment>> future = makeAppEnvironment(settings);
        EXPECT_TRUE(test::waitUntil([&] { return future.isFinished(); }, 15000));
        std::shared_ptr<AppEnvironment> env;
        QString error;
        Outcome<std::shared_ptr<AppEnvironment>> made = outcomeOf(future);
        if (made.failed())
            error = QString::fromStdString(describe(made.error()));
        else
            env = made.value();
        if (env) started.push_back(env);
        return {env, error};
    }

    std::vector<std::shared_ptr<AppEnvironment>> started;
    test::FakeCloudServer cloudServer;
};

TEST_F(CompositionRootTest, FakeModeSeedsItsOwnStoreOnceAndLeavesTheRealOneAlone) {
    environment["QUILLHARBOR_USE_FAKE"] = "1";
    for (int run = 0; run < 2; ++run) {
        auto [env, error] = start();
        ASSERT_TRUE(env) << error.toStdString();
        ASSERT_EQ(env->accounts().size(), 1u) << "run " << run;
        EXPECT_EQ(env->accounts()[0].id.uuidString(), FakeFixture::demoAccountID);
        EXPECT_EQ(env->providers().size(), 1u) << "a demo mailbox for the stored account";
        EXPECT_FALSE(sharedLocalBackend) << "fake mode fills no slot";
        EXPECT_FALSE(gmailAddAccountFlow);
        EXPECT_FALSE(imapAddAccountFlow);
        EXPECT_FALSE(gmailReconnectFlow) << "a reconnect does nothing";
        EXPECT_FALSE(settingsContextFromSlots().discardCredentials) << "the demo keeps no secrets";
        EXPECT_TRUE(test::waitUntil([f = env->shutdown()] { return f.isFinished(); }));
        started.clear();
    }
    EXPECT_FALSE(fs::exists(settings.dataFolder / storeFileName)) << "the real store is never opened";
    EXPECT_EQ(secrets->calls(InMemorySecretBackend::Operation::copyMatching), 0);

    // Local mode afterwards sees none of the demo data.
    environment.clear();
    writeConfig();
    auto [env, error] = start();
    ASSERT_TRUE(env) << error.toStdString();
    EXPECT_TRUE(env->accounts().empty());
}

// The fake stack over any store: the demo account once into an empty one, a demo mailbox for every
// stored account, no keychain, no slot.
TEST_F(CompositionRootTest, MakeFakeEnvironmentServesEveryStoredAccountWithADemoMailbox) {
    auto storage = std::make_shared<InMemoryStorageClient>();
    auto make = [&] {
        QFuture<std::shared_ptr<AppEnvironment>> future = makeFakeEnvironment(storage, 3600);
        EXPECT_TRUE(test::waitUntil([&] { return future.isFinished(); }));
        std::shared_ptr<AppEnvironment> env = future.result();
        started.push_back(env);
        return env;
    };
    auto env = make();
    ASSERT_EQ(env->accounts().size(), 1u);
    EXPECT_EQ(env->accounts()[0].id.uuidString(), FakeFixture::demoAccountID);
    EXPECT_TRUE(env->eventTask()) << "loaded and started";

    Account stored{UUID::random(), ProviderKind::imap, "i@example.com", "I", AccountStatus::active, 180, std::nullopt};
    storage->insertAccount(stored);
    auto again = make();
    ASSERT_EQ(again->accounts().size(), 2u) << "nothing more is seeded";
    const auto providers = again->providers();
    ASSERT_TRUE(providers.contains(stored.id));
    EXPECT_EQ(providers.at(stored.id)->listInbox().size(), FakeFixture::demoMessages(stored).size());
    EXPECT_FALSE(sharedLocalBackend);
    EXPECT_FALSE(gmailAddAccountFlow);
}

TEST_F(CompositionRootTest, LocalModeWithAnEmptyStoreStartsAndFillsTheSlots) {
    writeConfig();
    useCloudServer();
    userDefaults->setString("QuillharborAppMode", "anything else");
    auto [env, error] = start();
    ASSERT_TRUE(env) << error.toStdString();
    EXPECT_TRUE(env->accounts().empty());
    EXPECT_TRUE(env->eventTask());
    EXPECT_EQ(sharedLocalBackend, env->backend());
    EXPECT_TRUE(gmailAddAccountFlow);
    EXPECT_TRUE(imapAddAccountFlow);
    EXPECT_TRUE(gmailReconnectFlow);
    EXPECT_TRUE(localTokenStore);
    EXPECT_TRUE(localIMAPCredentialStore);
    ASSERT_TRUE(sharedCloudBackend) << "the cloud side is built for migration";
    EXPECT_FALSE(sharedCloudBackend->eventStreamClient()->isRunning()) << "and never started";
    EXPECT_TRUE(sharedMigrationCoordinator);
}

TEST_F(CompositionRootTest, LocalModeDiscardsTheSecretOfTheAccountsKind) {
    writeConfig();
    auto [env, error] = start();
    ASSERT_TRUE(env) << error.toStdString();
    const SettingsContext context = settingsContextFromSlots();
    ASSERT_TRUE(context.discardCredentials);
    for (ProviderKind kind : {ProviderKind::gmail, ProviderKind::imap}) {
        Account account;
        account.id = UUID::random();
        account.provider = kind;
        localTokenStore->save(TokenSet{"access", "refresh", Date{1}}, account.id);
        localIMAPCredentialStore->save(IMAPCredentialBundle{"imap.example.org", 993, "ann", "pw"},
                                       account.id);
        context.discardCredentials(account);
        EXPECT_EQ(!localTokenStore->load(account.id), kind == ProviderKind::gmail);
        EXPECT_EQ(!localIMAPCredentialStore->load(account.id), kind == ProviderKind::imap);
    }
}

TEST_F(CompositionRootTest, LocalModeStartsWhenTheCloudSideCannotBeBuilt) {
    writeConfig();
    fs::create_directories(settings.dataFolder / cloudCacheFileName / "x");  // a folder where the cache belongs
    auto [env, error] = start();
    ASSERT_TRUE(env) << error.toStdString();
    EXPECT_FALSE(sharedCloudBackend);
    EXPECT_FALSE(sharedMigrationCoordinator);
    EXPECT_TRUE(sharedLocalBackend);
}

TEST_F(CompositionRootTest, CloudModeRunsTheCloudBackendWithALocalOneForMigration) {
    writeConfig();
    useCloudServer();
    userDefaults->setString("QuillharborAppMode", "cloud");
    auto [env, error] = start();
    ASSERT_TRUE(env) << error.toStdString();
    EXPECT_EQ(env->backend(), sharedCloudBackend);
    ASSERT_TRUE(sharedLocalBackend);
    EXPECT_TRUE(sharedMigrationCoordinator);
    EXPECT_TRUE(gmailAddAccountFlow);
    EXPECT_TRUE(imapAddAccountFlow);
    EXPECT_TRUE(gmailReconnectFlow) << "the server's flow";
    EXPECT_FALSE(localTokenStore) << "the server keeps the credentials";
    EXPECT_FALSE(settingsContextFromSlots().discardCredentials);
}

// A build without a Gmail client (none built in, no configuration file) still starts in both
// modes, for IMAP accounts; only Gmail sign-in is unavailable, and says why.
TEST_F(CompositionRootTest, WithoutAGmailClientBothModesStartAndOnlyGmailIsUnavailable) {
    if (!OAuthClientConfig::builtIn().isPlaceholder()) GTEST_SKIP() << "this build has real built-in settings";
    const std::string reason = "OAuth credentials not configured. See docs/setup/google-oauth.md.";
    std::vector<std::string> browserOpened;
    settings.gmail.openURL = [&](const std::string& url) { browserOpened.push_back(url); };
    useCloudServer();
    for (const bool cloud : {false, true}) {
        SCOPED_TRACE(cloud ? "cloud mode" : "local mode");
        test::resetCompositionSlots();
        userDefaults->setString("QuillharborAppMode", cloud ? "cloud" : "local");
        auto [env, error] = start();
        ASSERT_TRUE(env) << error.toStdString();
        EXPECT_EQ(gmailSignInUnavailable, reason);
        EXPECT_EQ(settingsContextFromSlots().gmailSignInUnavailable(), reason);
        EXPECT_TRUE(imapAddAccountFlow);
        EXPECT_EQ(static_cast<bool>(gmailReconnectFlow), cloud) << "the server's page needs no client of ours";
        ASSERT_TRUE(gmailAddAccountFlow);
        AccountManagementViewModel vm(env.get(), gmailAddAccountFlow);
        QFuture<void> add = vm.addGmailAccount();
        ASSERT_TRUE(test::waitUntil([&] { return add.isFinished(); }));
        EXPECT_EQ(vm.addError(), "oauthFailed(\"" + reason + "\")");
        EXPECT_TRUE(env->accounts().empty());
    }
    EXPECT_TRUE(browserOpened.empty());
    EXPECT_EQ(secrets->itemCount(), 0u) << "nothing is stored";
}

// A stored Gmail account in such a build shows why it cannot sync instead of blocking the window.
TEST_F(CompositionRootTest, WithoutAGmailClientAStoredGmailAccountShowsWhyItCannotSync) {
    if (!OAuthClientConfig::builtIn().isPlaceholder()) GTEST_SKIP() << "this build has real built-in settings";
    Account gmail{UUID::random(), ProviderKind::gmail, "g@example.com", "G", AccountStatus::active, 180, std::nullopt};
    fs::create_directories(settings.dataFolder);
    SwiftDataStorageClient(StorageContainer::make(settings.dataFolder / storeFileName)).insertAccount(gmail);

    auto [env, error] = start();
    ASSERT_TRUE(env) << error.toStdString();
    ASSERT_EQ(env->accounts().size(), 1u);
    using SyncStatus = AppEnvironment::AccountSyncState::SyncStatus;
    const SyncStatus expected = SyncStatus::error(
        "oauthFailed(\"OAuth credentials not configured. See docs/setup/google-oauth.md.\")");
    EXPECT_TRUE(test::waitUntil([&] {
        auto state = env->syncStates().find(gmail.id);
        return state != env->syncStates().end() && state->second.status == expected;
    }));
    EXPECT_EQ(env->accounts().front().status, AccountStatus::active) << "not a sign-in the user can repeat";
}

// The user's own configuration folder comes first, so that Gmail is set up without rebuilding or root.
TEST_F(CompositionRootTest, TheClientFileIsLookedForInTheUsersConfigurationFolderFirst) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::optional<fs::path> first;
    };
    const std::vector<Case> cases{
        {{{"XDG_CONFIG_HOME", "/home/ann/.cfg"}, {"HOME", "/home/ann"}}, "/home/ann/.cfg/quillharbor/Quillharbor.config.plist"},
        {{{"HOME", "/home/ann"}}, "/home/ann/.config/quillharbor/Quillharbor.config.plist"},
        {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/ann"}}, "/home/ann/.config/quillharbor/Quillharbor.config.plist"},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto files = defaultOAuthConfigFiles([&](const std::string& name) -> std::optional<std::string> {
            auto found = c.environment.find(name);
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        });
        if (c.first) {
            ASSERT_FALSE(files.empty());
            EXPECT_EQ(files.front(), *c.first);
        }
        EXPECT_EQ(files.size(), OAuthClientConfig::defaultConfigFiles().size() + (c.first ? 1 : 0));
    }

    // Read from there, the start-up has a Gmail client.
    const fs::path userFile = dir.path() / "config" / "quillharbor" / "Quillharbor.config.plist";
    fs::create_directories(userFile.parent_path());
    fs::copy_file((writeConfig(), configFile()), userFile);
    fs::remove(configFile());
    settings.oauthConfigFiles = defaultOAuthConfigFiles([&](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return (dir.path() / "config").string();
        return std::nullopt;
    });
    auto [env, error] = start();
    ASSERT_TRUE(env) << error.toStdString();
    EXPECT_FALSE(gmailSignInUnavailable);
    EXPECT_TRUE(gmailReconnectFlow);
}

TEST_F(CompositionRootTest, AnUnusableDataFolderEndsTheStartUp) {
    writeConfig();
    makeDataFolderUnusable();
    auto [env, error] = start();
    EXPECT_FALSE(env);
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

TEST_F(CompositionRootTest, QuittingStopsTheBackendAndTheEventTaskWithinABound) {
    environment["QUILLHARBOR_USE_FAKE"] = "1";
    QFuture<std::shared_ptr<RunningApplication>> future = makeApplicationRoot(settings)();
    ASSERT_TRUE(test::waitUntil([&] { return future.isFinished(); }, 15000));
    std::shared_ptr<RunningApplication> running = future.result();
    auto* app = dynamic_cast<EnvironmentApplication*>(running.get());
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->environment()->eventTask());

    QElapsedTimer timer;
    timer.start();
    running->shutdown();
    EXPECT_LT(timer.elapsed(), EnvironmentApplication::shutdownBoundMilliseconds);
    EXPECT_EQ(app->environment()->eventTask(), nullptr);
    EXPECT_TRUE(applicationStopSource().stop_requested()) << "a sign-in still waiting gives up";
}

}  // namespace
}  // namespace qh
