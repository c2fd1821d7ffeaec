// Asks a cloud server for one answer through the client and says how it went; run under
// `/usr/bin/time -v` for the peak memory that answer cost. An upload sends a snapshot of that many
// log entries with subjects of that many bytes (1 unless given), made here; a pull takes the
// server's snapshot into a local store made in FOLDER, as "Pull Data from Cloud" does. A push sends
// the local store in FOLDER to the server, as "Push to Cloud" does; fillLocal makes that store first
// (one account and its log), in a run of its own so that its cost is not the push's.
//   cloud_answer_probe BASE_URL getMe|listAccounts|fetchInbox|fetchBody|fetchLog|downloadSnapshot
//   cloud_answer_probe BASE_URL uploadSnapshot ENTRIES [SUBJECT_BYTES]
//   cloud_answer_probe BASE_URL pullToLocal|pushFromLocal FOLDER
//   cloud_answer_probe - fillLocal FOLDER ENTRIES SUBJECT_BYTES
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Core/ProcessSetup.h"
#include "Features/Cloud/APIClient.h"
#include "Features/Cloud/CloudBackend.h"
#include "Features/Cloud/MigrationCoordinator.h"
#include "Features/Local/LocalBackend.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"

namespace {

const auto probeAccount = *qh::UUID::fromString("0A0B0C0D-1111-2222-3333-444455556666");

qh::AutoMoveLogEntry logEntry(unsigned long i, const std::string& subject) {
    return qh::AutoMoveLogEntry{qh::UUID::random(),
                                probeAccount,
                                qh::MessageID{qh::ProviderKind::imap, "m" + std::to_string(i)},
                                qh::MessageSnapshot{qh::EmailAddress::make("a@x.com"), subject, qh::Date{60}},
                                qh::UUID::random(),
                                qh::Date{60.0 + static_cast<double>(i)},
                                false,
                                qh::RuleDestination::spam()};
}

std::shared_ptr<qh::SwiftDataStorageClient> localStore(const std::filesystem::path& folder) {
    return std::make_shared<qh::SwiftDataStorageClient>(qh::StorageContainer::make(folder / "store.sqlite"));
}

// One account and its log, written in one transaction.
void fillLocal(const std::filesystem::path& folder, unsigned long entries, const std::string& subject) {
    auto storage = localStore(folder);
    storage->atomically([&] {
        storage->insertAccount(qh::Account{probeAccount, qh::ProviderKind::imap, "a@example.com", "A",
                                           qh::AccountStatus::active, 300, std::nullopt});
        for (unsigned long i = 0; i < entries; ++i) storage->insertLogEntry(logEntry(i, subject));
    });
}

// The local backend over a store file in `folder`, and the cloud backend signed in over `client`.
qh::MigrationCoordinator coordinator(const std::shared_ptr<qh::APIClient>& client,
                                     const std::filesystem::path& folder) {
    auto local = std::make_shared<qh::LocalBackend>(
        localStore(folder), qh::LocalBackend::ProviderMap{}, std::make_shared<qh::InMemoryTokenStore>(),
        std::make_shared<qh::InMemoryIMAPCredentialStore>(), 120.0);
    auto session = std::make_shared<qh::SessionManager>(std::make_shared<qh::InMemoryTokenStore>());
    session->storeToken("probe-token");
    auto cloud =
        std::make_shared<qh::CloudBackend>(client, std::make_shared<qh::CacheStore>(":memory:"), session);
    return qh::MigrationCoordinator(local, cloud);
}

}  // namespace

int main(int argc, char** argv) {
    qh::setUpProcess();  // as the application's main does
    if (argc < 3 || argc > 6) {
        std::fprintf(stderr, "usage: %s BASE_URL OPERATION [ENTRIES [SUBJECT_BYTES] | FOLDER [ENTRIES SUBJECT_BYTES]]\n",
                     argv[0]);
        return 2;
    }
    const std::string operation = argv[2];
    if (operation == "fillLocal") {
        if (argc != 6) return 2;
        fillLocal(argv[3], std::strtoul(argv[4], nullptr, 10),
                  std::string(std::strtoul(argv[5], nullptr, 10), 's'));
        return 0;
    }
    qh::APIClient::Configuration config{argv[1], 30, 120};
    const bool local = (operation == "pullToLocal" || operation == "pushFromLocal") && argc == 4;
    if (local) config.temporaryFolder = argv[3];
    auto client = std::make_shared<qh::APIClient>(
        config, nullptr, [] { return std::optional<std::string>("probe-token"); },
        std::make_shared<qh::InMemorySettingsStore>());
    const auto account = probeAccount;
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
        } else if (operation == "uploadSnapshot" && (argc == 4 || argc == 5)) {
            qh::MigrationSnapshot snapshot;
            const auto entries = std::strtoul(argv[3], nullptr, 10);
            const std::string subject(argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 1, 's');
            for (unsigned long i = 0; i < entries; ++i) snapshot.logEntries.push_back(logEntry(i, subject));
            client->uploadSnapshot(snapshot);
            count = snapshot.logEntries.size();
        } else if (operation == "pullToLocal" && local) {
            count = static_cast<size_t>(coordinator(client, argv[3]).pullToLocal().logEntriesImported);
        } else if (operation == "pushFromLocal" && local) {
            count = static_cast<size_t>(coordinator(client, argv[3]).migrateToCloud().logEntriesImported);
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
