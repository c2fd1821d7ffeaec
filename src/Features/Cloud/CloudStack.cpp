/*
 * Wires the cloud stack. Each option left empty takes the application's default. The pieces are
 * built in dependency order: cache store, token store, session manager, API client, then backend.
 * The stored session is restored before the backend is handed out.
 */
#include "Features/Cloud/CloudStack.h"

#include "Features/Backend/AppLog.h"
#include "Features/Cloud/ServerURL.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {

std::string cloudSessionKeychainService() {
    return std::string(AppLog::subsystem) + ".cloud";
}

std::shared_ptr<CloudBackend> makeCloudStack(const CloudStackOptions& options) {
    const auto cacheFile = options.cacheFile ? *options.cacheFile : cloudCacheStoreURL();
    auto cacheStore = std::make_shared<CacheStore>(cacheFile.string());
    auto tokenStore = options.tokenStore
                          ? options.tokenStore
                          : std::make_shared<SystemKeychainTokenStore>(cloudSessionKeychainService());
    auto sessionManager = std::make_shared<SessionManager>(std::move(tokenStore));
    APIClient::Configuration config{options.baseURL ? *options.baseURL : resolveServerURL(), 30.0};
    config.stop = options.stop;
    auto apiClient = std::make_shared<APIClient>(std::move(config), options.session,
                                                 [sessionManager] { return sessionManager->token(); });
    auto backend = std::make_shared<CloudBackend>(std::move(apiClient), std::move(cacheStore),
                                                  std::move(sessionManager));
    backend->restoreSession();
    return backend;
}

}  // namespace qh
