#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "Storage/ObjectStore.h"

namespace qh {

// Opens the local store over one file, moving an unusable file aside so that the application
// still starts.
class StorageContainer {
public:
    struct Options {
        std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
        int busyTimeoutMilliseconds = 5000;
    };

    StorageContainer() = delete;

    // Opens the store file, creating it when missing. A file that holds no usable store (not a
    // database, damaged, a schema this build cannot read) is archived with its journal files and a
    // new empty store opens in its place. Any other failure (busy, permissions, disk full) is thrown
    // as it is and nothing is moved: the file may be a healthy store.
    static std::shared_ptr<ModelContainer> make(const std::filesystem::path& url);
    static std::shared_ptr<ModelContainer> make(const std::filesystem::path& url, const Options& options);
    static std::shared_ptr<ModelContainer> makeInMemory();
    // Renames the store file and its "-wal", "-shm" and "-journal" files, where they exist, to
    // "<name><suffix>.archived-<unix seconds>" in the same folder. A rename never replaces an
    // existing file; the first that fails throws std::filesystem::filesystem_error.
    static void archiveStore(const std::filesystem::path& url, std::chrono::system_clock::time_point now);
};

// Renames within the file system without ever replacing an existing target; false with `error` set
// when the rename fails.
bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                            std::error_code& error);

}  // namespace qh
