#include "App/Shell/LocalStack.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

#include <cstdlib>

#include "Features/Backend/StandardSettings.h"
#include "Features/Local/MoveIntents.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"
#include "Storage/StorageContainer.h"
#include "Storage/StoreLocation.h"
#include "Storage/SwiftDataStorageClient.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {

std::optional<std::string> CompositionSettings::processEnvironment(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

GmailConnection CompositionSettings::defaultGmailConnection() {
    GmailConnection connection;
    // The sign-in runs on a worker; the browser is asked from the GUI thread, and only for https.
    connection.openURL = [](const std::string& url) {
        const QUrl address(QString::fromStdString(url));
        if (address.scheme() != QStringLiteral("https")) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [address] { QDesktopServices::openUrl(address); }, Qt::QueuedConnection);
    };
    return connection;
}

std::filesystem::path CompositionSettings::resolvedDataFolder() const {
    if (dataFolder.empty()) return applicationSupportDirectory();
    return privateFolder(dataFolder);
}

const SettingsStore& CompositionSettings::resolvedUserDefaults() const {
    return userDefaults ? *userDefaults : *standardSettings();
}

bool CompositionSettings::usesFakeMode() const { return environment("QUILLHARBOR_USE_FAKE") == "1"; }

OAuthClientConfig loadGmailOAuthConfig(const CompositionSettings& settings) {
    return OAuthClientConfig::applicationSettings(settings.oauthConfigFiles);
}

GmailAccess loadGmailAccess(const CompositionSettings& settings) {
    OAuthClientConfig config = loadGmailOAuthConfig(settings);
    TokenRefreshing refreshing{config, std::make_shared<URLSessionHTTPClient>(), settings.gmail.endpoints.tokenURL};
    return GmailAccess{config, refreshing, settings.gmail};
}

LocalBackend::ProviderMap buildProviders(const std::vector<Account>& accounts, const GmailAccess& gmail,
                                         const std::shared_ptr<KeychainTokenStore>& tokenStore,
                                         const std::shared_ptr<IMAPCredentialStore>& imapCredStore,
                                         const IMAPConnection& imap) {
    LocalBackend::ProviderMap providers;
    for (const Account& account : accounts) {
        if (account.provider == ProviderKind::imap) {
            std::optional<IMAPCredentialBundle> credentials = imapCredStore->load(account.id);
            if (!credentials) continue;  // its polls fail later, in the scanner
            providers.insert_or_assign(account.id, makeIMAPProvider(account, *credentials, imap));
        } else {
            // No token is read here: a Gmail account without tokens fails at its first poll.
            providers.insert_or_assign(account.id, gmail.makeProvider(account, tokenStore));
        }
    }
    return providers;
}

LocalStack buildLocalStack(const CompositionSettings& settings) {
    const std::filesystem::path folder = settings.resolvedDataFolder();
    const bool fake = settings.usesFakeMode();
    LocalStack stack;
    stack.storage = std::make_shared<SwiftDataStorageClient>(
        StorageContainer::make(folder / (fake ? fakeStoreFileName : storeFileName)));
    if (fake) return stack;

    stack.tokenStore = std::make_shared<SystemKeychainTokenStore>(applicationIdentifier, settings.secrets);
    stack.imapCredStore = std::make_shared<SystemKeychainIMAPCredentialStore>(applicationIdentifier, settings.secrets);
    stack.imap = IMAPConnection{settings.imapOptions,
                                std::make_shared<FileMoveJournal>((folder / moveJournalFileName).string())};

    stack.gmail = loadGmailAccess(settings);

    LocalBackend::ProviderMap providers =
        buildProviders(stack.storage->listAccounts(), *stack.gmail, stack.tokenStore, stack.imapCredStore, stack.imap);
    stack.backend = std::make_shared<LocalBackend>(
        stack.storage, std::move(providers), stack.tokenStore, stack.imapCredStore, settings.pollInterval,
        std::make_shared<SystemClock>(), std::make_shared<FileMoveIntentLog>((folder / moveIntentsFileName).string()));
    return stack;
}

}  // namespace qh
