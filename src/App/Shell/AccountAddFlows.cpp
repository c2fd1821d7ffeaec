/*
 * Builds what an account add needs and runs the add itself for Gmail and IMAP. A mutex-guarded
 * store holds one token set for any id and lets a mailbox that has no account yet be read.
 * GmailAccess wraps an HTTP transport in a client that authorises each request and refreshes its
 * tokens; signIn runs the loopback OAuth sign-in and then reads the profile address. The local add
 * functions give a new account a random id, active status and the added-account polling interval,
 * store its credentials, and return the account with its provider. The IMAP path saves credentials
 * only after the inbox check succeeds.
 */
#include "App/Shell/AccountAddFlows.h"

#include "MailProviderIMAP/IMAPMailProvider.h"
#include "MailProviderIMAP/IMAPProviderError.h"
#include "Providers/Gmail/AuthorizingHTTPClient.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

namespace qh {

// The id is ignored: the store answers every id with its single set. The lock keeps a load from
// seeing a save that is only half done.
std::optional<TokenSet> TransientSingleAccountTokenStore::load(const UUID&) {
    std::lock_guard lock(mutex_);
    return tokens_;
}

void TransientSingleAccountTokenStore::save(const TokenSet& tokens, const UUID&) {
    std::lock_guard lock(mutex_);
    tokens_ = tokens;
}

void TransientSingleAccountTokenStore::remove(const UUID&) {
    std::lock_guard lock(mutex_);
    tokens_.reset();
}

std::shared_ptr<HTTPClient> GmailAccess::authorizedClient(std::shared_ptr<KeychainTokenStore> tokenStore,
                                                          const UUID& accountID) const {
    // Each client gets its own copy of the refresh grant.
    TokenRefreshing grant = refreshing;
    // The inner client carries the requests. The outer one takes tokens from tokenStore under
    // accountID and refreshes them through the copied grant, which the lambda holds by value.
    return std::make_shared<AuthorizingHTTPClient>(std::make_shared<URLSessionHTTPClient>(), std::move(tokenStore),
                                                   accountID,
                                                   [grant](const TokenSet& tokens) { return grant.refresh(tokens); });
}

std::shared_ptr<MailProvider> GmailAccess::makeProvider(const Account& account,
                                                        std::shared_ptr<KeychainTokenStore> tokenStore) const {
    return std::make_shared<MailProviderGmail>(account, authorizedClient(std::move(tokenStore), account.id),
                                               providerPageSize, connection.apiBase);
}

std::pair<TokenSet, std::string> GmailAccess::signIn(std::stop_token stop) const {
    LoopbackOAuthClient oauth(config, std::make_shared<URLSessionHTTPClient>(), connection.openURL,
                              connection.endpoints);
    // The stop token reaches only this step; the profile read that follows does not take it.
    TokenSet tokens = oauth.authorize(std::move(stop));
    // The mailbox has no account yet: its profile is read under a temporary id that is never used again.
    auto transient = std::make_shared<TransientSingleAccountTokenStore>(tokens);
    auto client = authorizedClient(transient, UUID::random());
    // This address becomes both the email address and the display name in localGmailAddAccount.
    std::string address = MailProviderGmail::fetchProfile(*client, connection.apiBase).emailAddress;
    return {std::move(tokens), std::move(address)};
}

std::shared_ptr<MailProvider> makeIMAPProvider(const Account& account, const IMAPCredentialBundle& credentials,
                                               const IMAPConnection& connection) {
    auto client = std::make_shared<PostlynIMAPClient>(credentials.host, credentials.port, connection.options);
    return std::make_shared<IMAPMailProvider>(account, credentials, std::move(client), providerPageSize,
                                              connection.journal);
}

AddedAccount localGmailAddAccount(const GmailAccess& gmail, const std::shared_ptr<KeychainTokenStore>& tokenStore,
                                  std::stop_token stop) {
    auto [tokens, address] = gmail.signIn(std::move(stop));
    Account account;
    account.id = UUID::random();
    account.provider = ProviderKind::gmail;
    account.emailAddress = address;
    account.displayName = address;
    account.status = AccountStatus::active;
    account.pollingInterval = addedAccountPollingInterval;
    // A refresh during the profile read stayed in the transient store; the sign-in's set is saved.
    tokenStore->save(tokens, account.id);
    return {account, gmail.makeProvider(account, tokenStore)};
}

AddedAccount localIMAPAddAccount(const IMAPCredentialBundle& bundle, const std::string& displayName,
                                 const std::shared_ptr<IMAPCredentialStore>& credentialStore,
                                 const IMAPConnection& connection, std::stop_token stop) {
    Account account;
    account.id = UUID::random();
    account.provider = ProviderKind::imap;
    account.emailAddress = bundle.username;
    account.displayName = displayName;
    account.status = AccountStatus::active;
    account.pollingInterval = addedAccountPollingInterval;
    // The client is kept in its own variable so that the cancel callback can reach it.
    auto client = std::make_shared<PostlynIMAPClient>(bundle.host, bundle.port, connection.options);
    auto provider = std::make_shared<IMAPMailProvider>(account, bundle, client, providerPageSize, connection.journal);
    // Only the check is cut short: the provider goes on serving the account as any other.
    checkAndSaveIMAPCredentials(
        *provider, [&client] { client->cancel(); }, bundle, account.id, *credentialStore, std::move(stop));
    return {account, provider};
}

void checkAndSaveIMAPCredentials(MailProvider& provider, const std::function<void()>& cancelCheck,
                                 const IMAPCredentialBundle& bundle, const UUID& accountID,
                                 IMAPCredentialStore& credentialStore, std::stop_token stop) {
    {
        // If a stop was already requested, the callback runs at once, in the constructor. The
        // block's scope ends before the check below, so a cancel can no longer fire once listInbox
        // has returned.
        std::stop_callback cancel(stop, cancelCheck);
        // The credential check: connect, log in, discover the folders and read the inbox.
        provider.listInbox();
    }
    // A quit that came as the check ended finds nothing saved either.
    if (stop.stop_requested()) throw IMAPLibraryError("add account", "cancelled: the application is quitting");
    // Reached only if listInbox returned without throwing and no stop was requested. A failed or
    // cancelled check leaves nothing stored.
    credentialStore.save(bundle, accountID);
}

}  // namespace qh
