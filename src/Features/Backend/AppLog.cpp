#include "Features/Backend/AppLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "Core/Error.h"
#include "Features/Backend/StandardSettings.h"

namespace qh {
namespace {

std::string entryLine(const LogEntry& entry) {
    return fmt::format("{} [{}] {}/{}: {}", AppLog::formatDateWithMilliseconds(entry.date), logLevelName(entry.level),
                       entry.subsystem, entry.category, entry.message);
}

// Writes through a temporary file beside the destination, so readers never see half a file.
void writeAtomically(const std::filesystem::path& destination, const std::string& text) {
    std::string tmpl = destination.string() + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + destination.string());
    const std::filesystem::path temporary(tmpl);
    auto fail = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw std::system_error(code, std::generic_category(), "cannot write " + destination.string());
    };
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        written += static_cast<size_t>(n);
    }
    // The export names senders and subjects: for the user's eyes only, whatever the umask.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(code, std::generic_category(), "cannot write " + destination.string());
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(code, std::generic_category(), "cannot replace " + destination.string());
    }
}

}  // namespace

std::string_view logLevelName(int level) {
    switch (level) {
        case 0: return "UNDEF";
        case 1: return "DEBUG";
        case 2: return "INFO";
        case 3: return "NOTICE";
        case 4: return "ERROR";
        case 5: return "FAULT";
        default: return "?";
    }
}

std::string cutLogMessage(std::string message, size_t maximumBytes) {
    if (message.size() <= maximumBytes) return message;
    const std::string marker = fmt::format("\u2026 [cut, {} bytes in all]", message.size());
    size_t cut = maximumBytes > marker.size() ? maximumBytes - marker.size() : 0;
    // Back off to the start of a UTF-8 sequence, so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message.resize(cut);
    message += marker;
    return message;
}

namespace {

size_t entryBytes(const LogEntry& entry) {
    return sizeof(LogEntry) + entry.subsystem.size() + entry.category.size() + entry.message.size();
}

}  // namespace

void LogBuffer::append(LogEntry entry) {
    entry.message = cutLogMessage(std::move(entry.message), maximumEntryBytes_);
    std::lock_guard lock(mutex_);
    if (echo_) std::fprintf(stderr, "%s\n", entryLine(entry).c_str());
    if (capacity_ == 0) return;
    const size_t bytes = entryBytes(entry);
    while (!entries_.empty() && (entries_.size() >= capacity_ || totalBytes_ + bytes > maximumTotalBytes_)) {
        totalBytes_ -= entryBytes(entries_.front());
        entries_.pop_front();
    }
    totalBytes_ += bytes;
    entries_.push_back(std::move(entry));
}

std::vector<LogEntry> LogBuffer::entries(Date since, std::string_view subsystem) const {
    std::lock_guard lock(mutex_);
    std::vector<LogEntry> out;
    for (const auto& entry : entries_)
        if (entry.date >= since && entry.subsystem == subsystem) out.push_back(entry);
    return out;
}

void LogBuffer::setEchoToStderr(bool echo) {
    std::lock_guard lock(mutex_);
    echo_ = echo;
}

void LogBuffer::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    totalBytes_ = 0;
}

LogBuffer& processLogBuffer() {
    static LogBuffer buffer;
    return buffer;
}

void Logger::write(LogLevel level, std::string message) const {
    buffer_->append(LogEntry{Date::now(), static_cast<int>(level), subsystem_, category_, std::move(message)});
}

namespace AppLog {

// Function-local statics: each logger is made once, on first use, from any thread.
const Logger& backend() {
    static const Logger logger(std::string(subsystem), "backend");
    return logger;
}
const Logger& apiClient() {
    static const Logger logger(std::string(subsystem), "apiclient");
    return logger;
}
const Logger& events() {
    static const Logger logger(std::string(subsystem), "events");
    return logger;
}
const Logger& oauth() {
    static const Logger logger(std::string(subsystem), "oauth");
    return logger;
}
const Logger& polling() {
    static const Logger logger(std::string(subsystem), "polling");
    return logger;
}
const Logger& migration() {
    static const Logger logger(std::string(subsystem), "migration");
    return logger;
}
const Logger& keychain() {
    static const Logger logger(std::string(subsystem), "keychain");
    return logger;
}

bool isVerbose(const SettingsStore& settings) { return settings.boolValue(std::string(verboseLoggingKey)); }

bool isVerbose() { return isVerbose(*standardSettings()); }

std::string formatDateWithMilliseconds(Date date) {
    const double unix = date.toUnix();
    double whole = std::floor(unix);
    auto millis = static_cast<int>(std::lround((unix - whole) * 1000.0));
    if (millis >= 1000) {
        whole += 1;
        millis -= 1000;
    }
    const auto seconds = static_cast<std::time_t>(whole);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
}

std::filesystem::path exportDiagnostics(Date windowStart, const std::filesystem::path& destination,
                                        const LogStore& store) {
    std::vector<std::string> lines{
        "Quillharbor diagnostic log export",
        "Generated: " + formatDateWithMilliseconds(Date::now()),
        "Window: " + formatDateWithMilliseconds(windowStart) + " -> now",
        "Subsystem: " + std::string(subsystem),
        "---",
    };
    try {
        const auto entries = store.entries(windowStart, subsystem);
        for (const auto& entry : entries) lines.push_back(entryLine(entry));
        lines.emplace_back("---");
        lines.push_back(fmt::format("Entries written: {}", entries.size()));
    } catch (const std::exception& error) {
        lines.push_back(fmt::format("(Log store unavailable: {}. The log also went to standard error; filter for `{}`.)",
                                    describe(error), subsystem));
    }
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    writeAtomically(destination, text);
    return destination;
}

}  // namespace AppLog
}  // namespace qh
