#pragma once

#include <memory>

#include "CloudFake/FakeCloudServer.h"
#include "Core/CredentialStores.h"
#include "Core/SettingsStore.h"
#include "Features/Cloud/CloudBackend.h"

namespace qh::bench {

// The cloud backend as the application builds it, signed in to the fake server, with an in-memory
// offline cache.
inline std::shared_ptr<CloudBackend> signedInBackend(test::FakeCloudServer& server) {
    auto sessionManager = std::make_shared<SessionManager>(std::make_shared<InMemoryTokenStore>());
    sessionManager->storeToken(server.issueSessionToken());
    auto apiClient = std::make_shared<APIClient>(
        APIClient::Configuration{server.baseURL(), 30}, nullptr,
        [sessionManager] { return sessionManager->token(); }, std::make_shared<InMemorySettingsStore>());
    return std::make_shared<CloudBackend>(apiClient, std::make_shared<CacheStore>(":memory:"), sessionManager);
}

}  // namespace qh::bench
