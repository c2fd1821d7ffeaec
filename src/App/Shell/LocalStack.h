#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "App/Shell/AccountAddFlows.h"
#include "Core/CredentialStores.h"
#include "Core/SettingsStore.h"
#include "Core/StorageClient.h"
#include "Features/Backend/AppLog.h"
#include "Features/Local/LocalBackend.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"
#include "Storage/SecretBackend.h"

namespace qh {

// The reverse-DNS name of the application: the keychain service of the accounts' secrets.
inline const std::string applicationIdentifier(AppLog::subsystem);

// Where the Gmail client settings are looked for, first match wins: the user's configuration
// folder ($XDG_CONFIG_HOME/quillharbor, by default ~/.config/quillharbor), then the install and
// build locations.
std::vector<std::filesystem::path> defaultOAuthConfigFiles(const EnvironmentLookup& environment);

// What the composition root reads from the process. The application uses the defaults; tests
// give their own folder, environment, keyring and servers.
struct CompositionSettings {
    // The application's data folder; empty: "Quillharbor" under $XDG_DATA_HOME, created on use.
    std::filesystem::path dataFolder;
    EnvironmentLookup environment = processEnvironment;
    // The per-user settings; null: the application's standard settings.
    std::shared_ptr<SettingsStore> userDefaults;
    // Null: the desktop keyring.
    std::shared_ptr<SecretBackend> secrets;
    std::vector<std::filesystem::path> oauthConfigFiles = defaultOAuthConfigFiles(processEnvironment);
    GmailConnection gmail = defaultGmailConnection();
    IMAPConnectionOptions imapOptions;
    double pollInterval = 120.0;

    static GmailConnection defaultGmailConnection();

    // The data folder, created with its parents, only the user's (0700); throws the file system's error.
    std::filesystem::path resolvedDataFolder() const;
    const SettingsStore& resolvedUserDefaults() const;
    // Exactly "1" in QUILLHARBOR_USE_FAKE.
    bool usesFakeMode() const;
};

inline constexpr const char* storeFileName = "store.sqlite";
// Fake mode keeps its demo data apart, so that it never writes demo cursors into real accounts.
inline constexpr const char* fakeStoreFileName = "store-demo.sqlite";
inline constexpr const char* moveJournalFileName = "imap-moves.jsonl";
// Moves asked of a server but not yet logged, settled by the next poll or apply after a crash.
inline constexpr const char* moveIntentsFileName = "move-intents.jsonl";

// The local mode's engine, built off the GUI thread.
struct LocalStack {
    std::shared_ptr<StorageClient> storage;
    std::shared_ptr<KeychainTokenStore> tokenStore;
    std::shared_ptr<IMAPCredentialStore> imapCredStore;
    std::shared_ptr<LocalBackend> backend;
    // Outside fake mode, when a Gmail client is configured: what the Gmail flows need.
    std::optional<GmailAccess> gmail;
    // Outside fake mode, without a Gmail client: why Gmail sign-in is unavailable.
    std::optional<std::string> gmailUnavailable;
    IMAPConnection imap;
};

// The Gmail client settings: the first configuration file that loads, else the built-in ones;
// only a placeholder build fails.
OAuthClientConfig loadGmailOAuthConfig(const CompositionSettings& settings);
// The settings, or the oauthFailed text that makes Gmail sign-in unavailable in this build.
std::variant<GmailAccess, std::string> tryLoadGmailAccess(const CompositionSettings& settings);
// Those settings with the refresh grant that every Gmail provider of the process shares.
GmailAccess loadGmailAccess(const CompositionSettings& settings);

// Opens the store of the mode, builds one provider per stored account and the local backend (not
// started). Blocks; run it off the GUI thread. Fake mode only opens its own store here: the demo
// fixture and its providers are added by the caller.
LocalStack buildLocalStack(const CompositionSettings& settings);

// One provider per stored account, in list order; an IMAP account without stored credentials gets
// none. Without a Gmail client a Gmail account gets a provider that fails every call with
// `gmailUnavailable`, which its sync state then shows. Any other keychain failure is thrown.
LocalBackend::ProviderMap buildProviders(const std::vector<Account>& accounts, const std::optional<GmailAccess>& gmail,
                                         const std::string& gmailUnavailable,
                                         const std::shared_ptr<KeychainTokenStore>& tokenStore,
                                         const std::shared_ptr<IMAPCredentialStore>& imapCredStore,
                                         const IMAPConnection& imap);

}  // namespace qh
