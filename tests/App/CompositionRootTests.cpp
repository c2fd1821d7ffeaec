#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <filesystem>

#include "App/Shell/CompositionRoot.h"
#include "AppTestSupport.h"
#include "CloudFake/FakeCloudServer.h"
#include "CompositionFixture.h"
#include "Features/Cloud/EventStreamClient.h"
#include "Features/State/Async.h"
#include "Features/State/FakeFixture.h"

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

TEST_F(CompositionRootTest, ACloudStartFailingAfterItsBackendStartedStopsIt) {
    if (!OAuthClientConfig::builtIn().isPlaceholder()) GTEST_SKIP() << "this build has real built-in settings";
    useCloudServer();
    userDefaults->setString("QuillharborAppMode", "cloud");
    auto [env, error] = start();
    EXPECT_FALSE(env);
    EXPECT_EQ(error, "oauthFailed(\"OAuth credentials not configured. See docs/setup/google-oauth.md.\")");
    ASSERT_TRUE(sharedCloudBackend) << "the slot keeps the backend";
    EXPECT_FALSE(sharedCloudBackend->eventStreamClient()->isRunning());
    EXPECT_FALSE(gmailAddAccountFlow);
    EXPECT_FALSE(sharedMigrationCoordinator);
}

TEST_F(CompositionRootTest, APlaceholderBuildFailsWithTheSetupText) {
    if (!OAuthClientConfig::builtIn().isPlaceholder()) GTEST_SKIP() << "this build has real built-in settings";
    auto [env, error] = start();
    EXPECT_FALSE(env);
    EXPECT_EQ(error, "oauthFailed(\"OAuth credentials not configured. See docs/setup/google-oauth.md.\")");
    EXPECT_TRUE(sharedLocalBackend == nullptr);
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
