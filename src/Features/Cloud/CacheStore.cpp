/*
 * Keeps an offline copy of accounts, rules and auto-move log entries in a SQLite file or in
 * memory, behind one mutex-guarded connection. Each replace call runs in a single transaction that
 * deletes a scope (all accounts, or one account's rules or log) and inserts the given rows, so a
 * failure rolls back to the earlier rows. Each fetch reads rows through typed column readers that
 * skip any row whose stored values do not fit. Account lists come back ordered by an ICU collator
 * that ignores case and compares digit runs by value.
 */
#include "Features/Cloud/CacheStore.h"

#include <sqlite3.h>
#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <string_view>

#include "Features/Backend/AppLog.h"
#include "Storage/ObjectStore.h"
#include "Storage/SQLite.h"
#include "Storage/StoreLocation.h"

namespace qh {

namespace {

// No uniqueness and no relationships: rows name their account only by value, and a replace
// defines the whole content of its scope.
constexpr const char* schemaSQL[] = {
    R"sql(CREATE TABLE IF NOT EXISTS CachedAccount (
    id BLOB NOT NULL, providerRaw TEXT NOT NULL, emailAddress TEXT NOT NULL, displayName TEXT NOT NULL,
    statusRaw TEXT NOT NULL, pollingIntervalSeconds INTEGER NOT NULL, createdAt REAL NOT NULL,
    updatedAt REAL NOT NULL))sql",
    R"sql(CREATE TABLE IF NOT EXISTS CachedRule (
    id BLOB NOT NULL, accountID BLOB NOT NULL, combinatorRaw TEXT NOT NULL, clausesData BLOB NOT NULL,
    createdAt REAL NOT NULL, createdFromMessageIDValue TEXT, destinationRaw TEXT NOT NULL,
    destinationFolderName TEXT, position INTEGER NOT NULL))sql",
    R"sql(CREATE TABLE IF NOT EXISTS CachedAutoMoveLogEntry (
    id BLOB NOT NULL, accountID BLOB NOT NULL, messageIDValue TEXT NOT NULL, messageSnapshotData BLOB NOT NULL,
    ruleID BLOB, movedAt REAL NOT NULL, restored INTEGER NOT NULL, destinationRaw TEXT NOT NULL,
    destinationFolderName TEXT))sql",
};

// UUIDs are stored as their raw bytes; columnUUID reads them back only when the blob has exactly
// that length.
void bindUUID(SQLiteStatement& statement, int index, const UUID& id) {
    statement.bindBlob(index, id.bytes.data(), id.bytes.size());
}
// An absent value becomes SQL NULL, which columnOptionalText reads back as nullopt.
void bindOptionalText(SQLiteStatement& statement, int index, const std::optional<std::string>& text) {
    if (text)
        statement.bindText(index, *text);
    else
        statement.bindNull(index);
}

// A row whose stored values do not fit its columns is left out, like a row that does not convert.
struct BadRow {};

// A non-blob value or a blob of the wrong length marks the row bad rather than yielding a partial
// id.
UUID columnUUID(const SQLiteStatement& statement, int index) {
    if (statement.columnType(index) != SQLITE_BLOB) throw BadRow{};
    const auto bytes = statement.columnBlob(index);
    UUID id;
    if (bytes.size() != id.bytes.size()) throw BadRow{};
    std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
    return id;
}
// NULL is a legitimate "no id", while any other non-blob value still throws BadRow through
// columnUUID.
std::optional<UUID> columnOptionalUUID(const SQLiteStatement& statement, int index) {
    if (statement.columnType(index) == SQLITE_NULL) return std::nullopt;
    return columnUUID(statement, index);
}
// Required text columns reject NULL so a missing value cannot silently become an empty string.
std::string columnText(const SQLiteStatement& statement, int index) {
    if (statement.columnType(index) == SQLITE_NULL) throw BadRow{};
    return statement.columnText(index);
}
std::optional<std::string> columnOptionalText(const SQLiteStatement& statement, int index) {
    if (statement.columnType(index) == SQLITE_NULL) return std::nullopt;
    return statement.columnText(index);
}
std::string columnBytes(const SQLiteStatement& statement, int index) {
    if (statement.columnType(index) == SQLITE_NULL) throw BadRow{};
    return statement.columnBlob(index);
}
// Dates are stored as seconds since the reference date in a REAL column and rebuilt from that
// double.
Date columnDate(const SQLiteStatement& statement, int index) {
    if (statement.columnType(index) == SQLITE_NULL) throw BadRow{};
    return Date{statement.columnDouble(index)};
}
// Only a true INTEGER storage class is accepted; a REAL or TEXT in this column makes the row bad.
int64_t columnInt(const SQLiteStatement& statement, int index) {
    if (statement.columnType(index) != SQLITE_INTEGER) throw BadRow{};
    return statement.columnInt(index);
}

// Steps the prepared statement to its end, converting each row with `read`. BadRow only drops that
// row; any other exception leaves the loop and reaches the caller's catch, which discards
// everything read so far.
template <class Row, class Read>
std::vector<Row> readRows(SQLiteStatement& statement, Read read) {
    std::vector<Row> rows;
    while (statement.step()) {
        try {
            rows.push_back(read(statement));
        } catch (const BadRow&) {
        }
    }
    return rows;
}

// Column indexes follow the SELECT in fetchAccounts; changing either order without the other
// misreads every row.
CachedAccount readAccount(const SQLiteStatement& s) {
    return {columnUUID(s, 0), columnText(s, 1), columnText(s, 2), columnText(s, 3),
            columnText(s, 4), columnInt(s, 5),  columnDate(s, 6), columnDate(s, 7)};
}
CachedRule readRule(const SQLiteStatement& s) {
    return {columnUUID(s, 0),  columnUUID(s, 1),         columnText(s, 2),
            columnBytes(s, 3), columnDate(s, 4),         columnOptionalText(s, 5),
            columnText(s, 6),  columnOptionalText(s, 7), columnInt(s, 8)};
}
// restored is stored as 0 or 1 and read back as any non-zero value meaning true.
CachedAutoMoveLogEntry readEntry(const SQLiteStatement& s) {
    return {columnUUID(s, 0),     columnUUID(s, 1),         columnText(s, 2),
            columnBytes(s, 3),    columnOptionalUUID(s, 4), columnDate(s, 5),
            columnInt(s, 6) != 0, columnText(s, 7),         columnOptionalText(s, 8)};
}

// Runs `body` in one transaction; on any failure the transaction is rolled back and logged, so
// the rows of the scope stay as they were.
template <class Body>
void replaceInTransaction(SQLiteConnection& connection, const char* what, Body&& body) {
    // BEGIN IMMEDIATE takes the write lock at once, so the delete and inserts cannot interleave
    // with another writer; if it cannot start, nothing is attempted and the failure is only
    // logged.
    try {
        connection.execute("BEGIN IMMEDIATE");
    } catch (const std::exception& error) {
        AppLog::backend().error("cache {} failed: {}", what, describe(error));
        return;
    }
    try {
        body();
        connection.execute("COMMIT");
    } catch (const std::exception& error) {
        // ROLLBACK restores the scope's earlier rows after a failed delete or insert; its own
        // failure is ignored so the original error is the one logged.
        try {
            connection.execute("ROLLBACK");
        } catch (...) {
            // SQLite may have rolled back on its own already.
        }
        AppLog::backend().error("cache {} failed: {}", what, describe(error));
    }
}

// The cache holds every account, rule and logged sender and subject: its owner's alone.
const std::string& privateStorePath(const std::string& path) {
    // Only a real file gets its permissions tightened; ":memory:" names no file.
    if (path != ":memory:") keepStoreFilesPrivate(path);
    return path;
}

}  // namespace

// The path passes through privateStorePath before the connection opens, so the file is restricted
// as soon as it exists.
CacheStore::CacheStore(const std::string& path)
    : connection_(std::make_unique<SQLiteConnection>(privateStorePath(path), true)) {
    // Waits up to 5000 ms for a lock held elsewhere before a statement fails as busy.
    connection_->setBusyTimeout(5000);
    if (path != ":memory:") connection_->execute("PRAGMA journal_mode=WAL");
    // CREATE TABLE IF NOT EXISTS makes opening an existing cache leave its rows untouched.
    for (const char* statement : schemaSQL) connection_->execute(statement);
}

CacheStore::~CacheStore() = default;

// Calling this with an empty vector empties the table, which is how signing out clears the cached
// accounts.
void CacheStore::replaceAccounts(const std::vector<CachedAccount>& rows) {
    std::lock_guard lock(mutex_);
    replaceInTransaction(*connection_, "replaceAccounts", [&] {
        connection_->cached("DELETE FROM CachedAccount").step();
        for (const auto& row : rows) {
            // The cached statement is re-fetched on every iteration; each call binds all eight
            // parameters afresh before stepping.
            auto& insert = connection_->cached(
                "INSERT INTO CachedAccount (id, providerRaw, emailAddress, displayName, statusRaw, "
                "pollingIntervalSeconds, createdAt, updatedAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
            bindUUID(insert, 1, row.id);
            insert.bindText(2, row.providerRaw);
            insert.bindText(3, row.emailAddress);
            insert.bindText(4, row.displayName);
            insert.bindText(5, row.statusRaw);
            insert.bindInt(6, row.pollingIntervalSeconds);
            insert.bindDouble(7, row.createdAt.secondsSinceReferenceDate);
            insert.bindDouble(8, row.updatedAt.secondsSinceReferenceDate);
            insert.step();
        }
    });
}

// Any failure while preparing or reading returns an empty list instead of throwing.
std::vector<CachedAccount> CacheStore::fetchAccounts() {
    std::lock_guard lock(mutex_);
    std::vector<CachedAccount> rows;
    try {
        auto& select = connection_->cached(
            "SELECT id, providerRaw, emailAddress, displayName, statusRaw, pollingIntervalSeconds, "
            "createdAt, "
            "updatedAt FROM CachedAccount ORDER BY rowid");
        rows = readRows<CachedAccount>(select, readAccount);
    } catch (const std::exception&) {
        return {};
    }
    // rowid order first, then a stable sort, so two addresses that collate as equal keep their
    // insertion order.
    std::stable_sort(rows.begin(), rows.end(), [](const CachedAccount& a, const CachedAccount& b) {
        return localizedStandardLess(a.emailAddress, b.emailAddress);
    });
    return rows;
}

// Only rows whose accountID matches are deleted; the inserted rows keep their own accountID, which
// is not checked against `accountID`.
void CacheStore::replaceRules(const std::vector<CachedRule>& rows, const UUID& accountID) {
    std::lock_guard lock(mutex_);
    replaceInTransaction(*connection_, "replaceRules", [&] {
        auto& remove = connection_->cached("DELETE FROM CachedRule WHERE accountID = ?");
        bindUUID(remove, 1, accountID);
        remove.step();
        for (const auto& row : rows) {
            auto& insert = connection_->cached(
                "INSERT INTO CachedRule (id, accountID, combinatorRaw, clausesData, createdAt, "
                "createdFromMessageIDValue, destinationRaw, destinationFolderName, position) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
            bindUUID(insert, 1, row.id);
            bindUUID(insert, 2, row.accountID);
            insert.bindText(3, row.combinatorRaw);
            insert.bindBlob(4, row.clausesData.data(), row.clausesData.size());
            insert.bindDouble(5, row.createdAt.secondsSinceReferenceDate);
            bindOptionalText(insert, 6, row.createdFromMessageIDValue);
            insert.bindText(7, row.destinationRaw);
            bindOptionalText(insert, 8, row.destinationFolderName);
            insert.bindInt(9, row.position);
            insert.step();
        }
    });
}

// Rows with equal positions fall back to rowid, so their insertion order is kept.
std::vector<CachedRule> CacheStore::fetchRules(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    try {
        auto& select = connection_->cached(
            "SELECT id, accountID, combinatorRaw, clausesData, createdAt, createdFromMessageIDValue, "
            "destinationRaw, "
            "destinationFolderName, position FROM CachedRule WHERE accountID = ? ORDER BY position, rowid");
        bindUUID(select, 1, accountID);
        return readRows<CachedRule>(select, readRule);
    } catch (const std::exception&) {
        return {};
    }
}

// Replaces the log of one account the same way replaceRules does: delete that account's rows,
// insert the new ones, all in one transaction.
void CacheStore::replaceLog(const std::vector<CachedAutoMoveLogEntry>& rows, const UUID& accountID) {
    std::lock_guard lock(mutex_);
    replaceInTransaction(*connection_, "replaceLog", [&] {
        auto& remove = connection_->cached("DELETE FROM CachedAutoMoveLogEntry WHERE accountID = ?");
        bindUUID(remove, 1, accountID);
        remove.step();
        for (const auto& row : rows) {
            auto& insert = connection_->cached(
                "INSERT INTO CachedAutoMoveLogEntry (id, accountID, messageIDValue, messageSnapshotData, "
                "ruleID, "
                "movedAt, restored, destinationRaw, destinationFolderName) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                "?)");
            bindUUID(insert, 1, row.id);
            bindUUID(insert, 2, row.accountID);
            insert.bindText(3, row.messageIDValue);
            insert.bindBlob(4, row.messageSnapshotData.data(), row.messageSnapshotData.size());
            // A missing ruleID is stored as NULL, which columnOptionalUUID turns back into
            // nullopt.
            if (row.ruleID)
                bindUUID(insert, 5, *row.ruleID);
            else
                insert.bindNull(5);
            insert.bindDouble(6, row.movedAt.secondsSinceReferenceDate);
            insert.bindInt(7, row.restored ? 1 : 0);
            insert.bindText(8, row.destinationRaw);
            bindOptionalText(insert, 9, row.destinationFolderName);
            insert.step();
        }
    });
}

// A non-positive limit returns before taking the lock or touching SQLite; the SQL LIMIT never sees
// zero or a negative value.
std::vector<CachedAutoMoveLogEntry> CacheStore::fetchLog(const UUID& accountID, int64_t limit) {
    if (limit <= 0) return {};
    std::lock_guard lock(mutex_);
    try {
        // Newest first, with rowid breaking ties among equal movedAt values; LIMIT is applied
        // after the ordering.
        auto& select = connection_->cached(
            "SELECT id, accountID, messageIDValue, messageSnapshotData, ruleID, movedAt, restored, "
            "destinationRaw, "
            "destinationFolderName FROM CachedAutoMoveLogEntry WHERE accountID = ? ORDER BY movedAt DESC, "
            "rowid "
            "LIMIT ?");
        bindUUID(select, 1, accountID);
        select.bindInt(2, limit);
        return readRows<CachedAutoMoveLogEntry>(select, readEntry);
    } catch (const std::exception&) {
        return {};
    }
}

std::filesystem::path cloudCacheStoreURL() {
    return applicationSupportDirectory() / "cloud-cache.sqlite";
}

namespace {

// Numeric collation compares digit runs by value ("a2" before "a10"), and SECONDARY strength
// ignores case while keeping accent differences. A null result means "use byte order" to lessWith.
std::unique_ptr<icu::Collator> makeStandardCollator(const icu::Locale& locale) {
    // ICU reads LANG=C as "en_US_POSIX", whose order is by code point ("Bob" before "apple"):
    // there the root order stands in, which ignores case like every real locale.
    const bool posix = std::string_view(locale.getVariant()) == "POSIX";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(
        icu::Collator::createInstance(posix ? icu::Locale::getRoot() : locale, status));
    if (U_FAILURE(status) || !made) return nullptr;
    made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    made->setStrength(icu::Collator::SECONDARY);
    // One status check after both settings; a failure in setAttribute also leads to the byte-order
    // fallback.
    if (U_FAILURE(status)) return nullptr;
    return made;
}

// Falls back to plain byte comparison of the UTF-8 strings when there is no collator or the
// comparison fails.
bool lessWith(const icu::Collator* collator, const std::string& a, const std::string& b) {
    if (!collator) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    const auto order = collator->compareUTF8(a, b, status);
    if (U_FAILURE(status)) return a < b;
    return order == UCOL_LESS;
}

}  // namespace

bool localizedStandardLess(const std::string& a, const std::string& b) {
    // One collator per thread: comparing does not change it, but building one is costly.
    thread_local const std::unique_ptr<icu::Collator> collator = makeStandardCollator(icu::Locale::getDefault());
    return lessWith(collator.get(), a, b);
}

// Builds a fresh collator on every call, so this overload is costly in a loop.
bool localizedStandardLess(const std::string& a, const std::string& b, const std::string& localeID) {
    return lessWith(makeStandardCollator(icu::Locale(localeID.c_str())).get(), a, b);
}

}  // namespace qh
