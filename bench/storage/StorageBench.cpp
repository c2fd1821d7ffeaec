// The local store under the poll's load: reading the newest log entries of one account from a store
// of 100,000 entries in 20 accounts, and writing 10,000 entries one save each, each next to the same
// work done with plain SQLite statements on the same schema and with the same decoding.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "Core/ProcessSetup.h"
#include "Storage/Records.h"
#include "common/SummaryReporter.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"

namespace {

namespace fs = std::filesystem;
using namespace qh;

// Entries go to accounts round-robin, 5000 per account, so the newest 1000 of one account always
// exist.
constexpr int accountCount = 20;
constexpr int entryCount = 100000;
constexpr int insertCount = 10000;

// n sets every varying field. Dates grow with n, so the newest entries of an account are the ones
// with the highest n. Senders cycle through 97 addresses.
AutoMoveLogEntry makeEntry(const UUID& accountID, int n) {
    return AutoMoveLogEntry{UUID::random(),
                            accountID,
                            MessageID{ProviderKind::imap, std::to_string(100000 + n)},
                            MessageSnapshot{EmailAddress{"sender" + std::to_string(n % 97) + "@example.com", "Sender"},
                                            "Weekly offer number " + std::to_string(n), Date{750000000.0 + n}},
                            std::nullopt,
                            Date{760000000.0 + n},
                            false,
                            RuleDestination::folder("Offers")};
}

// A store file with the benchmark's 100,000 entries, made once and copied for every insert run.
struct Fixture {
    // Temporary folder holding the seed and the copies, removed with everything in it by the
    // destructor.
    fs::path folder;
    fs::path seed;
    std::vector<UUID> accounts;

    // mkdtemp fills in the XXXXXX in place, which is why it is given the string's writable buffer.
    // All 100,000 inserts go through one context and a single save.
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "qh-storage-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        seed = folder / "seed.sqlite";
        for (int i = 0; i < accountCount; ++i) accounts.push_back(UUID::random());
        auto container = StorageContainer::make(seed);
        ModelContext context(container);
        for (int n = 0; n < entryCount; ++n) context.insert(AutoMoveLogModel(makeEntry(accounts[n % accountCount], n)));
        context.save();
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor, which runs
    // at program exit for the static instance.
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Deletes any earlier copy and its -wal and -shm files first. copy_file fails when the target
    // already exists, and leftover companion files would sit beside a fresh main file.
    fs::path freshCopy(const std::string& name) const {
        const fs::path target = folder / name;
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(target.string() + suffix);
        fs::copy_file(seed, target);
        return target;
    }
};

// Built on first use, which falls outside the timed loop of whichever benchmark asks first.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The client is opened once. Each iteration reads the newest 1000 of account 7's 5000 entries, and
// a short result marks the run as errored.
void BM_NewestLogEntries(benchmark::State& state) {
    auto& f = fixture();
    SwiftDataStorageClient client(StorageContainer::make(f.seed));
    for (auto _ : state) {
        auto entries = client.listLogEntries(f.accounts[7], 1000);
        if (entries.size() != 1000) state.SkipWithError("expected 1000 entries");
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_NewestLogEntries)->Unit(benchmark::kMillisecond);

// SQLITE_DONE and SQLITE_ROW also count as success, so step results can pass through here. Any
// other code throws with SQLite's message.
void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Copies only a 16-byte value. Any other size leaves the UUID as default-constructed.
UUID uuidColumn(sqlite3_stmt* statement, int column) {
    UUID id;
    if (sqlite3_column_bytes(statement, column) == 16)
        std::memcpy(id.bytes.data(), sqlite3_column_blob(statement, column), 16);
    return id;
}

// The view points into SQLite's own buffer, which stays valid only until the statement steps or
// resets, so each row is decoded before the next step. A NULL column gives an empty view.
std::string_view blobColumn(sqlite3_stmt* statement, int column) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
    return data ? std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                : std::string_view();
}

// The same read with a hand-written statement, prepared once, and the same decoding of each row.
void BM_NewestLogEntriesRawSQLite(benchmark::State& state) {
    // Opens the seed directly and prepares the query once, outside the loop, so each iteration
    // pays only for binding, stepping and decoding.
    auto& f = fixture();
    sqlite3* db = nullptr;
    check(db, sqlite3_open(f.seed.c_str(), &db));
    sqlite3_stmt* select = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "SELECT id, accountID, messageIDData, snapshotData, ruleID, movedAt, restored, "
                                 "destinationKind, destinationName FROM AutoMoveLogModel WHERE accountID = ? "
                                 "ORDER BY movedAt DESC LIMIT ?",
                                 -1, &select, nullptr));
    for (auto _ : state) {
        sqlite3_bind_blob(select, 1, f.accounts[7].bytes.data(), 16, SQLITE_STATIC);
        sqlite3_bind_int64(select, 2, 1000);
        std::vector<AutoMoveLogEntry> entries;
        int rc = 0;
        while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
            std::optional<UUID> ruleID;
            // A NULL ruleID column becomes an absent rule ID rather than a UUID.
            if (sqlite3_column_type(select, 4) != SQLITE_NULL) ruleID = uuidColumn(select, 4);
            std::optional<std::string> destinationName;
            if (sqlite3_column_type(select, 8) != SQLITE_NULL)
                destinationName = reinterpret_cast<const char*>(sqlite3_column_text(select, 8));
            entries.push_back(AutoMoveLogEntry{
                uuidColumn(select, 0), uuidColumn(select, 1), decodeJsonText<MessageID>(blobColumn(select, 2)),
                decodeJsonText<MessageSnapshot>(blobColumn(select, 3)), ruleID,
                Date{sqlite3_column_double(select, 5)}, sqlite3_column_int(select, 6) != 0,
                destinationFromStored(reinterpret_cast<const char*>(sqlite3_column_text(select, 7)), destinationName)});
        }
        // The loop stops on SQLITE_DONE or on an error, and an error throws here. The reset lets
        // the next iteration run the same statement again.
        check(db, rc);
        sqlite3_reset(select);
        if (entries.size() != 1000) state.SkipWithError("expected 1000 entries");
        benchmark::DoNotOptimize(entries);
    }
    // The statement is finalized before the connection closes.
    sqlite3_finalize(select);
    sqlite3_close(db);
}
BENCHMARK(BM_NewestLogEntriesRawSQLite)->Unit(benchmark::kMillisecond);

void BM_InsertLogEntriesClient(benchmark::State& state) {
    auto& f = fixture();
    // Copying the seed, opening the client and building the entries happen with the clock paused.
    // Only the 10,000 inserts and closing the store are timed.
    for (auto _ : state) {
        state.PauseTiming();
        auto client = std::make_unique<SwiftDataStorageClient>(StorageContainer::make(f.freshCopy("client.sqlite")));
        std::vector<AutoMoveLogEntry> entries;
        // Numbers continue from entryCount, so new entries get message IDs and dates past those of
        // the seed.
        for (int n = 0; n < insertCount; ++n) entries.push_back(makeEntry(f.accounts[n % accountCount], entryCount + n));
        state.ResumeTiming();
        for (const auto& entry : entries) client->insertLogEntry(entry);
        client.reset();  // closing the store, with its WAL checkpoint, is part of the work on both sides
    }
}
// A fixed three iterations, each timing 10,000 single-entry saves against a fresh copy of the
// seed.
BENCHMARK(BM_InsertLogEntriesClient)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same rows with hand-written statements: one prepared INSERT, each row its own transaction;
// the store is closed inside the clock, as ours is.
void BM_InsertLogEntriesRawSQLite(benchmark::State& state) {
    // Uses its own file name, so the two insert benchmarks never share a copy.
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        const auto file = f.freshCopy("raw.sqlite");
        std::vector<AutoMoveLogEntry> entries;
        for (int n = 0; n < insertCount; ++n) entries.push_back(makeEntry(f.accounts[n % accountCount], entryCount + n));
        sqlite3* db = nullptr;
        check(db, sqlite3_open(file.c_str(), &db));
        // WAL journaling with synchronous=NORMAL. With no explicit transaction, each step below
        // commits on its own.
        check(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr));
        sqlite3_stmt* insert = nullptr;
        check(db, sqlite3_prepare_v2(db,
                                     "INSERT INTO AutoMoveLogModel (id, accountID, messageIDData, snapshotData, ruleID, "
                                     "movedAt, restored, destinationKind, destinationName) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                     -1, &insert, nullptr));
        state.ResumeTiming();
        for (const auto& entry : entries) {
            // SQLITE_STATIC makes SQLite read these buffers in place rather than copy them, so
            // they must outlive the step that uses them. They are destroyed only at the end of the
            // loop body, after the reset.
            const auto messageID = encodeJsonText(entry.messageID);
            const auto snapshot = encodeJsonText(entry.messageSnapshot);
            const auto destination = storedDestination(entry.destination);
            sqlite3_bind_blob(insert, 1, entry.id.bytes.data(), 16, SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, entry.accountID.bytes.data(), 16, SQLITE_STATIC);
            sqlite3_bind_blob(insert, 3, messageID.data(), static_cast<int>(messageID.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 4, snapshot.data(), static_cast<int>(snapshot.size()), SQLITE_STATIC);
            sqlite3_bind_null(insert, 5);
            sqlite3_bind_double(insert, 6, entry.movedAt.secondsSinceReferenceDate);
            sqlite3_bind_int(insert, 7, entry.restored ? 1 : 0);
            sqlite3_bind_text(insert, 8, destination.kind.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 9, destination.name->c_str(), -1, SQLITE_STATIC);
            check(db, sqlite3_step(insert));
            sqlite3_reset(insert);
        }
        // Closing the connection is inside the clock, like client.reset() in the benchmark above.
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
}
BENCHMARK(BM_InsertLogEntriesRawSQLite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    qh::setUpProcess();  // as the application's main does
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qh::bench::SummaryReporter reporter;
    // The reporter gathers each run's time in milliseconds by name, and the ratios below are read
    // from it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& ms = reporter.milliseconds;
    // Printed only when the read benchmark actually ran, since a filter may leave it out.
    if (ms.count("BM_NewestLogEntries"))
        std::printf("newest 1000 of 100000 log entries: %.2f ms\n", ms.at("BM_NewestLogEntries"));
    reporter.printRatio("newest 1000 log entries vs raw SQLite read time ratio", "BM_NewestLogEntries",
                        "BM_NewestLogEntriesRawSQLite");
    reporter.printRatio("log insert time vs raw SQLite", "BM_InsertLogEntriesClient", "BM_InsertLogEntriesRawSQLite");
    return 0;
}
