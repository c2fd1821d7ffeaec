/*
 * Assembles the local mode's engine off the GUI thread: buildLocalStack opens the mode's store
 * and, outside fake mode, creates the keychain stores, the IMAP move journal and connection, the
 * Gmail access and one provider per stored account, then hands them all to a LocalBackend that is
 * not started. When no Gmail client can be loaded, tryLoadGmailAccess turns the oauthFailed error
 * into a reason string. buildProviders gives that reason to every stored Gmail account through a
 * provider that fails each call, so IMAP accounts and the rest of the application keep working.
 * The helpers above it resolve where configuration, data and user settings come from, with the
 * process environment as input.
 */
#include "App/Shell/LocalStack.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

#include <cstdlib>

#include "Features/Backend/StandardSettings.h"
#include "Providers/Gmail/GmailProviderError.h"
#include "Features/Local/MoveIntents.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"
#include "Storage/StorageContainer.h"
#include "Storage/StoreLocation.h"
#include "Storage/SwiftDataStorageClient.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

// A stored Gmail account in a build without a Gmail client: every call fails with the reason,
// which the account's sync state then shows, and the rest of the application runs as usual.
class UnavailableGmailProvider final : public MailProvider {
public:
    // Keeps the account so that account() still answers; only the mail operations fail.
    UnavailableGmailProvider(Account account, std::string reason)
        : account_(std::move(account)), reason_(std::move(reason)) {}

    const Account& account() const override { return account_; }
    // fail() is [[noreturn]], so these overrides need no return statement even where they return a
    // value; every call throws.
    FetchedBatch fetchNewMessages(const std::optional<SyncCursor>&) override { fail(); }
    void moveToSpam(const std::vector<MessageID>&) override { fail(); }
    void restoreFromSpam(const MessageID&) override { fail(); }
    std::vector<Message> searchInbox(const Rule&) override { fail(); }
    std::vector<Message> listInbox() override { fail(); }
    std::vector<std::string> listFolders() override { fail(); }
    void createFolder(const std::string&) override { fail(); }
    void moveToFolder(const std::vector<MessageID>&, const std::string&) override { fail(); }
    void restoreFromFolder(const MessageID&, const std::string&) override { fail(); }
    std::string fetchBody(const MessageID&) override { fail(); }

private:
    // Throws the same oauthFailed kind that tryLoadGmailAccess catches, carrying the stored reason
    // text.
    [[noreturn]] void fail() const { throw GmailProviderError::oauthFailed(reason_); }

    const Account account_;
    const std::string reason_;
};

}  // namespace

std::vector<std::filesystem::path> defaultOAuthConfigFiles(const EnvironmentLookup& environment) {
    std::vector<std::filesystem::path> files;
    // A user configures Gmail without rebuilding and without root. A relative XDG_CONFIG_HOME is
    // invalid and ignored.
    const auto configHome = environment("XDG_CONFIG_HOME");
    const auto home = environment("HOME");
    std::filesystem::path userFolder;
    // Example: XDG_CONFIG_HOME="/x" gives /x/quillharbor/<configFileName>; with it unset or
    // relative and HOME="/home/u", /home/u/.config/quillharbor/<configFileName>; with neither set,
    // only the default locations remain.
    if (configHome && configHome->starts_with('/'))
        userFolder = *configHome;
    else if (home && !home->empty())
        userFolder = std::filesystem::path(*home) / ".config";
    // The user file is placed ahead of every default location in the list.
    if (!userFolder.empty()) files.push_back(userFolder / "quillharbor" / OAuthClientConfig::configFileName);
    for (auto& file : OAuthClientConfig::defaultConfigFiles()) files.push_back(std::move(file));
    return files;
}

GmailConnection CompositionSettings::defaultGmailConnection() {
    GmailConnection connection;
    // The sign-in runs on a worker; the browser is asked from the GUI thread, and only for https.
    connection.openURL = [](const std::string& url) {
        const QUrl address(QString::fromStdString(url));
        // Any other scheme is dropped without a message, so file: or custom URLs never reach the
        // desktop handler.
        if (address.scheme() != QStringLiteral("https")) return;
        // The address is captured by value, so the queued call does not depend on the worker's
        // stack.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [address] { QDesktopServices::openUrl(address); }, Qt::QueuedConnection);
    };
    return connection;
}

std::filesystem::path CompositionSettings::resolvedDataFolder() const {
    // Any given folder goes through privateFolder. An empty one falls back to the application
    // support directory.
    if (dataFolder.empty()) return applicationSupportDirectory();
    return privateFolder(dataFolder);
}

const SettingsStore& CompositionSettings::resolvedUserDefaults() const {
    return userDefaults ? *userDefaults : *standardSettings();
}

// An unset variable or any other value, such as "true" or "01", leaves fake mode off.
bool CompositionSettings::usesFakeMode() const { return environment("QUILLHARBOR_USE_FAKE") == "1"; }

OAuthClientConfig loadGmailOAuthConfig(const CompositionSettings& settings) {
    return OAuthClientConfig::applicationSettings(settings.oauthConfigFiles);
}

GmailAccess loadGmailAccess(const CompositionSettings& settings) {
    OAuthClientConfig config = loadGmailOAuthConfig(settings);
    // The refresh grant is built once here, with one HTTP client and the configured token URL, and
    // travels inside the returned access.
    TokenRefreshing refreshing{config, std::make_shared<URLSessionHTTPClient>(), settings.gmail.endpoints.tokenURL};
    return GmailAccess{config, refreshing, settings.gmail};
}

std::variant<GmailAccess, std::string> tryLoadGmailAccess(const CompositionSettings& settings) {
    try {
        return loadGmailAccess(settings);
    } catch (const GmailProviderError& error) {
        // Only a build without a client gets here: IMAP accounts need none.
        if (error.kind() != GmailProviderError::Kind::oauthFailed) throw;
        // This text becomes gmailUnavailable, the reason each unavailable Gmail provider and add
        // flow reports.
        return error.text();
    }
}

LocalBackend::ProviderMap buildProviders(const std::vector<Account>& accounts, const std::optional<GmailAccess>& gmail,
                                         const std::string& gmailUnavailable,
                                         const std::shared_ptr<KeychainTokenStore>& tokenStore,
                                         const std::shared_ptr<IMAPCredentialStore>& imapCredStore,
                                         const IMAPConnection& imap) {
    LocalBackend::ProviderMap providers;
    // insert_or_assign lets a later account with a duplicate id replace the provider of an earlier
    // one.
    for (const Account& account : accounts) {
        if (account.provider == ProviderKind::imap) {
            std::optional<IMAPCredentialBundle> credentials = imapCredStore->load(account.id);
            if (!credentials) continue;  // its polls fail later, in the scanner
            providers.insert_or_assign(account.id, makeIMAPProvider(account, *credentials, imap));
        } else if (gmail) {
            // No token is read here: a Gmail account without tokens fails at its first poll.
            providers.insert_or_assign(account.id, gmail->makeProvider(account, tokenStore));
        } else {
            // The reason string is copied into each unavailable provider, one per Gmail account.
            providers.insert_or_assign(account.id, std::make_shared<UnavailableGmailProvider>(account, gmailUnavailable));
        }
    }
    return providers;
}

LocalStack buildLocalStack(const CompositionSettings& settings) {
    // A file-system error here ends the build before any store is opened.
    const std::filesystem::path folder = settings.resolvedDataFolder();
    const bool fake = settings.usesFakeMode();
    LocalStack stack;
    stack.storage = std::make_shared<SwiftDataStorageClient>(
        StorageContainer::make(folder / (fake ? fakeStoreFileName : storeFileName)));
    // In fake mode, storage is the only member set. Keychain stores, IMAP connection, Gmail access
    // and backend stay empty for the caller to fill.
    if (fake) return stack;

    stack.tokenStore = std::make_shared<SystemKeychainTokenStore>(applicationIdentifier, settings.secrets);
    stack.imapCredStore = std::make_shared<SystemKeychainIMAPCredentialStore>(applicationIdentifier, settings.secrets);
    // droppedLines is checked right after opening, before the journal is moved into the IMAP
    // connection.
    auto journal = std::make_shared<FileMoveJournal>((folder / moveJournalFileName).string());
    // What the unreadable lines held is gone: moves they named are no longer found after a cut.
    if (journal->droppedLines() > 0)
        AppLog::backend().error("openMoveJournal dropped={} unreadable lines", journal->droppedLines());
    stack.imap = IMAPConnection{settings.imapOptions, std::move(journal)};

    // Only the oauthFailed case comes back as a string; any other Gmail error escapes and fails
    // the whole build.
    auto gmail = tryLoadGmailAccess(settings);
    if (auto* access = std::get_if<GmailAccess>(&gmail))
        stack.gmail = std::move(*access);
    else
        stack.gmailUnavailable = std::get<std::string>(gmail);

    // When Gmail loaded, the reason defaults to an empty string, which buildProviders never uses
    // because gmail is set.
    LocalBackend::ProviderMap providers =
        buildProviders(stack.storage->listAccounts(), stack.gmail, stack.gmailUnavailable.value_or(""),
                       stack.tokenStore, stack.imapCredStore, stack.imap);
    // The backend shares the providers' storage and keychain stores and gets a system clock and
    // the intent log beside the journal. It is not started here.
    stack.backend = std::make_shared<LocalBackend>(
        stack.storage, std::move(providers), stack.tokenStore, stack.imapCredStore, settings.pollInterval,
        std::make_shared<SystemClock>(), std::make_shared<FileMoveIntentLog>((folder / moveIntentsFileName).string()));
    return stack;
}

}  // namespace qh
