#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "Core/Account.h"
#include "Core/CredentialStores.h"
#include "MailProvider/MailProvider.h"
#include "MailProviderIMAP/IMAPMoveJournal.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"
#include "Providers/Gmail/LoopbackOAuthClient.h"
#include "Providers/Gmail/MailProviderGmail.h"
#include "Providers/Gmail/TokenRefreshing.h"

namespace qh {

// A new account and the mail provider that serves it.
using AddedAccount = std::pair<Account, std::shared_ptr<MailProvider>>;

// Holds one token set in memory and answers for any account id: the Gmail flows read the profile
// of a mailbox that has no account yet through it. Nothing reaches the keychain.
class TransientSingleAccountTokenStore : public KeychainTokenStore {
public:
    explicit TransientSingleAccountTokenStore(TokenSet tokens) : tokens_(std::move(tokens)) {}
    std::optional<TokenSet> load(const UUID& accountID) override;
    void save(const TokenSet& tokens, const UUID& accountID) override;
    void remove(const UUID& accountID) override;

private:
    std::mutex mutex_;
    std::optional<TokenSet> tokens_;
};

// Where the Gmail side lives and how the browser is opened; tests point these at a fake.
struct GmailConnection {
    OAuthEndpoints endpoints;
    std::string apiBase = MailProviderGmail::defaultAPIBase;
    LoopbackOAuthClient::OpenURL openURL;
};

// How IMAP providers are built: TLS options and the journal that lets a restore after a restart
// find the moved message.
struct IMAPConnection {
    IMAPConnectionOptions options;
    std::shared_ptr<IMAPMoveJournal> journal;
};

// What every Gmail provider of the process shares: the client settings and the refresh grant.
struct GmailAccess {
    OAuthClientConfig config;
    TokenRefreshing refreshing;
    GmailConnection connection;

    // An HTTP client that adds the account's tokens from `tokenStore` and refreshes them.
    std::shared_ptr<HTTPClient> authorizedClient(std::shared_ptr<KeychainTokenStore> tokenStore,
                                                 const UUID& accountID) const;
    std::shared_ptr<MailProvider> makeProvider(const Account& account,
                                               std::shared_ptr<KeychainTokenStore> tokenStore) const;
    // The browser sign-in and the signed-in mailbox's address. A stop request cancels the sign-in.
    std::pair<TokenSet, std::string> signIn(std::stop_token stop) const;
};

std::shared_ptr<MailProvider> makeIMAPProvider(const Account& account, const IMAPCredentialBundle& credentials,
                                               const IMAPConnection& connection);

// The page size of every provider the application builds.
inline constexpr int providerPageSize = 50;
// The polling interval that locally added accounts record (the scanner polls every 120 s anyway).
inline constexpr double addedAccountPollingInterval = 180.0;

// Local mode. Each blocks; run it off the GUI thread. Any failure is thrown unchanged.
// Signs in, reads the profile through a transient token store, saves the tokens under a new
// account id and returns the account with its provider.
AddedAccount localGmailAddAccount(const GmailAccess& gmail, const std::shared_ptr<KeychainTokenStore>& tokenStore,
                                  std::stop_token stop = {});
// Checks the credentials by listing the inbox, then saves them under a new account id. A stop
// request closes the connection under the check, which then fails at once; nothing is saved.
AddedAccount localIMAPAddAccount(const IMAPCredentialBundle& bundle, const std::string& displayName,
                                 const std::shared_ptr<IMAPCredentialStore>& credentialStore,
                                 const IMAPConnection& connection, std::stop_token stop = {});
// Its last steps: lists the inbox through `provider`, which `cancelCheck` cuts short once a stop
// is requested, then saves the credentials under the account's id unless a stop came meanwhile.
void checkAndSaveIMAPCredentials(MailProvider& provider, const std::function<void()>& cancelCheck,
                                 const IMAPCredentialBundle& bundle, const UUID& accountID,
                                 IMAPCredentialStore& credentialStore, std::stop_token stop);

}  // namespace qh
