#include "App/Settings/AppleSignInDeepLinkHandler.h"
#include "App/Settings/ReconnectFlows.h"
#include "App/Shell/CompositionRoot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "App/Main/ContentView.h"
#include "Features/Backend/AppLog.h"
#include "Features/Backend/AppMode.h"
#include "Features/State/Async.h"
#include "Features/State/FakeFixture.h"
#include "Providers/Gmail/GmailProviderError.h"

namespace qh {

std::shared_ptr<LocalBackend> sharedLocalBackend;
std::shared_ptr<CloudBackend> sharedCloudBackend;
std::shared_ptr<MigrationCoordinator> sharedMigrationCoordinator;
AccountManagementViewModel::AddAccountFlow gmailAddAccountFlow;
AccountManagementViewModel::AddIMAPAccountFlow imapAddAccountFlow;
GmailReconnectFlow gmailReconnectFlow;
std::optional<std::string> gmailSignInUnavailable;
std::shared_ptr<KeychainTokenStore> localTokenStore;
std::shared_ptr<IMAPCredentialStore> localIMAPCredentialStore;

std::stop_source& applicationStopSource() {
    static std::stop_source source;
    return source;
}

std::stop_source& engineStopSource() {
    static std::stop_source source;
    return source;
}

namespace {

using EnvironmentFuture = QFuture<std::shared_ptr<AppEnvironment>>;

// Continuations run on the GUI thread, held by the application object, which outlives them all.
QObject* guiContext() { return QCoreApplication::instance(); }

// Creates the environment over the backend, loads the account list and starts it.
EnvironmentFuture startEnvironment(std::shared_ptr<Backend> backend) {
    auto env = std::make_shared<AppEnvironment>(std::move(backend));
    Promise<std::shared_ptr<AppEnvironment>> done;
    whenDone(guiContext(), env->reload(), [env, done](const Outcome<void>& reloaded) {
        if (reloaded.failed()) return done.fail(reloaded.error());
        whenDone(guiContext(), env->start(), [env, done](const Outcome<void>&) { done.succeed(env); });
    });
    return done.future();
}

EnvironmentFuture makeLocalEnvironment(CompositionSettings settings) {
    const bool fake = settings.usesFakeMode();
    // The quit closes the connections of every IMAP provider the stack builds, once it has waited its while.
    if (!settings.imapOptions.stop.stop_possible()) settings.imapOptions.stop = engineStopSource().get_token();
    auto built = runBlocking([settings] { return buildLocalStack(settings); });
    Promise<std::shared_ptr<AppEnvironment>> done;
    whenDone(guiContext(), built, [done, fake, settings](Outcome<LocalStack> outcome) {
        if (outcome.failed()) return done.fail(outcome.error());
        LocalStack stack = std::move(outcome.value());
        if (fake) {
            whenDone(guiContext(), makeFakeEnvironment(stack.storage, settings.pollInterval),
                     [done](Outcome<std::shared_ptr<AppEnvironment>> made) { done.settle(std::move(made)); });
            return;
        }
        // Set before the environment exists, so it stays even when a later step fails.
        sharedLocalBackend = stack.backend;
        whenDone(guiContext(), startEnvironment(stack.backend),
                 [done, stack, settings](Outcome<std::shared_ptr<AppEnvironment>> started) {
                     if (started.failed()) return done.fail(started.error());
                     if (stack.gmail) {
                         gmailAddAccountFlow = localGmailAddAccountFlow(*stack.gmail, stack.tokenStore);
                         gmailReconnectFlow = localReconnectFlow(*stack.gmail, stack.tokenStore, stack.backend);
                     } else {
                         gmailAddAccountFlow = unavailableGmailAddAccountFlow(*stack.gmailUnavailable);
                         gmailReconnectFlow = nullptr;
                     }
                     gmailSignInUnavailable = stack.gmailUnavailable;
                     imapAddAccountFlow = localIMAPAddAccountFlow(stack.imapCredStore, stack.imap);
                     localTokenStore = stack.tokenStore;
                     localIMAPCredentialStore = stack.imapCredStore;
                     // The other mode's backend, for migration; its failure is swallowed.
                     whenDone(guiContext(), runBlocking([settings] { return buildCloudBackend(settings); }),
                              [done, env = started.value()](Outcome<std::shared_ptr<CloudBackend>> cloud) {
                                  sharedCloudBackend = cloud.failed() ? nullptr : cloud.value();
                                  done.succeed(env);
                              });
                 });
    });
    return done.future();
}

EnvironmentFuture makeCloudEnvironment(const CompositionSettings& settings) {
    Promise<std::shared_ptr<AppEnvironment>> done;
    whenDone(guiContext(), runBlocking([settings] { return buildCloudBackend(settings); }),
             [done, settings](Outcome<std::shared_ptr<CloudBackend>> built) {
        if (built.failed()) return done.fail(built.error());
        std::shared_ptr<CloudBackend> cloud = built.value();
        // Set before the environment exists, so it stays even when a later step fails.
        sharedCloudBackend = cloud;
        whenDone(guiContext(), startEnvironment(cloud),
                 [done, settings, cloud](Outcome<std::shared_ptr<AppEnvironment>> started) {
            if (started.failed()) return done.fail(started.error());
            std::shared_ptr<AppEnvironment> env = started.value();
            auto gmail = tryLoadGmailAccess(settings);
            if (auto* access = std::get_if<GmailAccess>(&gmail)) {
                gmailAddAccountFlow = cloudGmailAddAccountFlow(*access, cloud);
                gmailSignInUnavailable.reset();
            } else {
                gmailAddAccountFlow = unavailableGmailAddAccountFlow(std::get<std::string>(gmail));
                gmailSignInUnavailable = std::get<std::string>(gmail);
            }
            imapAddAccountFlow = cloudIMAPAddAccountFlow(cloud);
            gmailReconnectFlow = cloudGmailReconnectFlow(cloud);
            // The other mode's backend, for migration; its failure is swallowed.
            whenDone(guiContext(), runBlocking([settings] { return buildMigrationLocalBackend(settings); }),
                     [done, env](Outcome<std::shared_ptr<LocalBackend>> local) {
                         sharedLocalBackend = local.failed() ? nullptr : local.value();
                         done.succeed(env);
                     });
        });
    });
    return done.future();
}

}  // namespace

EnvironmentFuture makeFakeEnvironment(std::shared_ptr<StorageClient> storage, double pollInterval) {
    // The demo account once into an empty demo store, and a demo mailbox for every stored account.
    auto built = runBlocking([storage, pollInterval] {
        LocalBackend::ProviderMap providers;
        if (std::optional<FakeFixture::SeedResult> seeded = FakeFixture::seed(*storage)) {
            providers.insert_or_assign(seeded->account.id, seeded->provider);
        } else {
            for (const Account& account : storage->listAccounts())
                providers.insert_or_assign(account.id, FakeFixture::makeProvider(account));
        }
        return std::make_shared<LocalBackend>(storage, std::move(providers), nullptr, nullptr, pollInterval);
    });
    Promise<std::shared_ptr<AppEnvironment>> done;
    whenDone(guiContext(), built, [done](Outcome<std::shared_ptr<LocalBackend>> backend) {
        if (backend.failed()) return done.fail(backend.error());
        whenDone(guiContext(), startEnvironment(backend.value()),
                 [done](Outcome<std::shared_ptr<AppEnvironment>> started) { done.settle(std::move(started)); });
    });
    return done.future();
}

EnvironmentFuture makeAppEnvironment(const CompositionSettings& settings) {
    const bool cloud = AppMode::fromDefaults(settings.resolvedUserDefaults()) == AppMode::cloud;
    Promise<std::shared_ptr<AppEnvironment>> done;
    whenDone(guiContext(), cloud ? makeCloudEnvironment(settings) : makeLocalEnvironment(settings),
             [done](Outcome<std::shared_ptr<AppEnvironment>> made) {
                 if (made.failed()) return done.fail(made.error());
                 if (sharedLocalBackend && sharedCloudBackend)
                     // The quit stops a migration at once: its import is undone whole, which
                     // loses nothing, where waiting could hold the quit past any bound.
                     sharedMigrationCoordinator = std::make_shared<MigrationCoordinator>(
                         sharedLocalBackend, sharedCloudBackend, applicationStopSource().get_token());
                 done.succeed(std::move(made.value()));
             });
    return done.future();
}

AccountManagementViewModel::AddAccountFlow localGmailAddAccountFlow(GmailAccess gmail,
                                                                    std::shared_ptr<KeychainTokenStore> tokenStore) {
    return [gmail = std::move(gmail), tokenStore = std::move(tokenStore)](AccountManagementViewModel&) {
        return runBlocking([gmail, tokenStore, stop = applicationStopSource().get_token()] {
            auto [account, provider] = localGmailAddAccount(gmail, tokenStore, stop);
            return AccountManagementViewModel::NewAccount{account, provider};
        });
    };
}

AccountManagementViewModel::AddIMAPAccountFlow localIMAPAddAccountFlow(
    std::shared_ptr<IMAPCredentialStore> credentialStore, IMAPConnection imap) {
    return [credentialStore = std::move(credentialStore), imap = std::move(imap)](const IMAPCredentialBundle& bundle,
                                                                                 const std::string& displayName) {
        return runBlocking([credentialStore, imap, bundle, displayName, stop = applicationStopSource().get_token()] {
            auto [account, provider] = localIMAPAddAccount(bundle, displayName, credentialStore, imap, stop);
            return AccountManagementViewModel::NewAccount{account, provider};
        });
    };
}

GmailReconnectFlow localReconnectFlow(GmailAccess gmail, std::shared_ptr<KeychainTokenStore> tokenStore,
                                      std::shared_ptr<LocalBackend> backend) {
    // The stop token of the application, not the flow's: quitting ends a sign-in waiting for the browser.
    GmailReconnectFlow signInAgain = localGmailReconnectFlow(
        [gmail](std::stop_token) { return gmail.signIn(applicationStopSource().get_token()); }, tokenStore,
        backend->storage());
    // The old provider keeps the refused tokens in memory: the account gets one that reads the new ones.
    auto serveAgain = [gmail, tokenStore, backend](const Account& account) {
        try {
            backend->reconnectAccount(account.id, gmail.makeProvider(account, tokenStore));
        } catch (const LocalBackendError&) {
            // Removed while its sign-in was open in the browser: the tokens just saved go as well.
            tokenStore->remove(account.id);
            throw;
        }
    };
    return [signInAgain, serveAgain](const Account& account) {
        Promise<void> done;
        whenDone(guiContext(), signInAgain(account), [done, serveAgain, account](const Outcome<void>& signedIn) {
            if (signedIn.failed()) return done.fail(signedIn.error());
            whenDone(guiContext(), runBlocking([serveAgain, account] { serveAgain(account); }),
                     [done](Outcome<void> served) { done.settle(std::move(served)); });
        });
        return done.future();
    };
}

AccountManagementViewModel::AddAccountFlow unavailableGmailAddAccountFlow(std::string reason) {
    return [reason = std::move(reason)](AccountManagementViewModel&) {
        return failedFuture<AccountManagementViewModel::NewAccount>(GmailProviderError::oauthFailed(reason));
    };
}

AccountManagementViewModel::AddAccountFlow cloudGmailAddAccountFlow(GmailAccess gmail,
                                                                    std::shared_ptr<CloudBackend> cloud) {
    return [gmail = std::move(gmail), cloud = std::move(cloud)](AccountManagementViewModel&) {
        return runBlocking([gmail, cloud, stop = applicationStopSource().get_token()] {
            auto [account, provider] = cloudGmailAddAccount(gmail, *cloud, stop);
            return AccountManagementViewModel::NewAccount{account, provider};
        });
    };
}

AccountManagementViewModel::AddIMAPAccountFlow cloudIMAPAddAccountFlow(std::shared_ptr<CloudBackend> cloud) {
    return [cloud = std::move(cloud)](const IMAPCredentialBundle& bundle, const std::string& displayName) {
        return runBlocking([cloud, bundle, displayName] {
            auto [account, provider] = cloudIMAPAddAccount(bundle, displayName, *cloud);
            return AccountManagementViewModel::NewAccount{account, provider};
        });
    };
}

QWidget* EnvironmentApplication::createContent() { return new ContentView(env_.get(), settingsContextFromSlots); }

void EnvironmentApplication::openURL(const QString& urlText) {
    handleAppleSignInDeepLink(urlText, env_.get(), [] { return sharedCloudBackend; });
}

SettingsContext settingsContextFromSlots() {
    SettingsContext context;
    context.gmailAddAccountFlow = [] { return gmailAddAccountFlow; };
    context.imapAddAccountFlow = [] { return imapAddAccountFlow; };
    context.gmailReconnectFlow = [] { return gmailReconnectFlow; };
    context.gmailSignInUnavailable = [] { return gmailSignInUnavailable; };
    context.sharedCloudBackend = [] { return sharedCloudBackend; };
    context.sharedMigrationCoordinator = [] { return sharedMigrationCoordinator; };
    // Read now, on the GUI thread: the page calls it on a worker.
    if (localTokenStore || localIMAPCredentialStore)
        context.discardCredentials = [tokens = localTokenStore,
                                      imap = localIMAPCredentialStore](const Account& account) {
            if (account.provider == ProviderKind::gmail) {
                if (tokens) tokens->remove(account.id);
            } else if (imap) {
                imap->remove(account.id);
            }
        };
    return context;
}

void releaseCompositionSlots() {
    // The coordinator and the flows hold the backends too: they go first.
    sharedMigrationCoordinator.reset();
    gmailAddAccountFlow = nullptr;
    imapAddAccountFlow = nullptr;
    gmailReconnectFlow = nullptr;
    gmailSignInUnavailable.reset();
    localTokenStore.reset();
    localIMAPCredentialStore.reset();
    sharedCloudBackend.reset();
    sharedLocalBackend.reset();
}

namespace {

// Runs the event loop until `done` holds or the time is up; says whether it holds.
bool waitWithEvents(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || elapsed.elapsed() >= milliseconds) loop.quit();
    });
    check.start(10);
    if (!done()) loop.exec();
    return done();
}

}  // namespace

void EnvironmentApplication::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    // Sign-ins and account adds lose nothing by ending at once: their connections close now.
    applicationStopSource().request_stop();
    // The event loop is ending: wait here, within a bound, for the backend and the event task, and
    // for engine calls still running (a move the server is carrying out gets its log entry).
    QFuture<void> stopped = env_->shutdown();
    const auto settled = [&stopped] { return stopped.isFinished() && blockingCallsInFlight() == 0; };
    if (waitWithEvents(settled, shutdownBoundMilliseconds)) {
        AppLog::backend().notice("shutdown: backend stopped");
        return;
    }
    // Whatever still waits for a server gets its connection closed under it.
    engineStopSource().request_stop();
    if (waitWithEvents(settled, abortBoundMilliseconds))
        AppLog::backend().notice("shutdown: backend stopped after closing its connections at {} ms",
                                 shutdownBoundMilliseconds);
    else if (!stopped.isFinished())
        AppLog::backend().error("shutdown: backend still stopping after {} ms",
                                shutdownBoundMilliseconds + abortBoundMilliseconds);
    else
        AppLog::backend().error("shutdown: backend stopped; {} engine calls still running after {} ms",
                                blockingCallsInFlight(), shutdownBoundMilliseconds + abortBoundMilliseconds);
}

CompositionRoot makeApplicationRoot(CompositionSettings settings) {
    return [settings = std::move(settings)]() -> QFuture<std::shared_ptr<RunningApplication>> {
        Promise<std::shared_ptr<RunningApplication>> done;
        whenDone(guiContext(), makeAppEnvironment(settings), [done](Outcome<std::shared_ptr<AppEnvironment>> made) {
            if (made.failed()) return done.fail(made.error());
            done.succeed(std::make_shared<EnvironmentApplication>(std::move(made.value())));
        });
        return done.future();
    };
}

}  // namespace qh
