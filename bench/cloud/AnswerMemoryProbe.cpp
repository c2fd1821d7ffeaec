// Asks a cloud server for one answer through the client and says how it went; run under
// `/usr/bin/time -v` for the peak memory that answer cost. An upload sends a snapshot of that many
// ordinary log entries, made here.
//   cloud_answer_probe BASE_URL getMe|listAccounts|fetchInbox|fetchBody|fetchLog|downloadSnapshot
//   cloud_answer_probe BASE_URL uploadSnapshot ENTRIES
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Features/Cloud/APIClient.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s BASE_URL OPERATION [ENTRIES]\n", argv[0]);
        return 2;
    }
    const std::string operation = argv[2];
    qh::APIClient client(
        qh::APIClient::Configuration{argv[1], 30, 120}, nullptr,
        [] { return std::optional<std::string>("probe-token"); },
        std::make_shared<qh::InMemorySettingsStore>());
    const auto account = *qh::UUID::fromString("0A0B0C0D-1111-2222-3333-444455556666");
    try {
        size_t count = 0;
        if (operation == "getMe") {
            count = client.getMe().email.value_or("").size();
        } else if (operation == "listAccounts") {
            count = client.listAccounts().size();
        } else if (operation == "fetchInbox") {
            count = client.fetchInbox(account, 500).size();
        } else if (operation == "fetchBody") {
            count = client.fetchBody(account, qh::MessageID{qh::ProviderKind::imap, "m1"}).size();
        } else if (operation == "fetchLog") {
            count = client.fetchLog(account, 1000).size();
        } else if (operation == "downloadSnapshot") {
            count = client.downloadSnapshot().logEntries.size();
        } else if (operation == "uploadSnapshot" && argc == 4) {
            qh::MigrationSnapshot snapshot;
            const auto entries = std::strtoul(argv[3], nullptr, 10);
            for (unsigned long i = 0; i < entries; ++i)
                snapshot.logEntries.push_back(qh::AutoMoveLogEntry{
                    qh::UUID::random(), account,
                    qh::MessageID{qh::ProviderKind::imap, "m" + std::to_string(i)},
                    qh::MessageSnapshot{qh::EmailAddress::make("a@x.com"), "s", qh::Date{60}},
                    qh::UUID::random(), qh::Date{60}, false, qh::RuleDestination::spam()});
            client.uploadSnapshot(snapshot);
            count = snapshot.logEntries.size();
        } else {
            std::fprintf(stderr, "unknown operation %s\n", operation.c_str());
            return 2;
        }
        std::printf("accepted: %zu\n", count);
    } catch (const qh::APIClientError& error) {
        const std::string text = error.text();
        std::printf("refused: %.200s%s\n", text.c_str(), text.size() > 200 ? "..." : "");
    }
    return 0;
}
