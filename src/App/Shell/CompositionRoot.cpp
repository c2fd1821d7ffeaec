#include "App/Settings/AppleSignInDeepLinkHandler.h"
#include "App/Settings/ReconnectFlows.h"
#include "App/Shell/CompositionRoot.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "App/Main/ContentView.h"
#include "Features/Backend/AppMode.h"
#include "Features/State/Async.h"
#include "Features/State/FakeFixture.h"

namespace qh {

std::shared_ptr<LocalBackend> sharedLocalBackend;
std::shared_ptr<CloudBackend> sharedCloudBackend;
std::shared_ptr<MigrationCoordinator> sharedMigrationCoordinator;
AccountManagementViewModel::AddAccountFlow gmailAddAccountFlow;
AccountManagementViewModel::AddIMAPAccountFlow imapAddAccountFlow;
GmailReconnectFlow gmailReconnectFlow;
std::shared_ptr<KeychainTokenStore> localTokenStore;
std::shared_ptr<IMAPCredentialStore> localIMAPCredentialStore;

std::stop_source& applicationStopSource() {
    static std::stop_source source;
    return source;
}

namespace {

using EnvironmentFuture = QFuture<std::shared_ptr<AppEnvironment>>;

// Continuations run on the GUI thread, held by the application object, which outlives them all.
QObject* guiContext() { return QCoreApplication::instance(); }

// The demo account once into an empty demo store, and a demo mailbox for every stored account.
std::shared_ptr<LocalBackend> buildFakeBackend(const LocalStack& stack, double pollInterval) {
    LocalBackend::ProviderMap providers;
    if (std::optional<FakeFixture::SeedResult> seeded = FakeFixture::seed(*stack.storage)) {
        providers.insert_or_assign(seeded->account.id, seeded->provider);
    } else {
        for (const Account& account : stack.storage->listAccounts())
            providers.insert_or_assign(account.id, FakeFixture::makeProvider(account));
    }
    return std::make_shared<LocalBackend>(stack.storage, std::move(providers), nullptr, nullptr, pollInterval);
}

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

EnvironmentFuture makeLocalEnvironment(const CompositionSettings& settings) {
    const bool fake = settings.usesFakeMode();
    auto built = runBlocking([settings, fake] {
        LocalStack stack = buildLocalStack(settings);
        if (fake) stack.backend = buildFakeBackend(stack, settings.pollInterval);
        return stack;
    });
    Promise<std::shared_ptr<AppEnvironment>> done;
    whenDone(guiContext(), built, [done, fake, settings](Outcome<LocalStack> outcome) {
        if (outcome.failed()) return done.fail(outcome.error());
        LocalStack stack = std::move(outcome.value());
        // Set before the environment exists, so it stays even when a later step fails.
        if (!fake) sharedLocalBackend = stack.backend;
        whenDone(guiContext(), startEnvironment(stack.backend),
                 [done, fake, stack, settings](Outcome<std::shared_ptr<AppEnvironment>> started) {
                     if (started.failed()) return done.fail(started.error());
                     if (fake) return done.succeed(std::move(started.value()));
                     gmailAddAccountFlow = localGmailAddAccountFlow(*stack.gmail, stack.tokenStore);
                     imapAddAccountFlow = localIMAPAddAccountFlow(stack.imapCredStore, stack.imap);
                     gmailReconnectFlow = localReconnectFlow(*stack.gmail, stack.tokenStore, stack.backend);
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
            std::optional<GmailAccess> gmail;
            try {
                gmail = loadGmailAccess(settings);
            } catch (...) {
                // The backend has started by now: stop it before the start-up reports its failure.
                whenDone(guiContext(), env->shutdown(),
                         [done, env, error = std::current_exception()](const Outcome<void>&) { done.fail(error); });
                return;
            }
            gmailAddAccountFlow = cloudGmailAddAccountFlow(*gmail, cloud);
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

EnvironmentFuture makeAppEnvironment(const CompositionSettings& settings) {
    const bool cloud = AppMode::fromDefaults(settings.resolvedUserDefaults()) == AppMode::cloud;
    Promise<std::shared_ptr<AppEnvironment>> done;
    whenDone(guiContext(), cloud ? makeCloudEnvironment(settings) : makeLocalEnvironment(settings),
             [done](Outcome<std::shared_ptr<AppEnvironment>> made) {
                 if (made.failed()) return done.fail(made.error());
                 if (sharedLocalBackend && sharedCloudBackend)
                     sharedMigrationCoordinator =
                         std::make_shared<MigrationCoordinator>(sharedLocalBackend, sharedCloudBackend);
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
        return runBlocking([credentialStore, imap, bundle, displayName] {
            auto [account, provider] = localIMAPAddAccount(bundle, displayName, credentialStore, imap);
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

void EnvironmentApplication::openURL(const QUrl& url) {
    handleAppleSignInDeepLink(url.toString(QUrl::FullyEncoded), env_.get(), [] { return sharedCloudBackend; });
}

SettingsContext settingsContextFromSlots() {
    SettingsContext context;
    context.gmailAddAccountFlow = [] { return gmailAddAccountFlow; };
    context.imapAddAccountFlow = [] { return imapAddAccountFlow; };
    context.gmailReconnectFlow = [] { return gmailReconnectFlow; };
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

void EnvironmentApplication::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    applicationStopSource().request_stop();
    // The event loop is ending: wait here, within a bound, for the backend and the event task.
    QFuture<void> stopped = env_->shutdown();
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    whenDone(&loop, stopped, [&loop](const Outcome<void>&) { loop.quit(); });
    bound.start(shutdownBoundMilliseconds);
    if (!stopped.isFinished()) loop.exec();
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
