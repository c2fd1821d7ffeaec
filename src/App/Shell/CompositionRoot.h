#pragma once

#include <QFuture>

#include <memory>
#include <stop_token>

#include "App/Settings/SettingsView.h"
#include "App/Shell/CloudStacks.h"
#include "App/Shell/LocalStack.h"
#include "App/Shell/RunningApplication.h"
#include "Features/State/AccountManagementViewModel.h"
#include "Features/Cloud/MigrationCoordinator.h"
#include "Features/State/AppEnvironment.h"

namespace qh {

// The process-wide slots through which the settings page reaches the account-add flows and the
// backends. Written by the composition root only, on the GUI thread; all empty in fake mode.
extern std::shared_ptr<LocalBackend> sharedLocalBackend;
extern std::shared_ptr<CloudBackend> sharedCloudBackend;
extern std::shared_ptr<MigrationCoordinator> sharedMigrationCoordinator;
extern AccountManagementViewModel::AddAccountFlow gmailAddAccountFlow;
extern AccountManagementViewModel::AddIMAPAccountFlow imapAddAccountFlow;
// Local mode: the local sign-in; cloud mode: the server's own page.
extern GmailReconnectFlow gmailReconnectFlow;
// Set when this build has no Gmail client: why adding (and, in local mode, reconnecting) a Gmail
// account is unavailable. Everything else runs as usual.
extern std::optional<std::string> gmailSignInUnavailable;
// Local mode only: the keychain stores of the local accounts, from which the credentials of an add
// that failed after saving them are removed.
extern std::shared_ptr<KeychainTokenStore> localTokenStore;
extern std::shared_ptr<IMAPCredentialStore> localIMAPCredentialStore;

// The settings page's view of the slots above, each read when the page uses it.
SettingsContext settingsContextFromSlots();

// Empties the slots above. The quit calls it while logging still works: what a backend writes as
// it goes (the counts of lines it held back) must not outlive the log, which goes with `main`.
void releaseCompositionSlots();

// Ended when the application quits, so that a sign-in still waiting for the browser, an account
// add still waiting for its server, or a migration, gives up at once.
std::stop_source& applicationStopSource();
// Ended when the quit has waited its while for the engine: closes the IMAP connections still in
// use under the polls and moves on them.
std::stop_source& engineStopSource();

// Builds the environment of the stored mode: the engine off the GUI thread, then the environment,
// its account list and its start. The future fails with the error that ended the start-up.
QFuture<std::shared_ptr<AppEnvironment>> makeAppEnvironment(const CompositionSettings& settings);

// The fake mode over the demo store: the demo account when the store holds none, an in-memory demo
// mailbox for every stored account, no keychain; then the environment, its account list and its start.
QFuture<std::shared_ptr<AppEnvironment>> makeFakeEnvironment(std::shared_ptr<StorageClient> storage,
                                                             double pollInterval = 120.0);

// The local mode's flows over what they capture.
AccountManagementViewModel::AddAccountFlow localGmailAddAccountFlow(GmailAccess gmail,
                                                                    std::shared_ptr<KeychainTokenStore> tokenStore);
AccountManagementViewModel::AddIMAPAccountFlow localIMAPAddAccountFlow(
    std::shared_ptr<IMAPCredentialStore> credentialStore, IMAPConnection imap);
// Signs a Gmail account in again, stores its new tokens under its id and has the backend serve it
// through a provider that reads them, polling it again.
GmailReconnectFlow localReconnectFlow(GmailAccess gmail, std::shared_ptr<KeychainTokenStore> tokenStore,
                                      std::shared_ptr<LocalBackend> backend);

// Fails at once with the reason Gmail sign-in is unavailable; opens no browser, stores nothing.
AccountManagementViewModel::AddAccountFlow unavailableGmailAddAccountFlow(std::string reason);

// Cloud mode's flows over the running cloud backend.
AccountManagementViewModel::AddAccountFlow cloudGmailAddAccountFlow(GmailAccess gmail,
                                                                    std::shared_ptr<CloudBackend> cloud);
AccountManagementViewModel::AddIMAPAccountFlow cloudIMAPAddAccountFlow(std::shared_ptr<CloudBackend> cloud);

// The running application over an environment: its window content, its URL handler and its
// bounded shutdown.
class EnvironmentApplication final : public RunningApplication {
public:
    // Below the few seconds a session waits for a program at logout before it kills it.
    static constexpr int shutdownBoundMilliseconds = 4000;
    // Then the engine's connections are closed, and what ran on them ends at once.
    static constexpr int abortBoundMilliseconds = 500;

    explicit EnvironmentApplication(std::shared_ptr<AppEnvironment> env) : env_(std::move(env)) {}
    QWidget* createContent() override;
    void openURL(const QString& urlText) override;
    void shutdown() override;
    AppEnvironment* environment() const { return env_.get(); }

private:
    std::shared_ptr<AppEnvironment> env_;
    bool shutDown_ = false;
};

// The start-up the window runs.
CompositionRoot makeApplicationRoot(CompositionSettings settings);

}  // namespace qh
