#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "App/Settings/SettingsView.h"
#include "Core/CredentialStores.h"
#include "Core/StorageClient.h"

namespace qh {

class CloudBackend;

// The browser sign-in of a Gmail account: its tokens and the signed-in mailbox's address.
using GmailSignIn = std::function<std::pair<TokenSet, std::string>(std::stop_token stop)>;

// Local mode: signs in again; when the mailbox is the account's own, its new tokens replace the
// stored ones under the same id and the account is active again.
GmailReconnectFlow localGmailReconnectFlow(GmailSignIn signIn, std::shared_ptr<KeychainTokenStore> tokenStore,
                                           std::shared_ptr<StorageClient> storage);

// Cloud mode: the server re-authorises the account through its own page in the browser.
GmailReconnectFlow cloudGmailReconnectFlow(std::shared_ptr<CloudBackend> backend);

}  // namespace qh
