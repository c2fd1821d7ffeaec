#include "Storage/StorageContainer.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Storage/Records.h"

namespace qh {

namespace fs = std::filesystem;

bool renameWithoutReplacing(const fs::path& from, const fs::path& to, std::error_code& error) {
    error.clear();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) {
        error.assign(errno, std::generic_category());
        return false;
    }
    // File systems without RENAME_NOREPLACE: a hard link also refuses an existing target.
    if (::link(from.c_str(), to.c_str()) != 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    if (::unlink(from.c_str()) != 0) {
        error.assign(errno, std::generic_category());
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

void StorageContainer::archiveStore(const fs::path& url, std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const fs::path folder = url.parent_path();
    const std::string name = url.filename().string();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path source = folder / (name + suffix);
        std::error_code error;
        const auto status = fs::symlink_status(source, error);
        if (status.type() == fs::file_type::not_found) continue;
        if (error) throw fs::filesystem_error("cannot archive store file", source, error);
        const fs::path target = folder / (name + suffix + ".archived-" + std::to_string(seconds));
        if (!renameWithoutReplacing(source, target, error))
            throw fs::filesystem_error("cannot archive store file", source, target, error);
    }
}

std::shared_ptr<ModelContainer> StorageContainer::make(const fs::path& url) { return make(url, Options{}); }

std::shared_ptr<ModelContainer> StorageContainer::make(const fs::path& url, const Options& options) {
    ModelConfiguration configuration = ModelConfiguration::file(url);
    configuration.busyTimeoutMilliseconds = options.busyTimeoutMilliseconds;
    try {
        return std::make_shared<ModelContainer>(storeSchema(), configuration);
    } catch (const std::exception& error) {
        // Moving a healthy store aside would show the user an empty application.
        if (!isUnusableStoreError(error)) throw;
    }
    archiveStore(url, options.now());
    return std::make_shared<ModelContainer>(storeSchema(), configuration);
}

std::shared_ptr<ModelContainer> StorageContainer::makeInMemory() {
    return std::make_shared<ModelContainer>(storeSchema(), ModelConfiguration::inMemory());
}

}  // namespace qh
