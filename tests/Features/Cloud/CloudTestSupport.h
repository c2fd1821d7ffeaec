#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CloudFake/FakeCloudServer.h"
#include "Common/TempDir.h"
#include "Common/TimeScale.h"
#include "Core/SettingsStore.h"
#include "Features/Backend/AppLog.h"
#include "Features/Backend/StandardSettings.h"
#include "Features/Cloud/CloudBackend.h"

namespace qh::test {

// Log lines of one category written by this test process, in order.
inline std::vector<LogEntry> logLines(const std::string& category) {
    std::vector<LogEntry> out;
    for (auto& entry : processLogBuffer().entries(Date{-1e12}, AppLog::subsystem))
        if (entry.category == category) out.push_back(std::move(entry));
    return out;
}

inline std::vector<std::string> logMessages(const std::string& category) {
    std::vector<std::string> out;
    for (const auto& entry : logLines(category)) out.push_back(entry.message);
    return out;
}

inline bool anyLogContains(const std::string& text) {
    const auto entries = processLogBuffer().entries(Date{-1e12}, AppLog::subsystem);
    return std::any_of(entries.begin(), entries.end(),
                       [&](const LogEntry& e) { return e.message.find(text) != std::string::npos; });
}

// "VerboseLogging" switched on in the standard settings for one test, as a user would: debug
// lines are kept only then.
struct VerboseLogging {
    explicit VerboseLogging(
        std::shared_ptr<SettingsStore> settings = std::make_shared<InMemorySettingsStore>()) {
        settings->setBool(std::string(AppLog::verboseLoggingKey), true);
        setStandardSettings(std::move(settings));
    }
    ~VerboseLogging() { setStandardSettings(nullptr); }
    VerboseLogging(const VerboseLogging&) = delete;
    VerboseLogging& operator=(const VerboseLogging&) = delete;
};

// An entry moved to spam at `movedAt`, of an IMAP message "m<movedAt>".
inline AutoMoveLogEntry makeLogEntry(const UUID& accountID, double movedAt) {
    return AutoMoveLogEntry{UUID::random(),
                            accountID,
                            MessageID{ProviderKind::imap, "m" + std::to_string(static_cast<int>(movedAt))},
                            MessageSnapshot{EmailAddress::make("a@x.com"), "s", Date{60}},
                            std::nullopt,
                            Date{movedAt},
                            false,
                            RuleDestination::spam()};
}

// A snapshot transfer's pace for this build: as long to stall and as slow a floor as the build is
// slow, like every other limit a test sets.
inline TransferPace scaledPace(TransferPace pace) {
    return {scaledSeconds(pace.stallSeconds), pace.minimumBytesPerSecond / timeScale};
}

// A cloud backend over the fake server, an in-memory cache and an in-memory keychain.
struct CloudRig {
    explicit CloudRig(FakeCloudServer& server) : server(server) {
        sessionManager = std::make_shared<SessionManager>(tokenStore);
        cacheStore = std::make_shared<CacheStore>(":memory:");
    }

    // Call once the server runs: the client needs its port.
    std::shared_ptr<CloudBackend> makeBackend(std::shared_ptr<EventStreamClient> events = nullptr,
                                              CloudBackend::Bounds bounds = {},
                                              double requestSeconds = test::scaledSeconds(10),
                                              TransferPace snapshotPace = scaledPace(qh::snapshotPace)) {
        APIClient::Configuration config{server.baseURL(), requestSeconds, std::max(60.0, 2 * requestSeconds),
                                        downloads.path()};
        config.snapshotPace = snapshotPace;
        apiClient = std::make_shared<APIClient>(
            config, nullptr, [session = sessionManager] { return session->token(); }, settings);
        backend = std::make_shared<CloudBackend>(apiClient, cacheStore, sessionManager, std::move(events), bounds);
        return backend;
    }

    // Stores a token the fake accepts.
    std::string signIn() {
        const auto token = server.issueSessionToken();
        sessionManager->storeToken(token);
        return token;
    }

    FakeCloudServer& server;
    // Where snapshot downloads wait to be read.
    TempDir downloads{"qh-cloud-downloads"};
    std::shared_ptr<InMemoryTokenStore> tokenStore = std::make_shared<InMemoryTokenStore>();
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    std::shared_ptr<SessionManager> sessionManager;
    std::shared_ptr<APIClient> apiClient;
    std::shared_ptr<CacheStore> cacheStore;
    std::shared_ptr<CloudBackend> backend;
};

}  // namespace qh::test
