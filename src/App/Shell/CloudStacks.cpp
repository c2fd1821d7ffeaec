#include "App/Shell/CloudStacks.h"

#include "App/Shell/CompositionRoot.h"
#include "Features/Cloud/CloudStack.h"
#include "Features/Cloud/ServerURL.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {

std::string resolveServerURL(const CompositionSettings& settings) {
    return resolveServerURL(settings.environment("QUILLHARBOR_SERVER_URL"), settings.resolvedUserDefaults());
}

std::shared_ptr<CloudBackend> buildCloudBackend(const CompositionSettings& settings) {
    CloudStackOptions options;
    options.cacheFile = settings.resolvedDataFolder() / cloudCacheFileName;
    options.tokenStore = std::make_shared<SystemKeychainTokenStore>(cloudSessionKeychainService(), settings.secrets);
    options.baseURL = resolveServerURL(settings);
    // A quit ends every request at once: reads lose nothing, and the server keeps whatever it
    // had taken; one waiting on a server that stopped answering would hold the quit past its bound.
    options.stop = applicationStopSource().get_token();
    return makeCloudStack(options);
}

std::shared_ptr<LocalBackend> buildMigrationLocalBackend(const CompositionSettings& settings) {
    auto storage = std::make_shared<SwiftDataStorageClient>(
        StorageContainer::make(settings.resolvedDataFolder() / storeFileName));
    return std::make_shared<LocalBackend>(
        storage, LocalBackend::ProviderMap{},
        std::make_shared<SystemKeychainTokenStore>(applicationIdentifier, settings.secrets),
        std::make_shared<SystemKeychainIMAPCredentialStore>(applicationIdentifier, settings.secrets),
        settings.pollInterval);
}

AddedAccount cloudGmailAddAccount(const GmailAccess& gmail, CloudBackend& cloud, std::stop_token stop) {
    auto [tokens, address] = gmail.signIn(std::move(stop));
    Account account = cloud.addGmailAccount(address, address, tokens.refreshToken, tokens.accessToken,
                                            tokens.expiresAt);
    return {account, std::make_shared<InMemoryMailProvider>(account)};
}

AddedAccount cloudIMAPAddAccount(const IMAPCredentialBundle& bundle, const std::string& displayName,
                                 CloudBackend& cloud) {
    Account account = cloud.addIMAPAccount(bundle.username, displayName, bundle.host, bundle.port, bundle.username,
                                           bundle.password);
    return {account, std::make_shared<InMemoryMailProvider>(account)};
}

}  // namespace qh
