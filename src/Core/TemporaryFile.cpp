#include "Core/TemporaryFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qh {

namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

TemporaryFile::TemporaryFile(const std::filesystem::path& folder) {
    // mkostemp makes the file with mode 0600 whatever the umask, and never opens one that exists.
    std::string name = (folder / "quillharbor-XXXXXX").string();
    descriptor_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor_ < 0) throwErrno("cannot make a temporary file");
    if (::unlink(name.c_str()) != 0) {
        const int error = errno;
        ::close(descriptor_);
        throw std::system_error(error, std::generic_category(), "cannot unlink a temporary file");
    }
}

TemporaryFile::~TemporaryFile() { ::close(descriptor_); }

size_t TemporaryFile::size() const {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) throwErrno("cannot read a temporary file's size");
    return static_cast<size_t>(status.st_size);
}

size_t TemporaryFile::read(size_t offset, char* buffer, size_t size) const {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(descriptor_, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwErrno("cannot read a temporary file");
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void TemporaryFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t done = ::write(descriptor_, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) throwErrno("cannot write a temporary file");
        bytes.remove_prefix(static_cast<size_t>(done));
    }
}

}  // namespace qh
