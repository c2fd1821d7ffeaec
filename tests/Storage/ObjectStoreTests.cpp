#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Storage/ObjectStore.h"
#include "Storage/SQLite.h"
#include "StorageTestSupport.h"

namespace qh {
namespace {

using test::TempDir;

const EntityDescription& widgetEntity() {
    static const EntityDescription description{"Widget",
                                               {{"id", AttributeType::uuid, false, true},
                                                {"name", AttributeType::text},
                                                {"weight", AttributeType::real},
                                                {"madeAt", AttributeType::date},
                                                {"payload", AttributeType::bytes},
                                                {"active", AttributeType::flag},
                                                {"ownerID", AttributeType::uuid, true},
                                                {"note", AttributeType::text, true}},
                                               {{"ownerID", "madeAt"}}};
    return description;
}

class Widget : public PersistentModel {
public:
    static const EntityDescription& entity() { return widgetEntity(); }
    Widget(UUID id, std::string name, double weight, Date madeAt, std::string payload, bool active,
           std::optional<UUID> ownerID, std::optional<std::string> note)
        : PersistentModel(entity(), {id, std::move(name), weight, madeAt, Blob{std::move(payload)}, active,
                                     ownerID ? AttributeValue(*ownerID) : AttributeValue(),
                                     note ? AttributeValue(*note) : AttributeValue()}) {}
    explicit Widget(Backing backing) : PersistentModel(std::move(backing)) {}

    UUID id() const { return value<UUID>(0); }
    const std::string& name() const { return value<std::string>(1); }
    double weight() const { return value<double>(2); }
    Date madeAt() const { return value<Date>(3); }
    const std::string& payload() const { return value<Blob>(4).bytes; }
    bool active() const { return value<bool>(5); }
    std::optional<UUID> ownerID() const { return optionalValue<UUID>(6); }
    std::optional<std::string> note() const { return optionalValue<std::string>(7); }
    void setName(std::string v) { setValue(1, std::move(v)); }
    void setNote(std::optional<std::string> v) { setValue(7, v ? AttributeValue(*v) : AttributeValue()); }
};

Schema widgetSchema(SchemaVersion version = {1, 0, 0}) { return Schema{{&widgetEntity()}, version}; }

Widget makeWidget(std::string name, Date madeAt, std::optional<UUID> owner = std::nullopt) {
    return Widget(UUID::random(), std::move(name), 1.25, madeAt, std::string("\0\x01\xff", 3), true, owner,
                  std::nullopt);
}

std::vector<std::string> names(const std::vector<Widget>& widgets) {
    std::vector<std::string> out;
    for (const auto& w : widgets) out.push_back(w.name());
    return out;
}

int64_t rawCount(const std::filesystem::path& file, const std::string& sql) {
    SQLiteConnection connection(file.string(), false);
    SQLiteStatement statement(connection, sql);
    statement.step();
    return statement.columnInt(0);
}

TEST(ObjectStoreTest, RecordsRoundTripEveryAttributeTypeThroughAFile) {
    TempDir dir;
    const UUID owner = UUID::random();
    Widget original(UUID::random(), "Gizmo \xF0\x9F\x93\xA7", 180.5, Date{757382400.123456}, std::string("a\0b", 3),
                    false, owner, std::string("a note"));
    {
        auto container = std::make_shared<ModelContainer>(widgetSchema(), ModelConfiguration::file(dir / "w.sqlite"));
        ModelContext context(container);
        context.insert(original);
        EXPECT_TRUE(context.hasChanges());
        context.save();
        EXPECT_FALSE(context.hasChanges());
        EXPECT_TRUE(original.persistentID().has_value());
    }
    auto container = std::make_shared<ModelContainer>(widgetSchema(), ModelConfiguration::file(dir / "w.sqlite"));
    ModelContext context(container);
    auto fetched = context.fetch(FetchDescriptor<Widget>{});
    ASSERT_EQ(fetched.size(), 1u);
    const auto& w = fetched[0];
    EXPECT_EQ(w.id(), original.id());
    EXPECT_EQ(w.name(), original.name());
    EXPECT_EQ(w.weight(), 180.5);
    EXPECT_EQ(w.madeAt(), original.madeAt());
    EXPECT_EQ(w.payload(), std::string("a\0b", 3));
    EXPECT_FALSE(w.active());
    EXPECT_EQ(w.ownerID(), owner);
    EXPECT_EQ(w.note(), "a note");
    EXPECT_EQ(w.persistentID(), original.persistentID());
    EXPECT_EQ(rawCount(dir / "w.sqlite", "PRAGMA user_version"), 1000000);
    EXPECT_EQ(rawCount(dir / "w.sqlite", "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
}

TEST(ObjectStoreTest, FetchFiltersSortsAndLimits) {
    auto container = std::make_shared<ModelContainer>(widgetSchema(), ModelConfiguration::inMemory());
    ModelContext context(container);
    const UUID a = UUID::random(), b = UUID::random();
    context.insert(makeWidget("a2", Date{2}, a));
    context.insert(makeWidget("b1", Date{1}, b));
    context.insert(makeWidget("a3", Date{3}, a));
    context.insert(makeWidget("a1", Date{1}, a));
    context.insert(makeWidget("none", Date{0}));
    context.save();

    FetchDescriptor<Widget> forward{Predicate{"ownerID", a}, {{"madeAt", SortOrder::forward}}, std::nullopt};
    EXPECT_EQ(names(context.fetch(forward)), (std::vector<std::string>{"a1", "a2", "a3"}));
    FetchDescriptor<Widget> newestTwo{Predicate{"ownerID", a}, {{"madeAt", SortOrder::reverse}}, 2};
    EXPECT_EQ(names(context.fetch(newestTwo)), (std::vector<std::string>{"a3", "a2"}));
    for (int64_t limit : {int64_t{0}, int64_t{-1}}) {
        FetchDescriptor<Widget> none{Predicate{"ownerID", a}, {}, limit};
        EXPECT_TRUE(context.fetch(none).empty()) << limit;
    }
    FetchDescriptor<Widget> all{std::nullopt, {}, std::numeric_limits<int64_t>::max()};
    EXPECT_EQ(context.fetch(all).size(), 5u);
}

TEST(ObjectStoreTest, ChangesAndDeletionsReachTheStoreOnSave) {
    auto container = std::make_shared<ModelContainer>(widgetSchema(), ModelConfiguration::inMemory());
    ModelContext context(container);
    context.insert(makeWidget("keep", Date{1}));
    context.insert(makeWidget("drop", Date{2}));
    context.save();

    {
        // The caller lets go of the changed record before the save; the change must still be written.
        auto fetched = context.fetch(FetchDescriptor<Widget>{std::nullopt, {{"madeAt", SortOrder::forward}}, {}});
        fetched[0].setName("kept");
        fetched[0].setNote("now with a note");
        context.remove(fetched[1]);
    }
    EXPECT_TRUE(context.hasChanges());
    context.save();

    ModelContext other(container);
    auto stored = other.fetch(FetchDescriptor<Widget>{});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name(), "kept");
    EXPECT_EQ(stored[0].note(), "now with a note");
}

TEST(ObjectStoreTest, RecordsAreEqualWhenTheyStandForTheSameStoredRecord) {
    auto container = std::make_shared<ModelContainer>(widgetSchema(), ModelConfiguration::inMemory());
    ModelContext context(container);
    auto first = makeWidget("x", Date{1});
    auto second = makeWidget("x", Date{1});
    EXPECT_FALSE(first == second);  // same values, different records
    context.insert(first);
    context.save();
    auto a = context.fetch(FetchDescriptor<Widget>{});
    auto b = context.fetch(FetchDescriptor<Widget>{});
    EXPECT_TRUE(a[0] == b[0]);
    EXPECT_TRUE(a[0] == first);
}

TEST(ObjectStoreTest, InsertingAStoredUniqueValueReplacesTheStoredRecord) {
    auto container = std::make_shared<ModelContainer>(widgetSchema(), ModelConfiguration::inMemory());
    ModelContext context(container);
    auto original = makeWidget("first", Date{1});
    context.insert(original);
    context.save();
    Widget again(original.id(), "second", 2, Date{2}, "", true, std::nullopt, std::nullopt);
    context.insert(again);
    context.save();
    auto stored = context.fetch(FetchDescriptor<Widget>{});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name(), "second");
}

// Without a unique attribute every queued insert is a row of its own.
const EntityDescription& tagEntity() {
    static const EntityDescription description{"Tag", {{"label", AttributeType::text}}, {}};
    return description;
}

class Tag : public PersistentModel {
public:
    static const EntityDescription& entity() { return tagEntity(); }
    explicit Tag(std::string label) : PersistentModel(entity(), {std::move(label)}) {}
    explicit Tag(Backing backing) : PersistentModel(std::move(backing)) {}
};

TEST(ObjectStoreTest, ARecordRemovedBeforeItsSaveAndInsertedAgainIsWrittenOnce) {
    auto container =
        std::make_shared<ModelContainer>(Schema{{&tagEntity()}, SchemaVersion{1, 0, 0}}, ModelConfiguration::inMemory());
    ModelContext context(container);
    Tag tag("once");
    context.insert(tag);
    context.remove(tag);
    context.insert(tag);
    context.remove(tag);
    context.insert(tag);
    context.save();
    EXPECT_EQ(context.fetch(FetchDescriptor<Tag>{}).size(), 1u);

    Tag dropped("never");
    context.insert(dropped);
    context.remove(dropped);
    EXPECT_FALSE(context.hasChanges());
    context.save();
    EXPECT_EQ(context.fetch(FetchDescriptor<Tag>{}).size(), 1u);
}

TEST(ObjectStoreTest, AFailedSaveWritesNothingAndKeepsTheWorkPending) {
    TempDir dir;
    const auto file = dir / "w.sqlite";
    ModelConfiguration configuration = ModelConfiguration::file(file);
    configuration.busyTimeoutMilliseconds = 50;
    auto container = std::make_shared<ModelContainer>(widgetSchema(), configuration);
    ModelContext context(container);
    context.insert(makeWidget("one", Date{1}));
    context.insert(makeWidget("two", Date{2}));

    SQLiteConnection blocker(file.string(), false);
    blocker.execute("BEGIN IMMEDIATE");  // holds the write lock
    try {
        context.save();
        FAIL() << "save succeeded while another connection held the write lock";
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.primaryCode(), SQLITE_BUSY);
    }
    blocker.execute("ROLLBACK");
    EXPECT_EQ(rawCount(file, "SELECT count(*) FROM Widget"), 0);
    EXPECT_TRUE(context.hasChanges());
    context.save();
    EXPECT_EQ(rawCount(file, "SELECT count(*) FROM Widget"), 2);

    context.insert(makeWidget("three", Date{3}));
    context.rollback();
    EXPECT_FALSE(context.hasChanges());
    context.save();
    EXPECT_EQ(rawCount(file, "SELECT count(*) FROM Widget"), 2);
}

TEST(ObjectStoreTest, OpeningSortsFailuresIntoUnusableStoresAndPassingTrouble) {
    TempDir dir;
    // Not a database at all.
    test::writeFile(dir / "garbage.sqlite", std::string(8192, 'x'));
    try {
        ModelContainer(widgetSchema(), ModelConfiguration::file(dir / "garbage.sqlite"));
        FAIL();
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.primaryCode(), SQLITE_NOTADB);
        EXPECT_EQ(error.description(), "file is not a database");
        EXPECT_TRUE(isUnusableStoreError(error));
    }
    // A store of another schema version, and a database that is not ours.
    { ModelContainer(widgetSchema({2, 0, 0}), ModelConfiguration::file(dir / "newer.sqlite")); }
    {
        SQLiteConnection other((dir / "other.sqlite").string(), true);
        other.execute("CREATE TABLE Widget (id BLOB)");
    }
    for (const char* name : {"newer.sqlite", "other.sqlite"}) {
        try {
            ModelContainer(widgetSchema(), ModelConfiguration::file(dir / name));
            FAIL() << name;
        } catch (const ObjectStoreError& error) {
            EXPECT_EQ(error.kind(), ObjectStoreError::Kind::incompatibleStore) << name;
            EXPECT_TRUE(isUnusableStoreError(error)) << name;
        }
    }
    // A folder where the file should be cannot be opened, but it is no damaged store either.
    std::filesystem::create_directory(dir / "folder.sqlite");
    try {
        ModelContainer(widgetSchema(), ModelConfiguration::file(dir / "folder.sqlite"));
        FAIL();
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.primaryCode(), SQLITE_CANTOPEN);
        EXPECT_FALSE(isUnusableStoreError(error));
    }
}

TEST(ObjectStoreTest, OnlyDamagedOrForeignStoresCountAsUnusable) {
    const std::vector<std::pair<int, bool>> cases{
        {SQLITE_NOTADB, true},     {SQLITE_CORRUPT, true},   {SQLITE_BUSY, false},   {SQLITE_LOCKED, false},
        {SQLITE_PERM, false},      {SQLITE_CANTOPEN, false}, {SQLITE_READONLY, false}, {SQLITE_FULL, false},
        {SQLITE_IOERR_READ, false}, {SQLITE_NOMEM, false},    {SQLITE_AUTH, false},   {SQLITE_CORRUPT_VTAB, true}};
    for (const auto& [code, unusable] : cases)
        EXPECT_EQ(isUnusableStoreError(SQLiteError(code, "x")), unusable) << code;
    EXPECT_FALSE(isUnusableStoreError(std::runtime_error("x")));
    EXPECT_FALSE(isUnusableStoreError(ObjectStoreError::invalidStoredValue("Widget", "id")));
}

}  // namespace
}  // namespace qh
