#include "Storage/ObjectStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "Core/Concurrency.h"
#include "Storage/SQLite.h"

namespace qh {

namespace detail {
struct ContextState {
    std::vector<PersistentModel::Backing> inserted;
    std::vector<PersistentModel::Backing> changed;
    std::vector<PersistentModel::Backing> deleted;
};
}  // namespace detail

namespace {

std::string quotedName(std::string_view name) {
    // Names come from the schema in code, never from outside; refuse anything that would need escaping.
    if (name.empty() || name.find_first_of("\"\0", 0, 2) != std::string_view::npos)
        throw std::logic_error("invalid name in object-store schema");
    return "\"" + std::string(name) + "\"";
}

const char* columnType(AttributeType type) {
    switch (type) {
        case AttributeType::uuid:
        case AttributeType::bytes: return "BLOB";
        case AttributeType::text: return "TEXT";
        case AttributeType::real:
        case AttributeType::date: return "REAL";
        case AttributeType::flag: return "INTEGER";
    }
    return "BLOB";
}

std::string columnList(const EntityDescription& entity) {
    std::string out;
    for (const auto& attribute : entity.attributes) {
        if (!out.empty()) out += ", ";
        out += quotedName(attribute.name);
    }
    return out;
}

void bindValue(SQLiteStatement& statement, int index, const AttributeValue& value) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) statement.bindNull(index);
            else if constexpr (std::is_same_v<V, UUID>) statement.bindBlob(index, v.bytes.data(), v.bytes.size());
            else if constexpr (std::is_same_v<V, std::string>) statement.bindText(index, v);
            else if constexpr (std::is_same_v<V, double>) statement.bindDouble(index, v);
            else if constexpr (std::is_same_v<V, Date>) statement.bindDouble(index, v.secondsSinceReferenceDate);
            else if constexpr (std::is_same_v<V, Blob>) statement.bindBlob(index, v.bytes.data(), v.bytes.size());
            else if constexpr (std::is_same_v<V, bool>) statement.bindInt(index, v ? 1 : 0);
        },
        value);
}

bool matchesType(const AttributeValue& value, AttributeType type) {
    switch (type) {
        case AttributeType::uuid: return std::holds_alternative<UUID>(value);
        case AttributeType::text: return std::holds_alternative<std::string>(value);
        case AttributeType::real: return std::holds_alternative<double>(value);
        case AttributeType::date: return std::holds_alternative<Date>(value);
        case AttributeType::bytes: return std::holds_alternative<Blob>(value);
        case AttributeType::flag: return std::holds_alternative<bool>(value);
    }
    return false;
}

AttributeValue readValue(const SQLiteStatement& statement, int column, const EntityDescription& entity,
                         const AttributeDescription& attribute) {
    const int stored = statement.columnType(column);
    if (stored == SQLITE_NULL) {
        if (attribute.optional) return std::monostate{};
        throw ObjectStoreError::invalidStoredValue(entity.name, attribute.name);
    }
    auto expect = [&](int sqliteType) {
        if (stored != sqliteType) throw ObjectStoreError::invalidStoredValue(entity.name, attribute.name);
    };
    switch (attribute.type) {
        case AttributeType::uuid: {
            expect(SQLITE_BLOB);
            const auto bytes = statement.columnBlob(column);
            UUID id;
            if (bytes.size() != id.bytes.size()) throw ObjectStoreError::invalidStoredValue(entity.name, attribute.name);
            std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
            return id;
        }
        case AttributeType::text: expect(SQLITE_TEXT); return statement.columnText(column);
        case AttributeType::real: expect(SQLITE_FLOAT); return statement.columnDouble(column);
        case AttributeType::date: expect(SQLITE_FLOAT); return Date{statement.columnDouble(column)};
        case AttributeType::bytes: expect(SQLITE_BLOB); return Blob{statement.columnBlob(column)};
        case AttributeType::flag: expect(SQLITE_INTEGER); return statement.columnInt(column) != 0;
    }
    throw ObjectStoreError::invalidStoredValue(entity.name, attribute.name);
}

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back when it or the commit fails. Inside
// a transaction that is already open, a savepoint takes its place.
template <class Body>
void inTransaction(SQLiteConnection& connection, Body&& body, bool nested = false) {
    if (nested && sqlite3_get_autocommit(connection.handle()))
        throw SQLiteError(SQLITE_ABORT, "the enclosing transaction was rolled back");
    connection.execute(nested ? "SAVEPOINT nested" : "BEGIN IMMEDIATE");
    try {
        body();
        connection.execute(nested ? "RELEASE nested" : "COMMIT");
    } catch (...) {
        try {
            if (nested) {
                connection.execute("ROLLBACK TO nested");
                connection.execute("RELEASE nested");
            } else {
                connection.execute("ROLLBACK");
            }
        } catch (...) {
            // The transaction may already be gone (SQLite rolls back by itself on some errors).
        }
        throw;
    }
}

// False only for a file that exists, can be read and is surely no SQLite database. Such a file is
// refused before SQLite opens it: SQLite would rebuild its "-shm" file and delete its "-wal" file,
// and they could no longer be archived with it.
bool hasDatabaseHeader(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return true;  // missing or unreadable: SQLite creates it or reports why not
    char header[16] = {};
    in.read(header, sizeof header);
    const auto count = in.gcount();
    if (count == 0) return true;  // an empty file is an empty database
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    static const char expected[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    return size >= 100 && count == sizeof header && std::memcmp(header, expected, sizeof header) == 0;
}

}  // namespace

// The store holds every sender, subject and rule: only its owner may read it, whatever the umask.
// A new file is made 0600 before SQLite opens it, and SQLite gives its "-wal" and "-shm" files the
// store file's mode; files left readable by others (an earlier version, a crash) are closed too.
void keepStoreFilesPrivate(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
        return;
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fd = ::open((file.string() + suffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;  // missing or unreachable: SQLite creates it or reports why not
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
            ::fchmod(fd, info.st_mode & 0700);
        ::close(fd);
    }
}

size_t EntityDescription::indexOf(std::string_view attribute) const {
    for (size_t i = 0; i < attributes.size(); ++i)
        if (attributes[i].name == attribute) return i;
    throw std::logic_error("unknown attribute " + std::string(attribute) + " of " + name);
}

ObjectStoreError ObjectStoreError::incompatibleStore(const std::string& reason) {
    return ObjectStoreError(Kind::incompatibleStore, caseDescription("incompatibleStore", {qh::quotedText(reason)}));
}

ObjectStoreError ObjectStoreError::invalidStoredValue(const std::string& entity, const std::string& attribute) {
    return ObjectStoreError(Kind::invalidStoredValue,
                            caseDescription("invalidStoredValue", {"entity: " + qh::quotedText(entity),
                                                                   "attribute: " + qh::quotedText(attribute)}));
}

bool isUnusableStoreError(const std::exception& error) {
    if (const auto* store = dynamic_cast<const ObjectStoreError*>(&error))
        return store->kind() == ObjectStoreError::Kind::incompatibleStore;
    if (const auto* sqlite = dynamic_cast<const SQLiteError*>(&error))
        return sqlite->primaryCode() == SQLITE_NOTADB || sqlite->primaryCode() == SQLITE_CORRUPT;
    return false;
}

// MARK: container

ModelContainer::ModelContainer(Schema schema, ModelConfiguration configuration)
    : schema_(std::move(schema)), configuration_(std::move(configuration)) {
    const std::string path = configuration_.url ? configuration_.url->string() : std::string(":memory:");
    if (configuration_.url && !hasDatabaseHeader(*configuration_.url))
        throw SQLiteError(SQLITE_NOTADB, sqlite3_errstr(SQLITE_NOTADB));
    if (configuration_.url) keepStoreFilesPrivate(*configuration_.url);
    connection_ = std::make_unique<SQLiteConnection>(path, true);
    connection_->setBusyTimeout(configuration_.busyTimeoutMilliseconds);
    if (configuration_.url) {
        // The first statements read the file header: a file that is no database fails here.
        connection_->execute("PRAGMA journal_mode=WAL");
        // With WAL, NORMAL never corrupts the store; a power cut may lose only the last commits.
        connection_->execute("PRAGMA synchronous=NORMAL");
    }
    createOrVerifySchema();
}

ModelContainer::~ModelContainer() = default;

void ModelContainer::inTransaction(const std::function<void()>& body) {
    std::lock_guard lock(mutex_);
    if (transactionOpen_) {
        body();
        return;
    }
    transactionOpen_ = true;
    try {
        qh::inTransaction(*connection_, [&] {
            body();
            // SQLite ends a transaction by itself after some failures; what followed was not in it.
            if (sqlite3_get_autocommit(connection_->handle()))
                throw SQLiteError(SQLITE_ABORT, "the transaction was rolled back");
        });
    } catch (...) {
        transactionOpen_ = false;
        throw;
    }
    transactionOpen_ = false;
}

void ModelContainer::createOrVerifySchema() {
    auto& connection = *connection_;
    const int32_t expected = schema_.version.storedValue();

    // Each read runs to its end, so that no statement keeps a read transaction open afterwards.
    auto scalar = [&](const char* sql) {
        SQLiteStatement statement(connection, sql);
        int64_t value = statement.step() ? statement.columnInt(0) : 0;
        while (statement.step()) {
        }
        return value;
    };
    auto storedVersion = [&] { return static_cast<int32_t>(scalar("PRAGMA user_version")); };
    auto tableCount = [&] { return scalar("SELECT count(*) FROM sqlite_schema WHERE type = 'table'"); };

    if (storedVersion() == 0 && tableCount() == 0) {
        qh::inTransaction(connection, [&] {
            // Another process may have created it meanwhile; the write lock makes this check final.
            if (storedVersion() != 0 || tableCount() != 0) return;
            for (const auto* entity : schema_.entities) {
                std::string sql = "CREATE TABLE " + quotedName(entity->name) + " (";
                for (size_t i = 0; i < entity->attributes.size(); ++i) {
                    const auto& attribute = entity->attributes[i];
                    if (i) sql += ", ";
                    sql += quotedName(attribute.name) + " " + columnType(attribute.type);
                    if (!attribute.optional) sql += " NOT NULL";
                    if (attribute.unique) sql += " UNIQUE";
                }
                sql += ") STRICT";
                connection.execute(sql);
                for (const auto& index : entity->indexes) {
                    std::string name = entity->name;
                    std::string columns;
                    for (const auto& attribute : index) {
                        entity->indexOf(attribute);
                        name += "_" + attribute;
                        if (!columns.empty()) columns += ", ";
                        columns += quotedName(attribute);
                    }
                    connection.execute("CREATE INDEX " + quotedName(name) + " ON " + quotedName(entity->name) + " (" +
                                       columns + ")");
                }
            }
            connection.execute("PRAGMA user_version = " + std::to_string(expected));
        });
    }

    const int32_t found = storedVersion();
    if (found != expected)
        throw ObjectStoreError::incompatibleStore("store schema version " + std::to_string(found) + ", expected " +
                                                  std::to_string(expected));
    for (const auto* entity : schema_.entities) {
        SQLiteStatement info(connection, "SELECT name, type, \"notnull\" FROM pragma_table_info(?)");
        info.bindText(1, entity->name);
        size_t column = 0;
        while (info.step()) {
            if (column >= entity->attributes.size())
                throw ObjectStoreError::incompatibleStore("unexpected column in " + entity->name);
            const auto& attribute = entity->attributes[column++];
            if (info.columnText(0) != attribute.name || info.columnText(1) != columnType(attribute.type) ||
                (info.columnInt(2) != 0) == attribute.optional)
                throw ObjectStoreError::incompatibleStore("column " + attribute.name + " of " + entity->name +
                                                          " does not match");
        }
        if (column != entity->attributes.size())
            throw ObjectStoreError::incompatibleStore("table " + entity->name + " is missing or incomplete");
    }
}

// MARK: records

PersistentModel::PersistentModel(const EntityDescription& entity, std::vector<AttributeValue> values)
    : backing_(std::make_shared<BackingData>()) {
    if (values.size() != entity.attributes.size()) throw std::logic_error("wrong number of attributes for " + entity.name);
    for (size_t i = 0; i < values.size(); ++i) {
        const bool absent = std::holds_alternative<std::monostate>(values[i]);
        if (absent ? !entity.attributes[i].optional : !matchesType(values[i], entity.attributes[i].type))
            throw std::logic_error("wrong value for " + entity.name + "." + entity.attributes[i].name);
    }
    backing_->entity = &entity;
    backing_->values = std::move(values);
}

PersistentModel::PersistentModel(Backing backing) : backing_(std::move(backing)) {
    if (!backing_ || !backing_->entity) throw std::logic_error("record without backing data");
}

bool PersistentModel::operator==(const PersistentModel& other) const {
    if (backing_ == other.backing_) return true;
    return backing_->entity == other.backing_->entity && backing_->rowID && backing_->rowID == other.backing_->rowID;
}

void PersistentModel::setValue(size_t index, AttributeValue value) {
    const auto& attribute = backing_->entity->attributes.at(index);
    const bool absent = std::holds_alternative<std::monostate>(value);
    if (absent ? !attribute.optional : !matchesType(value, attribute.type))
        throw std::logic_error("wrong value for " + backing_->entity->name + "." + attribute.name);
    backing_->values[index] = std::move(value);
    if (backing_->rowID && !backing_->pendingChange) {
        if (auto context = backing_->context.lock()) {
            backing_->pendingChange = true;
            context->changed.push_back(backing_);
        }
    }
}

// MARK: context

ModelContext::ModelContext(std::shared_ptr<ModelContainer> container)
    : container_(std::move(container)), state_(std::make_shared<detail::ContextState>()) {
    if (!container_) throw std::logic_error("model context without container");
}

ModelContext::~ModelContext() = default;

void ModelContext::insert(const PersistentModel& record) {
    const auto& backing = record.backing();
    if (backing->rowID || backing->pendingInsert) return;  // already stored or already inserted
    backing->context = state_;
    backing->pendingInsert = true;
    state_->inserted.push_back(backing);
}

void ModelContext::remove(const PersistentModel& record) {
    const auto& backing = record.backing();
    if (backing->pendingInsert) {
        // Never saved: it leaves the insert list, so inserting it again queues it once only.
        backing->pendingInsert = false;
        if (auto owner = backing->context.lock()) std::erase(owner->inserted, backing);
        return;
    }
    if (!backing->rowID || backing->pendingDelete) return;
    backing->context = state_;
    backing->pendingDelete = true;
    state_->deleted.push_back(backing);
}

bool ModelContext::hasChanges() const {
    auto pending = [](const auto& list, bool BackingData::*flag) {
        return std::any_of(list.begin(), list.end(), [&](const auto& b) { return (*b).*flag; });
    };
    return pending(state_->inserted, &BackingData::pendingInsert) ||
           pending(state_->changed, &BackingData::pendingChange) ||
           pending(state_->deleted, &BackingData::pendingDelete);
}

void ModelContext::rollback() {
    for (auto& b : state_->inserted) b->pendingInsert = false;
    for (auto& b : state_->changed) b->pendingChange = false;
    for (auto& b : state_->deleted) b->pendingDelete = false;
    state_->inserted.clear();
    state_->changed.clear();
    state_->deleted.clear();
}

void ModelContext::save() {
    std::lock_guard lock(container_->mutex_);
    auto& connection = *container_->connection_;
    std::vector<std::pair<BackingData*, int64_t>> newRowIDs;

    qh::inTransaction(connection, [&] {
        for (const auto& b : state_->deleted) {
            if (!b->pendingDelete || !b->rowID) continue;
            auto& statement = connection.cached("DELETE FROM " + quotedName(b->entity->name) + " WHERE rowid = ?");
            statement.bindInt(1, *b->rowID);
            statement.step();
        }
        for (const auto& b : state_->changed) {
            if (!b->pendingChange || b->pendingDelete || !b->rowID) continue;
            std::string sql = "UPDATE " + quotedName(b->entity->name) + " SET ";
            for (size_t i = 0; i < b->entity->attributes.size(); ++i)
                sql += (i ? ", " : "") + quotedName(b->entity->attributes[i].name) + " = ?";
            sql += " WHERE rowid = ?";
            auto& statement = connection.cached(sql);
            int parameter = 1;
            for (const auto& value : b->values) bindValue(statement, parameter++, value);
            statement.bindInt(parameter, *b->rowID);
            statement.step();
        }
        for (const auto& b : state_->inserted) {
            if (!b->pendingInsert) continue;
            const auto& entity = *b->entity;
            std::string placeholders;
            for (size_t i = 0; i < entity.attributes.size(); ++i) placeholders += i ? ", ?" : "?";
            std::string sql = "INSERT INTO " + quotedName(entity.name) + " (" + columnList(entity) + ") VALUES (" +
                              placeholders + ")";
            // A record whose unique value is already stored replaces the stored one's attributes.
            for (const auto& unique : entity.attributes) {
                if (!unique.unique) continue;
                sql += " ON CONFLICT (" + quotedName(unique.name) + ") DO UPDATE SET ";
                bool first = true;
                for (const auto& attribute : entity.attributes) {
                    if (attribute.unique) continue;
                    sql += (first ? "" : ", ") + quotedName(attribute.name) + " = excluded." + quotedName(attribute.name);
                    first = false;
                }
                if (first) sql += quotedName(unique.name) + " = excluded." + quotedName(unique.name);
            }
            sql += " RETURNING rowid";
            auto& statement = connection.cached(sql);
            int parameter = 1;
            for (const auto& value : b->values) bindValue(statement, parameter++, value);
            if (!statement.step()) throw std::logic_error("insert returned no row id");
            newRowIDs.emplace_back(b.get(), statement.columnInt(0));
            while (statement.step()) {
            }
        }
    }, container_->transactionOpen_);

    for (auto& [backing, rowID] : newRowIDs) backing->rowID = rowID;
    for (auto& b : state_->deleted)
        if (b->pendingDelete) b->rowID.reset();
    rollback();  // everything pending is written now
}

namespace {

// "SELECT <columns> FROM <entity>" with the descriptor's test, order and limit as parameters.
std::string selectionSQL(const EntityDescription& entity, const std::string& columns,
                         const std::optional<Predicate>& predicate, const std::vector<SortDescriptor>& sortBy,
                         const std::optional<int64_t>& fetchLimit) {
    std::string sql = "SELECT " + columns + " FROM " + quotedName(entity.name);
    if (predicate) {
        const auto& attribute = entity.attributes[entity.indexOf(predicate->attribute)];
        if (attribute.type != AttributeType::uuid) throw std::logic_error("predicate on a non-UUID attribute");
        sql += " WHERE " + quotedName(attribute.name) + " = ?";
    }
    for (size_t i = 0; i < sortBy.size(); ++i) {
        entity.indexOf(sortBy[i].attribute);
        sql += (i ? ", " : " ORDER BY ") + quotedName(sortBy[i].attribute) +
               (sortBy[i].order == SortOrder::forward ? " ASC" : " DESC");
    }
    if (fetchLimit) sql += " LIMIT ?";
    return sql;
}

void bindSelection(SQLiteStatement& statement, const std::optional<Predicate>& predicate,
                   const std::optional<int64_t>& fetchLimit) {
    int parameter = 1;
    if (predicate) bindValue(statement, parameter++, predicate->value);
    if (fetchLimit) statement.bindInt(parameter, *fetchLimit);
}

// Reset also on failure, so that no half-read statement keeps a read transaction open.
struct ResetGuard {
    SQLiteStatement& statement;
    ~ResetGuard() { statement.reset(); }
};

}  // namespace

namespace {

// The record the statement stands on: its rowid, then its attributes' columns.
PersistentModel::Backing readBacking(const SQLiteStatement& statement, const EntityDescription& entity,
                                     const std::shared_ptr<detail::ContextState>& context) {
    auto backing = std::make_shared<BackingData>();
    backing->entity = &entity;
    backing->rowID = statement.columnInt(0);
    backing->context = context;
    backing->values.reserve(entity.attributes.size());
    for (size_t i = 0; i < entity.attributes.size(); ++i)
        backing->values.push_back(readValue(statement, static_cast<int>(i) + 1, entity, entity.attributes[i]));
    return backing;
}

}  // namespace

void ModelContext::fetchRecords(const EntityDescription& entity, const std::optional<Predicate>& predicate,
                                const std::vector<SortDescriptor>& sortBy, const std::optional<int64_t>& fetchLimit,
                                const std::function<void(PersistentModel::Backing)>& sink) {
    if (fetchLimit && *fetchLimit <= 0) return;
    const std::string sql = selectionSQL(entity, "rowid, " + columnList(entity), predicate, sortBy, fetchLimit);

    std::lock_guard lock(container_->mutex_);
    auto& statement = container_->connection_->cached(sql);
    bindSelection(statement, predicate, fetchLimit);
    std::vector<PersistentModel::Backing> records;
    ResetGuard guard{statement};
    while (statement.step()) records.push_back(readBacking(statement, entity, state_));
    for (auto& backing : records) sink(std::move(backing));
}

void ModelContext::fetchRecordBatches(const EntityDescription& entity, const std::optional<Predicate>& predicate,
                                      const std::vector<SortDescriptor>& sortBy,
                                      const std::optional<int64_t>& fetchLimit, size_t batchSize,
                                      const std::stop_token& stop,
                                      const std::function<void(std::vector<PersistentModel::Backing>&&)>& take) {
    throwIfStopped(stop);
    if (fetchLimit && *fetchLimit <= 0) return;
    batchSize = std::max<size_t>(batchSize, 1);
    const std::string sql = selectionSQL(entity, "rowid, " + columnList(entity), predicate, sortBy, fetchLimit);

    std::lock_guard lock(container_->mutex_);
    auto& statement = container_->connection_->cached(sql);
    bindSelection(statement, predicate, fetchLimit);
    ResetGuard guard{statement};
    std::vector<PersistentModel::Backing> batch;
    batch.reserve(batchSize);
    while (statement.step()) {
        batch.push_back(readBacking(statement, entity, state_));
        if (batch.size() < batchSize) continue;
        take(std::move(batch));
        batch.clear();
        batch.reserve(batchSize);
        throwIfStopped(stop);
    }
    if (!batch.empty()) take(std::move(batch));
}

std::vector<std::pair<AttributeValue, int64_t>> ModelContext::countRecords(
    const EntityDescription& entity, const std::optional<Predicate>& predicate,
    const std::vector<SortDescriptor>& sortBy, const std::optional<int64_t>& fetchLimit, std::string_view attribute) {
    std::vector<std::pair<AttributeValue, int64_t>> counts;
    if (fetchLimit && *fetchLimit <= 0) return counts;
    const auto& counted = entity.attributes[entity.indexOf(attribute)];
    const std::string column = quotedName(counted.name);
    // The limit picks the records first; only then are they grouped.
    const std::string sql = "SELECT " + column + ", count(*) FROM (" +
                            selectionSQL(entity, column, predicate, sortBy, fetchLimit) + ") GROUP BY " + column;

    std::lock_guard lock(container_->mutex_);
    auto& statement = container_->connection_->cached(sql);
    bindSelection(statement, predicate, fetchLimit);
    ResetGuard guard{statement};
    while (statement.step()) counts.emplace_back(readValue(statement, 0, entity, counted), statement.columnInt(1));
    return counts;
}

}  // namespace qh
