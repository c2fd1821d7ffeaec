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
#include "Core/Text.h"
#include "Features/Backend/StandardSettings.h"

namespace qh {
namespace {

// One line of the echo and the export; what came from outside cannot break it.
std::string entryLine(const LogEntry& entry) {
    return fmt::format("{} [{}] {}/{}: {}", AppLog::formatDateWithMilliseconds(entry.date), logLevelName(entry.level),
                       escapeLogText(entry.subsystem), escapeLogText(entry.category), escapeLogText(entry.message));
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

std::string cutLogMessage(std::string_view head, size_t fullBytes, size_t maximumBytes) {
    if (fullBytes <= maximumBytes && head.size() == fullBytes) return std::string(head);
    const std::string marker = fmt::format("\u2026 [cut, {} bytes in all]", fullBytes);
    // No character split.
    const std::string_view kept = utf8Head(head, maximumBytes > marker.size() ? maximumBytes - marker.size() : 0);
    // A new string: shortening the original would keep its whole buffer alive.
    std::string out;
    out.reserve(kept.size() + marker.size());
    out.append(kept);
    out += marker;
    return out;
}

std::string cutLogMessage(std::string message, size_t maximumBytes) {
    if (message.size() <= maximumBytes) return message;
    return cutLogMessage(std::string_view(message), message.size(), maximumBytes);
}

std::string escapeLogText(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = byte(i);
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The sequence's length by its lead byte; overlong forms, surrogates and values past U+10FFFF
        // are escaped byte by byte like any other broken sequence.
        size_t length = 0;
        char32_t scalar = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            scalar = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            scalar = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            scalar = c & 0x07;
        }
        bool valid = length > 0;
        for (size_t k = 1; valid && k < length; ++k) {
            if (!continuation(i + k)) {
                valid = false;
            } else {
                scalar = (scalar << 6) | (byte(i + k) & 0x3F);
            }
        }
        if (valid && length == 3 && (scalar < 0x800 || (scalar >= 0xD800 && scalar <= 0xDFFF))) valid = false;
        if (valid && length == 4 && (scalar < 0x10000 || scalar > 0x10FFFF)) valid = false;
        if (!valid) {
            out += fmt::format("\\x{:02X}", c);
            ++i;
            continue;
        }
        if (scalar >= 0x80 && scalar <= 0x9F) {
            out += fmt::format("\\u{{{:X}}}", static_cast<unsigned>(scalar));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

namespace {

// Heap bytes of a string: its capacity once it no longer fits in the object itself.
size_t heldBytes(const std::string& text) {
    static const size_t inlineCapacity = std::string().capacity();
    return text.capacity() > inlineCapacity ? text.capacity() + 1 : 0;
}

size_t entryBytes(const LogEntry& entry) {
    return sizeof(LogEntry) + heldBytes(entry.subsystem) + heldBytes(entry.category) + heldBytes(entry.message);
}

// A string that holds more than twice its text and this much besides is worth copying smaller.
constexpr size_t spareBytesTolerated = 64;

// The same text in a string of its own size, when the given one holds far more than it shows.
// Swapped in, since assigning a short string would keep the long buffer.
void dropSpareCapacity(std::string& text) {
    if (text.capacity() > 2 * text.size() + spareBytesTolerated) std::string(text.data(), text.size()).swap(text);
}

}  // namespace

void LogBuffer::append(LogEntry entry) {
    if (wants(static_cast<LogLevel>(entry.level))) store(std::move(entry));
}

void LogBuffer::store(LogEntry entry) {
    if (entry.message.size() > maximumEntryBytes_)
        entry.message = cutLogMessage(std::move(entry.message), maximumEntryBytes_);
    dropSpareCapacity(entry.message);
    dropSpareCapacity(entry.subsystem);
    dropSpareCapacity(entry.category);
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

bool LogBuffer::wants(LogLevel level) const {
    if (level != LogLevel::debug) return true;
    std::function<bool()> wanted;
    {
        std::lock_guard lock(mutex_);
        wanted = debugWanted_;
    }
    // Asked outside the lock: the answer may come from a settings file.
    return !wanted || wanted();
}

void LogBuffer::setDebugWanted(std::function<bool()> wanted) {
    std::lock_guard lock(mutex_);
    debugWanted_ = std::move(wanted);
}

size_t LogBuffer::heldBytes() const {
    std::lock_guard lock(mutex_);
    size_t bytes = 0;
    for (const auto& entry : entries_) bytes += entryBytes(entry);
    return bytes;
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
    // Debug lines come by the thousand under a flood of events: only a user who asked for them
    // gets them, in the buffer and on standard error alike.
    static LogBuffer& buffer = [] () -> LogBuffer& {
        static LogBuffer made;
        made.setDebugWanted([] { return AppLog::isVerbose(); });
        return made;
    }();
    return buffer;
}

LogEntry Logger::entry(LogLevel level, std::string message) const {
    return LogEntry{Date::now(), static_cast<int>(level), subsystem_, category_, std::move(message)};
}

void Logger::write(LogLevel level, std::string message) const {
    if (buffer_->wants(level)) buffer_->store(entry(level, std::move(message)));
}

void Logger::writeHead(LogLevel level, std::string_view head, size_t fullBytes) const {
    buffer_->store(entry(level, cutLogMessage(head, fullBytes, buffer_->maximumEntryBytes())));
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
