// Asks a cloud server for one answer through the client and says how it went; run under
// `/usr/bin/time -v` for the peak memory that answer cost. An upload sends a snapshot of that many
// log entries with subjects of that many bytes (1 unless given), made here; a pull takes the
// server's snapshot into a local store made in FOLDER, as "Pull Data from Cloud" does.
//   cloud_answer_probe BASE_URL getMe|listAccounts|fetchInbox|fetchBody|fetchLog|downloadSnapshot
//   cloud_answer_probe BASE_URL uploadSnapshot ENTRIES [SUBJECT_BYTES]
//   cloud_answer_probe BASE_URL pullToLocal FOLDER
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Features/Cloud/APIClient.h"
#include "Features/Cloud/CloudBackend.h"
#include "Features/Cloud/MigrationCoordinator.h"
#include "Features/Local/LocalBackend.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"

namespace {

// The local backend over a store file in `folder`, and the cloud backend signed in over `client`.
qh::MigrationResult pullToLocal(const std::shared_ptr<qh::APIClient>& client,
                                const std::filesystem::path& folder) {
    auto storage =
        std::make_shared<qh::SwiftDataStorageClient>(qh::StorageContainer::make(folder / "store.sqlite"));
    auto local = std::make_shared<qh::LocalBackend>(
        storage, qh::LocalBackend::ProviderMap{}, std::make_shared<qh::InMemoryTokenStore>(),
        std::make_shared<qh::InMemoryIMAPCredentialStore>(), 120.0);
    auto session = std::make_shared<qh::SessionManager>(std::make_shared<qh::InMemoryTokenStore>());
    session->storeToken("probe-token");
    auto cloud =
        std::make_shared<qh::CloudBackend>(client, std::make_shared<qh::CacheStore>(":memory:"), session);
    return qh::MigrationCoordinator(local, cloud).pullToLocal();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s BASE_URL OPERATION [ENTRIES [SUBJECT_BYTES] | FOLDER]\n", argv[0]);
        return 2;
    }
    const std::string operation = argv[2];
    qh::APIClient::Configuration config{argv[1], 30, 120};
    if (operation == "pullToLocal" && argc == 4) config.temporaryFolder = argv[3];
    auto client = std::make_shared<qh::APIClient>(
        config, nullptr, [] { return std::optional<std::string>("probe-token"); },
        std::make_shared<qh::InMemorySettingsStore>());
    const auto account = *qh::UUID::fromString("0A0B0C0D-1111-2222-3333-444455556666");
    const auto started = std::chrono::steady_clock::now();
    try {
        size_t count = 0;
        if (operation == "getMe") {
            count = client->getMe().email.value_or("").size();
        } else if (operation == "listAccounts") {
            count = client->listAccounts().size();
        } else if (operation == "fetchInbox") {
            count = client->fetchInbox(account, 500).size();
        } else if (operation == "fetchBody") {
            count = client->fetchBody(account, qh::MessageID{qh::ProviderKind::imap, "m1"}).size();
        } else if (operation == "fetchLog") {
            count = client->fetchLog(account, 1000).size();
        } else if (operation == "downloadSnapshot") {
            count = client->downloadSnapshot().logEntries.size();
        } else if (operation == "uploadSnapshot" && argc >= 4) {
            qh::MigrationSnapshot snapshot;
            const auto entries = std::strtoul(argv[3], nullptr, 10);
            const std::string subject(argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 1, 's');
            for (unsigned long i = 0; i < entries; ++i)
                snapshot.logEntries.push_back(qh::AutoMoveLogEntry{
                    qh::UUID::random(), account,
                    qh::MessageID{qh::ProviderKind::imap, "m" + std::to_string(i)},
                    qh::MessageSnapshot{qh::EmailAddress::make("a@x.com"), subject, qh::Date{60}},
                    qh::UUID::random(), qh::Date{60}, false, qh::RuleDestination::spam()});
            client->uploadSnapshot(snapshot);
            count = snapshot.logEntries.size();
        } else if (operation == "pullToLocal" && argc == 4) {
            count = static_cast<size_t>(pullToLocal(client, argv[3]).logEntriesImported);
        } else {
            std::fprintf(stderr, "unknown operation %s\n", operation.c_str());
            return 2;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::printf("accepted: %zu in %.2f s\n", count, took.count());
    } catch (const qh::APIClientError& error) {
        const std::string text = error.text();
        std::printf("refused: %.200s%s\n", text.c_str(), text.size() > 200 ? "..." : "");
    }
    return 0;
}
