#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Core/CredentialStores.h"
#include "Features/Cloud/CloudBackend.h"

namespace qh {

class HTTPClient;

// What the cloud stack is built over; every field left empty takes the application's own.
struct CloudStackOptions {
    // Default: cloudCacheStoreURL().
    std::optional<std::filesystem::path> cacheFile;
    // Default: the keychain under the application identifier followed by ".cloud".
    std::shared_ptr<KeychainTokenStore> tokenStore;
    // Default: resolveServerURL().
    std::optional<std::string> baseURL;
    std::shared_ptr<HTTPClient> session;
    // Ends every request of the API client once asked: the application's quit.
    std::stop_token stop;
};

// Builds the offline cache, session manager, API client (30-second timeout) and cloud backend, and
// restores the stored session. Both modes use it: in local mode the side backend for migration
// must know the signed-in session, or migration could never start. Throws when the cache cannot
// be opened.
std::shared_ptr<CloudBackend> makeCloudStack(const CloudStackOptions& options = {});

// The keychain service of the cloud session: the application identifier followed by ".cloud".
std::string cloudSessionKeychainService();

}  // namespace qh
