#include "App/Settings/ReconnectFlows.h"

#include <QCoreApplication>
#include <QUrl>

#include "App/Settings/DesktopServices.h"
#include "Core/Error.h"
#include "Core/Text.h"
#include "Features/Cloud/CloudBackend.h"
#include "Features/State/Async.h"

namespace qh {

GmailReconnectFlow localGmailReconnectFlow(GmailSignIn signIn, std::shared_ptr<KeychainTokenStore> tokenStore,
                                           std::shared_ptr<StorageClient> storage) {
    return [signIn = std::move(signIn), tokenStore = std::move(tokenStore),
            storage = std::move(storage)](const Account& account) {
        return runBlocking([signIn, tokenStore, storage, account] {
            auto [tokens, address] = signIn(std::stop_token{});
            // Tokens of another mailbox must not be filed under this account.
            if (lowercased(address) != lowercased(account.emailAddress))
                throw GenericError("Settings", -1,
                                   "Signed in as " + address + ", not as " + account.emailAddress + ".");
            tokenStore->save(tokens, account.id);
            // Only the status changes: the stored account's cursor and name may be newer than this copy.
            storage->atomically([&] {
                if (std::optional<Account> stored = findAccount(*storage, account.id)) {
                    stored->status = AccountStatus::active;
                    storage->updateAccount(*stored);
                }
            });
        });
    };
}

GmailReconnectFlow cloudGmailReconnectFlow(std::shared_ptr<CloudBackend> backend) {
    return [backend = std::move(backend)](const Account&) {
        Promise<void> done;
        whenDone(qApp, runBlocking([backend] { return backend->startGmailOAuth(); }),
                 [done](Outcome<std::string> address) {
                     if (address.failed()) {
                         done.fail(address.error());
                         return;
                     }
                     desktopServices().openWebPage(QUrl(QString::fromStdString(address.value())));
                     done.succeed();
                 });
        return done.future();
    };
}

}  // namespace qh
