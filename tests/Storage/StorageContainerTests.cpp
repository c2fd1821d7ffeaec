#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <set>

#include "Storage/SQLite.h"
#include "Storage/StorageContainer.h"
#include "Storage/StoreLocation.h"
#include "Storage/SwiftDataStorageClient.h"
#include "StorageTestSupport.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const auto fixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));

StorageContainer::Options at(std::chrono::system_clock::time_point time) {
    StorageContainer::Options options;
    options.now = [time] { return time; };
    return options;
}

std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(StorageContainerTest, AMissingFileBecomesANewStoreAndNothingIsMoved) {
    TempDir dir;
    auto container = StorageContainer::make(dir / "store.sqlite", at(fixedTime));
    SwiftDataStorageClient client(container);
    EXPECT_TRUE(client.listAccounts().empty());
    for (const auto& name : filesIn(dir.path())) EXPECT_EQ(name.find(".archived-"), std::string::npos) << name;
    EXPECT_TRUE(fs::exists(dir / "store.sqlite"));
}

fs::perms modeOf(const fs::path& file) { return fs::status(file).permissions() & fs::perms::all; }

// Other users of the machine must not read senders, subjects and rules, whatever the umask; a store
// left readable by an earlier version is closed too.
TEST(StorageContainerTest, TheStoreFileAndItsJournalsAreForTheOwnerOnly) {
    const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    for (const bool existing : {false, true}) {
        TempDir dir;
        const auto file = dir / "store.sqlite";
        if (existing) {
            StorageContainer::make(file);
            fs::permissions(file, ownerOnly | fs::perms::group_read | fs::perms::others_read);
        }
        SwiftDataStorageClient client(StorageContainer::make(file));
        client.insertAccount(test::makeAccount("a@example.com"));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const fs::path path = file.string() + suffix;
            ASSERT_TRUE(fs::exists(path)) << path;
            EXPECT_EQ(modeOf(path), ownerOnly) << path << (existing ? " (existing store)" : "");
        }
    }
}

TEST(StorageContainerTest, AGarbageFileWithItsCompanionsIsArchivedAndReplacedByAnEmptyStore) {
    TempDir dir;
    test::writeFile(dir / "store.sqlite", std::string(4096, 'g'));
    test::writeFile(dir / "store.sqlite-wal", "not a wal");
    test::writeFile(dir / "store.sqlite-shm", "not a shm");

    auto container = StorageContainer::make(dir / "store.sqlite", at(fixedTime + std::chrono::milliseconds(999)));
    SwiftDataStorageClient client(container);
    EXPECT_TRUE(client.listAccounts().empty());
    client.insertAccount(test::makeAccount("new@example.com"));
    EXPECT_EQ(client.listAccounts().size(), 1u);

    const std::string seconds = "1765000000";  // whole seconds, cut toward zero
    const auto files = filesIn(dir.path());
    EXPECT_TRUE(files.count("store.sqlite.archived-" + seconds));
    EXPECT_TRUE(files.count("store.sqlite-wal.archived-" + seconds));
    EXPECT_TRUE(files.count("store.sqlite-shm.archived-" + seconds));
    EXPECT_FALSE(files.count("store.sqlite-journal.archived-" + seconds));
    EXPECT_EQ(test::readFile(dir / ("store.sqlite.archived-" + seconds)), std::string(4096, 'g'));
    EXPECT_EQ(test::readFile(dir / ("store.sqlite-wal.archived-" + seconds)), "not a wal");
}

TEST(StorageContainerTest, OnlyTheFilesThatExistAreMoved) {
    TempDir dir;
    test::writeFile(dir / "store.sqlite", "garbage");
    StorageContainer::make(dir / "store.sqlite", at(fixedTime));
    const auto files = filesIn(dir.path());
    EXPECT_TRUE(files.count("store.sqlite.archived-1765000000"));
    for (const auto& name : files) {
        if (name.find(".archived-") != std::string::npos) {
            EXPECT_EQ(name, "store.sqlite.archived-1765000000");
        }
    }
}

TEST(StorageContainerTest, AStoreOfAnotherSchemaVersionIsArchived) {
    TempDir dir;
    {
        SQLiteConnection other((dir / "store.sqlite").string(), true);
        other.execute("CREATE TABLE AccountModel (id BLOB)");
        other.execute("PRAGMA user_version = 2000000");
    }
    StorageContainer::make(dir / "store.sqlite", at(fixedTime));
    EXPECT_TRUE(fs::exists(dir / "store.sqlite.archived-1765000000"));
}

TEST(StorageContainerTest, ASecondArchiveInTheSameSecondFailsAndReplacesNothing) {
    TempDir dir;
    test::writeFile(dir / "store.sqlite", "first garbage");
    StorageContainer::make(dir / "store.sqlite", at(fixedTime));
    // The new store is released, then damaged again within the same second.
    fs::remove(dir / "store.sqlite");
    fs::remove(dir / "store.sqlite-wal");
    fs::remove(dir / "store.sqlite-shm");
    test::writeFile(dir / "store.sqlite", "second garbage");
    try {
        StorageContainer::make(dir / "store.sqlite", at(fixedTime));
        FAIL() << "the archived name was taken, yet opening succeeded";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    EXPECT_EQ(test::readFile(dir / "store.sqlite.archived-1765000000"), "first garbage");
    EXPECT_EQ(test::readFile(dir / "store.sqlite"), "second garbage");
}

TEST(StorageContainerTest, AStoreThatCannotBeReachedNowIsNeverMovedAside) {
    TempDir dir;
    // A healthy store held under an exclusive lock by another process.
    {
        SwiftDataStorageClient client(StorageContainer::make(dir / "store.sqlite"));
        client.insertAccount(test::makeAccount("kept@example.com"));
    }
    {
        SQLiteConnection holder((dir / "store.sqlite").string(), false);
        holder.execute("PRAGMA locking_mode = EXCLUSIVE");
        holder.execute("BEGIN EXCLUSIVE");
        auto options = at(fixedTime);
        options.busyTimeoutMilliseconds = 50;
        try {
            StorageContainer::make(dir / "store.sqlite", options);
            FAIL() << "opened a store that another process holds exclusively";
        } catch (const SQLiteError& error) {
            EXPECT_EQ(error.primaryCode(), SQLITE_BUSY);
        }
        holder.execute("COMMIT");
    }
    // A folder standing where the file should be.
    fs::create_directory(dir / "folder.sqlite");
    EXPECT_THROW(StorageContainer::make(dir / "folder.sqlite", at(fixedTime)), SQLiteError);

    for (const auto& name : filesIn(dir.path())) EXPECT_EQ(name.find(".archived-"), std::string::npos) << name;
    SwiftDataStorageClient client(StorageContainer::make(dir / "store.sqlite"));
    ASSERT_EQ(client.listAccounts().size(), 1u);
    EXPECT_EQ(client.listAccounts()[0].emailAddress, "kept@example.com");
}

TEST(StorageContainerTest, RenameNeverReplacesAnExistingFile) {
    TempDir dir;
    test::writeFile(dir / "a", "a");
    test::writeFile(dir / "b", "b");
    std::error_code error;
    EXPECT_FALSE(renameWithoutReplacing(dir / "a", dir / "b", error));
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_EQ(test::readFile(dir / "b"), "b");
    EXPECT_TRUE(renameWithoutReplacing(dir / "a", dir / "c", error));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(test::readFile(dir / "c"), "a");
}

TEST(StorageContainerTest, InMemoryStoresStartEmptyAndStayApart) {
    SwiftDataStorageClient first(StorageContainer::makeInMemory());
    SwiftDataStorageClient second(StorageContainer::makeInMemory());
    first.insertAccount(test::makeAccount("a@example.com"));
    EXPECT_EQ(first.listAccounts().size(), 1u);
    EXPECT_TRUE(second.listAccounts().empty());
}

class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvironmentVariable() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(StoreLocationTest, TheStoreLivesInTheApplicationFolderUnderTheDataHome) {
    TempDir dir;
    {
        EnvironmentVariable data("XDG_DATA_HOME", (dir / "data").c_str());
        EXPECT_EQ(localStoreURL(), dir / "data" / "Quillharbor" / "store.sqlite");
        EXPECT_TRUE(fs::is_directory(dir / "data" / "Quillharbor"));
        EXPECT_EQ(modeOf(dir / "data" / "Quillharbor"), fs::perms::owner_all);
        // A folder left open by an earlier version is closed as well.
        fs::permissions(dir / "data" / "Quillharbor", fs::perms::owner_all | fs::perms::group_read |
                                                          fs::perms::group_exec | fs::perms::others_read |
                                                          fs::perms::others_exec);
        applicationSupportDirectory();
        EXPECT_EQ(modeOf(dir / "data" / "Quillharbor"), fs::perms::owner_all);
    }
    for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/data"}) {
        EnvironmentVariable data("XDG_DATA_HOME", ignored);
        EnvironmentVariable home("HOME", dir.path().c_str());
        EXPECT_EQ(applicationSupportDirectory(), dir / ".local" / "share" / "Quillharbor");
    }
}

}  // namespace
}  // namespace qh
