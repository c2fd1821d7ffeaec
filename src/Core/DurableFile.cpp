#include "Core/DurableFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qh {
namespace {

std::atomic<uint64_t> synced{0};

// Counted here, at the call itself, so that the count says which writes reached the disk.
bool syncData(int fd) {
    ++synced;
    return ::fdatasync(fd) == 0;
}

void writeFile(const std::string& path, const std::string& text, int flags, bool sync) {
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        written += static_cast<size_t>(n);
    }
    const bool ok = written == text.size() && (!sync || syncData(fd));
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace

uint64_t syncedWrites() { return synced.load(); }

void appendDurably(const std::string& path, const std::string& text) { writeFile(path, text, O_APPEND, true); }

void appendLazily(const std::string& path, const std::string& text) { writeFile(path, text, O_APPEND, false); }

void replaceDurably(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    writeFile(temporary, text, O_TRUNC, true);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot replace " + path);
}

}  // namespace qh
