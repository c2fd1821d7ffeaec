#include "Storage/StoreLocation.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qh {

namespace fs = std::filesystem;

namespace {

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    throw fs::filesystem_error("no home directory", std::make_error_code(std::errc::no_such_file_or_directory));
}

fs::path dataHome() {
    // Relative values are invalid and ignored, as the XDG base-directory rules say.
    if (const char* dir = std::getenv("XDG_DATA_HOME"); dir && *dir && fs::path(dir).is_absolute()) return dir;
    return homeDirectory() / ".local" / "share";
}

}  // namespace

// Folders missing on the way are made for the owner alone too (0700, as the XDG base-directory
// rules ask for ~/.local/share and ~/.config); existing ones stay as they are.
void makeMissingFoldersPrivate(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path path = folder; !path.empty() && !fs::exists(path); path = path.parent_path()) {
        missing.push_back(path);
        if (path == path.parent_path()) break;
    }
    for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
        if (::mkdir(path->c_str(), 0700) == 0) {
            fs::permissions(*path, fs::perms::owner_all);  // the umask may have taken bits of the owner's
        } else if (errno != EEXIST) {
            throw fs::filesystem_error("cannot create a folder", *path,
                                       std::error_code(errno, std::generic_category()));
        }
    }
}

fs::path privateFolder(const fs::path& folder) {
    makeMissingFoldersPrivate(folder.parent_path());
    // Only the owner may enter, whatever the umask; a folder left open by an earlier version is
    // closed as well.
    const int created = ::mkdir(folder.c_str(), 0700);
    const int failure = created == 0 ? 0 : errno;
    if (created == 0) {
        fs::permissions(folder, fs::perms::owner_all);
    } else if (failure != EEXIST || !fs::is_directory(folder)) {
        const std::error_code error(failure == EEXIST ? ENOTDIR : failure, std::generic_category());
        throw fs::filesystem_error("cannot create the application folder", folder, error);
    } else {
        const auto permissions = fs::status(folder).permissions();
        if ((permissions & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
            fs::permissions(folder, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove);
    }
    return folder;
}

fs::path applicationSupportDirectory() { return privateFolder(dataHome() / "Quillharbor"); }

fs::path localStoreURL() { return applicationSupportDirectory() / "store.sqlite"; }

}  // namespace qh
