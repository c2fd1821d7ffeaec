#pragma once

#include <filesystem>

namespace qh {

// The application's own data folder: "Quillharbor" under $XDG_DATA_HOME (by default
// ~/.local/share), created with its parents when missing. Throws std::filesystem::filesystem_error.
std::filesystem::path applicationSupportDirectory();

// "store.sqlite" in the application's data folder.
std::filesystem::path localStoreURL();

}  // namespace qh
