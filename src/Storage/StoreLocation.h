#pragma once

#include <filesystem>

namespace qh {

// The application's own data folder: "Quillharbor" under $XDG_DATA_HOME (by default
// ~/.local/share), created with its parents when missing. Throws std::filesystem::filesystem_error.
std::filesystem::path applicationSupportDirectory();

// The folder, created with its parents when missing, that only its owner may enter (mode 0700,
// whatever the umask; an existing one is closed to others). Missing parents are made 0700 too.
// Throws std::filesystem::filesystem_error.
std::filesystem::path privateFolder(const std::filesystem::path& folder);

// The folder and every missing folder on the way to it, made for the owner alone (mode 0700,
// whatever the umask); folders that exist stay as they are. Throws std::filesystem::filesystem_error.
void makeMissingFoldersPrivate(const std::filesystem::path& folder);

// "store.sqlite" in the application's data folder.
std::filesystem::path localStoreURL();

}  // namespace qh
