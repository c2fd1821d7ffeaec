#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Core/Date.h"
#include "Core/SettingsStore.h"

namespace qh {

// Severity of a log line; the numbers are those the diagnostic export names.
enum class LogLevel : int { undefined = 0, debug = 1, info = 2, notice = 3, error = 4, fault = 5 };

// "UNDEF", "DEBUG", "INFO", "NOTICE", "ERROR", "FAULT", or "?" for any other number.
std::string_view logLevelName(int level);

struct LogEntry {
    Date date;
    int level = static_cast<int>(LogLevel::undefined);
    std::string subsystem;
    std::string category;
    std::string message;
};

// Where the diagnostic export reads the process's recent log lines from. Throws when the
// entries cannot be read.
class LogStore {
public:
    virtual ~LogStore() = default;
    // Entries of `subsystem` written at or after `since`, oldest first.
    virtual std::vector<LogEntry> entries(Date since, std::string_view subsystem) const = 0;
};

// The process's own log: the newest entries, kept in memory only. Lines often quote outside text
// (server answers, event data), so one entry keeps at most `maximumEntryBytes` of its message,
// marked as cut, and the oldest entries go once `capacity` entries or `maximumTotalBytes` are held.
// The bytes counted are those an entry really holds (its strings' capacity), not their length.
class LogBuffer : public LogStore {
public:
    static constexpr size_t defaultMaximumEntryBytes = 4 * 1024;
    static constexpr size_t defaultMaximumTotalBytes = 8 * 1024 * 1024;

    explicit LogBuffer(size_t capacity = 20000, size_t maximumEntryBytes = defaultMaximumEntryBytes,
                       size_t maximumTotalBytes = defaultMaximumTotalBytes)
        : capacity_(capacity), maximumEntryBytes_(maximumEntryBytes), maximumTotalBytes_(maximumTotalBytes) {}

    void append(LogEntry entry);
    std::vector<LogEntry> entries(Date since, std::string_view subsystem) const override;
    // Also writes every new entry to standard error, with control characters escaped.
    void setEchoToStderr(bool echo);
    // Debug entries are kept and echoed only while `wanted` answers true; without it, always.
    void setDebugWanted(std::function<bool()> wanted);
    // Whether an entry of `level` would be kept or echoed now.
    bool wants(LogLevel level) const;
    size_t maximumEntryBytes() const { return maximumEntryBytes_; }
    // The memory the kept entries really hold, summed afresh.
    size_t heldBytes() const;
    // Drops every entry kept so far.
    void clear();

private:
    friend class Logger;
    // `append` once the level is known to be wanted.
    void store(LogEntry entry);

    mutable std::mutex mutex_;
    size_t capacity_;
    size_t maximumEntryBytes_;
    size_t maximumTotalBytes_;
    size_t totalBytes_ = 0;
    bool echo_ = false;
    std::function<bool()> debugWanted_;
    std::deque<LogEntry> entries_;
};

// `message` itself when it has at most `maximumBytes` bytes; otherwise its head, cut at a character
// boundary, followed by a marker that gives the full length, in a new string of its own size (the
// original's buffer, shortened, would still hold all of it).
std::string cutLogMessage(std::string message, size_t maximumBytes);
// The same for a message of which only the head is at hand: `head` holds its first bytes (at least
// `maximumBytes` of them when it is longer) and `fullBytes` its length.
std::string cutLogMessage(std::string_view head, size_t fullBytes, size_t maximumBytes);

// A log text as one printable line: C0 and C1 control characters (escape sequences, line breaks,
// DEL) and bytes that are not UTF-8 are written as \xNN (\u{NN} for C1), so that text from a server
// can neither drive a terminal nor forge entries in the echo or the export.
std::string escapeLogText(std::string_view text);

LogBuffer& processLogBuffer();

// One category of the application's log. Lines never carry secrets: callers pass identifiers and
// counts, never tokens or passwords.
class Logger {
public:
    Logger(std::string subsystem, std::string category, LogBuffer& buffer = processLogBuffer())
        : subsystem_(std::move(subsystem)), category_(std::move(category)), buffer_(&buffer) {}

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void write(LogLevel level, std::string message) const;
    // Whether a line of `level` would be kept or echoed now.
    bool wants(LogLevel level) const { return buffer_->wants(level); }

    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::debug, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void notice(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::notice, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::error, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void fault(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::fault, format, std::forward<Args>(args)...);
    }

private:
    // Formats no more than an entry keeps, and nothing at all for a level nobody wants, so a
    // line that quotes megabytes costs no megabytes.
    template <class... Args>
    void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
        if (!buffer_->wants(level)) return;
        fmt::memory_buffer head;
        const auto formatted = fmt::format_to_n(std::back_inserter(head), buffer_->maximumEntryBytes(), format,
                                                std::forward<Args>(args)...);
        writeHead(level, std::string_view(head.data(), head.size()), formatted.size);
    }
    void writeHead(LogLevel level, std::string_view head, size_t fullBytes) const;
    LogEntry entry(LogLevel level, std::string message) const;

    std::string subsystem_;
    std::string category_;
    LogBuffer* buffer_;
};

namespace AppLog {

inline constexpr std::string_view subsystem = "org.quillharbor.Quillharbor";

const Logger& backend();
const Logger& apiClient();
const Logger& events();
const Logger& oauth();
const Logger& polling();
const Logger& migration();
const Logger& keychain();

inline constexpr std::string_view verboseLoggingKey = "VerboseLogging";
// Read anew at every call; never written means false.
bool isVerbose(const SettingsStore& settings);
bool isVerbose();

// Writes the application's log entries since `windowStart` to `destination`, replacing it
// atomically, and returns `destination`. Throws only when the file cannot be written.
std::filesystem::path exportDiagnostics(Date windowStart, const std::filesystem::path& destination,
                                        const LogStore& store = processLogBuffer());

// ISO 8601 in UTC with milliseconds, e.g. "2024-03-05T14:07:09.123Z".
std::string formatDateWithMilliseconds(Date date);

}  // namespace AppLog

}  // namespace qh
