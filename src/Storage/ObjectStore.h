#pragma once

// A small object store over SQLite: model classes whose attributes live in per-record backing data,
// a schema with a version, a container over one store file (or memory), and a context that fetches
// records and writes pending insertions, changes and deletions in one transaction per save.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Date.h"
#include "Core/Error.h"
#include "Core/UUID.h"

namespace qh {

class SQLiteConnection;

struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

enum class AttributeType { uuid, text, real, date, bytes, flag };

struct AttributeDescription {
    std::string name;
    AttributeType type;
    bool optional = false;
    bool unique = false;
};

struct EntityDescription {
    std::string name;
    std::vector<AttributeDescription> attributes;
    // Attribute lists the store keeps an index over, for the look-ups and sorts it serves often.
    std::vector<std::vector<std::string>> indexes;

    // Position of the attribute in `attributes`; an unknown name is a programming error.
    size_t indexOf(std::string_view attribute) const;
};

struct SchemaVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    // The number kept in the store file's `user_version`.
    int32_t storedValue() const { return major * 1000000 + minor * 1000 + patch; }
};

struct Schema {
    std::vector<const EntityDescription*> entities;
    SchemaVersion version;
};

// None (std::monostate) stands for an absent optional attribute.
using AttributeValue = std::variant<std::monostate, UUID, std::string, double, Date, Blob, bool>;

// Failures of the object store itself; SQLite's own failures arrive as SQLiteError.
class ObjectStoreError : public Error {
public:
    enum class Kind { incompatibleStore, invalidStoredValue };
    static ObjectStoreError incompatibleStore(const std::string& reason);
    static ObjectStoreError invalidStoredValue(const std::string& entity, const std::string& attribute);
    Kind kind() const { return kind_; }

private:
    ObjectStoreError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    Kind kind_;
};

// True when opening failed because the file holds no usable store for the schema (not a database,
// damaged, or a schema this build cannot read). Busy, permission, disk-full and I/O failures are not:
// the file may be a healthy store that only cannot be reached right now.
bool isUnusableStoreError(const std::exception& error);

// Makes a store file that does not exist yet as an empty file of mode 0600, before SQLite opens it
// (SQLite gives its "-wal" and "-shm" files the store's mode); an existing store and its companion
// files lose every permission of group and others.
void keepStoreFilesPrivate(const std::filesystem::path& file);

struct ModelConfiguration {
    // The store file; none keeps the store in memory only.
    std::optional<std::filesystem::path> url;
    // How long an operation waits for another connection's lock before failing as busy.
    int busyTimeoutMilliseconds = 5000;

    static ModelConfiguration file(std::filesystem::path url) { return {std::move(url)}; }
    static ModelConfiguration inMemory() { return {}; }
};

// One store: opens (and creates when missing) the file for the schema; fails when it cannot.
class ModelContainer {
public:
    ModelContainer(Schema schema, ModelConfiguration configuration);
    ~ModelContainer();
    ModelContainer(const ModelContainer&) = delete;
    ModelContainer& operator=(const ModelContainer&) = delete;

    const Schema& schema() const { return schema_; }
    const ModelConfiguration& configuration() const { return configuration_; }

    // Runs `body` in one transaction: the saves of every context inside it take effect together,
    // and none of them when `body` throws. Other threads' fetches and saves wait until it ends; a
    // transaction opened inside `body` is part of this one.
    void inTransaction(const std::function<void()>& body);

private:
    friend class ModelContext;
    void createOrVerifySchema();

    Schema schema_;
    ModelConfiguration configuration_;
    std::recursive_mutex mutex_;  // contexts over one container take turns on its connection
    std::unique_ptr<SQLiteConnection> connection_;
    bool transactionOpen_ = false;  // by `inTransaction`, on the thread holding `mutex_`
};

class ModelContext;
namespace detail {
struct ContextState;
}

struct BackingData {
    const EntityDescription* entity = nullptr;
    std::vector<AttributeValue> values;
    std::optional<int64_t> rowID;  // set once the record is stored
    std::weak_ptr<detail::ContextState> context;
    bool pendingInsert = false;
    bool pendingChange = false;
    bool pendingDelete = false;
};

// Base of the model classes. A model object is a handle on one record's backing data: copies of it
// stand for the same record, and changes through any of them reach the context that holds it.
class PersistentModel {
public:
    using Backing = std::shared_ptr<BackingData>;

    virtual ~PersistentModel() = default;

    const EntityDescription& entityDescription() const { return *backing_->entity; }
    // The store's identity of the record; none until its first save.
    std::optional<int64_t> persistentID() const { return backing_->rowID; }
    const Backing& backing() const { return backing_; }

    // Equal when both stand for the same stored record (or are the same unsaved record).
    bool operator==(const PersistentModel& other) const;

protected:
    PersistentModel(const EntityDescription& entity, std::vector<AttributeValue> values);
    explicit PersistentModel(Backing backing);

    template <class V>
    const V& value(size_t index) const {
        return std::get<V>(backing_->values.at(index));
    }
    template <class V>
    std::optional<V> optionalValue(size_t index) const {
        const auto& stored = backing_->values.at(index);
        if (std::holds_alternative<std::monostate>(stored)) return std::nullopt;
        return std::get<V>(stored);
    }
    void setValue(size_t index, AttributeValue value);

private:
    Backing backing_;
};

enum class SortOrder { forward, reverse };

struct SortDescriptor {
    std::string attribute;
    SortOrder order = SortOrder::forward;
};

// The one test the store offers: a UUID attribute equals a value.
struct Predicate {
    std::string attribute;
    UUID value;
};

template <class Model>
struct FetchDescriptor {
    std::optional<Predicate> predicate;
    std::vector<SortDescriptor> sortBy;
    // At most this many records; zero or less fetches none.
    std::optional<int64_t> fetchLimit;
};

// Holds inserted, changed and deleted records until `save` writes them in one transaction.
// Not thread-safe: its owner serialises every call.
class ModelContext {
public:
    explicit ModelContext(std::shared_ptr<ModelContainer> container);
    ~ModelContext();
    ModelContext(const ModelContext&) = delete;
    ModelContext& operator=(const ModelContext&) = delete;

    // Reads the store as saved; pending insertions are not included.
    template <class Model>
    std::vector<Model> fetch(const FetchDescriptor<Model>& descriptor) {
        std::vector<Model> records;
        fetchRecords(Model::entity(), descriptor.predicate, descriptor.sortBy, descriptor.fetchLimit,
                     [&](PersistentModel::Backing backing) { records.emplace_back(std::move(backing)); });
        return records;
    }

    // The records of `fetch`, handed to `take` `batchSize` at a time as they are read; `take` must
    // not use the store. Once `stop` is asked, the reading ends before the next batch with
    // OperationStopped.
    template <class Model>
    void fetchInBatches(const FetchDescriptor<Model>& descriptor, size_t batchSize, const std::stop_token& stop,
                        const std::function<void(std::vector<Model>&&)>& take) {
        fetchRecordBatches(Model::entity(), descriptor.predicate, descriptor.sortBy, descriptor.fetchLimit,
                           batchSize, stop, [&](std::vector<PersistentModel::Backing>&& backings) {
                               std::vector<Model> records;
                               records.reserve(backings.size());
                               for (auto& backing : backings) records.emplace_back(std::move(backing));
                               take(std::move(records));
                           });
    }

    // How many of the records `descriptor` selects hold each value of `attribute` (none for an
    // absent optional value), counted by the store without reading the records.
    template <class Model>
    std::vector<std::pair<AttributeValue, int64_t>> countBy(const FetchDescriptor<Model>& descriptor,
                                                            std::string_view attribute) {
        return countRecords(Model::entity(), descriptor.predicate, descriptor.sortBy, descriptor.fetchLimit,
                            attribute);
    }

    void insert(const PersistentModel& record);
    // Marks a record for removal ("delete" is taken by the language).
    void remove(const PersistentModel& record);
    // Writes every pending insertion, change and deletion in one transaction; on failure nothing of
    // it reaches the store and the work stays pending.
    void save();
    // Drops every pending insertion, change and deletion.
    void rollback();
    bool hasChanges() const;

private:
    void fetchRecords(const EntityDescription& entity, const std::optional<Predicate>& predicate,
                      const std::vector<SortDescriptor>& sortBy, const std::optional<int64_t>& fetchLimit,
                      const std::function<void(PersistentModel::Backing)>& sink);
    void fetchRecordBatches(const EntityDescription& entity, const std::optional<Predicate>& predicate,
                            const std::vector<SortDescriptor>& sortBy, const std::optional<int64_t>& fetchLimit,
                            size_t batchSize, const std::stop_token& stop,
                            const std::function<void(std::vector<PersistentModel::Backing>&&)>& take);
    std::vector<std::pair<AttributeValue, int64_t>> countRecords(const EntityDescription& entity,
                                                                 const std::optional<Predicate>& predicate,
                                                                 const std::vector<SortDescriptor>& sortBy,
                                                                 const std::optional<int64_t>& fetchLimit,
                                                                 std::string_view attribute);

    std::shared_ptr<ModelContainer> container_;
    std::shared_ptr<detail::ContextState> state_;
};

}  // namespace qh
