#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace qh {

// A file for data too large to hold in memory. It is made in `folder` for its owner alone and
// unlinked at once: no other process can open it, and it is gone with this object, or with the
// process however that ends.
class TemporaryFile {
  public:
    // Throws std::system_error when the file cannot be made.
    explicit TemporaryFile(const std::filesystem::path& folder);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Open for reading and writing.
    int descriptor() const { return descriptor_; }
    // Its length in bytes; throws std::system_error.
    size_t size() const;
    // Copies up to `size` bytes from `offset` on into `buffer` and says how many; fewer only at the
    // end of the file. Throws std::system_error.
    size_t read(size_t offset, char* buffer, size_t size) const;
    // Writes the bytes after those written before. Throws std::system_error.
    void append(std::string_view bytes);

  private:
    int descriptor_;
};

}  // namespace qh
