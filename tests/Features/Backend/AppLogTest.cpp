#include <gtest/gtest.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "Common/TempDir.h"
#include "Features/Backend/AppLog.h"
#include "Features/Backend/StandardSettings.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// ThreadSanitizer's allocator counts whole size classes, not the bytes asked for: too coarse for a
// per-entry bound.
#if defined(__SANITIZE_THREAD__)
constexpr bool heapCountsBytesAsked = false;
#else
constexpr bool heapCountsBytesAsked = true;
#endif

// The heap's bytes in use, as the allocator itself counts them: what the log holds, measured apart
// from the log's own reckoning.
size_t heapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// What the heap gained since it held `before`.
size_t heapGrowthSince(size_t before) {
    const size_t now = heapBytesInUse();
    return now > before ? now - before : 0;
}

// The deque's index and its partly filled last block, besides what each entry holds.
constexpr size_t bookkeepingBytes = 4096;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ExportTest : public ::testing::Test {
protected:
    fs::path exportNow(const LogStore& store) {
        return AppLog::exportDiagnostics(windowStart, dir.path() / "diagnostics.log", store);
    }
    void add(Date date, int level, std::string subsystem, std::string category, std::string message) {
        buffer.append(LogEntry{date, level, std::move(subsystem), std::move(category), std::move(message)});
    }

    TempDir dir;
    LogBuffer buffer;
    Date windowStart = Date::now() - 3600;
    const std::string own{AppLog::subsystem};
};

TEST_F(ExportTest, WritesHeaderEntriesOfTheWindowAndTheCount) {
    add(windowStart - 1, 2, own, "backend", "too old");
    add(windowStart + 1, 2, own, "backend", "persistRule rule=R account=A");
    add(windowStart + 2, 2, "org.other.app", "x", "not ours");
    add(windowStart + 3, 4, own, "apiclient", "request failed status=500");
    add(windowStart + 4, 9, own, "events", "odd level");

    const auto path = exportNow(buffer);

    EXPECT_EQ(path, dir.path() / "diagnostics.log");
    const auto text = readFile(path);
    ASSERT_TRUE(text.ends_with("\n"));
    const auto lines = linesOf(text);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "Quillharbor diagnostic log export");
    EXPECT_TRUE(lines[1].starts_with("Generated: ")) << lines[1];
    EXPECT_EQ(lines[2], "Window: " + AppLog::formatDateWithMilliseconds(windowStart) + " -> now");
    EXPECT_EQ(lines[3], "Subsystem: " + own);
    EXPECT_EQ(lines[4], "---");
    EXPECT_EQ(lines[5], AppLog::formatDateWithMilliseconds(windowStart + 1) + " [INFO] " + own +
                            "/backend: persistRule rule=R account=A");
    EXPECT_TRUE(lines[6].ends_with(" [ERROR] " + own + "/apiclient: request failed status=500")) << lines[6];
    EXPECT_TRUE(lines[7].ends_with(" [?] " + own + "/events: odd level")) << lines[7];
    EXPECT_EQ(lines[8], "---");
    EXPECT_EQ(lines[9], "Entries written: 3");
}

TEST_F(ExportTest, EmptyWindowStillHasItsFrame) {
    const auto lines = linesOf(readFile(exportNow(buffer)));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[5], "---");
    EXPECT_EQ(lines[6], "Entries written: 0");
}

TEST_F(ExportTest, UnreadableStoreIsReportedInTheFileAndNotAsAFailure) {
    struct BrokenStore : LogStore {
        std::vector<LogEntry> entries(Date, std::string_view) const override {
            throw std::runtime_error("store closed");
        }
    };
    const auto lines = linesOf(readFile(exportNow(BrokenStore{})));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5], "(Log store unavailable: store closed. The log also went to standard error; filter for `" + own + "`.)");
}

TEST_F(ExportTest, ReplacesAnExistingFileAndFailsForAMissingFolder) {
    const auto path = dir.path() / "diagnostics.log";
    std::ofstream(path) << "old contents that are much longer than what replaces them\n";
    exportNow(buffer);
    EXPECT_TRUE(readFile(path).starts_with("Quillharbor diagnostic log export\n"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    EXPECT_THROW(AppLog::exportDiagnostics(windowStart, dir.path() / "missing" / "d.log", buffer), std::exception);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(AppLogDates, CarryMillisecondsInUTC) {
    EXPECT_EQ(AppLog::formatDateWithMilliseconds(Date::fromUnix(1709647629.123)), "2024-03-05T14:07:09.123Z");
    EXPECT_EQ(AppLog::formatDateWithMilliseconds(Date::fromUnix(1709647629.9996)), "2024-03-05T14:07:10.000Z");
}

TEST(AppLogBuffer, KeepsOnlyTheNewestEntries) {
    LogBuffer buffer(3);
    const Logger logger("org.example", "polling", buffer);
    for (int i = 0; i < 5; ++i) logger.notice("poll n={}", i);
    const auto entries = buffer.entries(Date{0}, "org.example");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.front().message, "poll n=2");
    EXPECT_EQ(entries.back().level, static_cast<int>(LogLevel::notice));
    EXPECT_EQ(entries.back().category, "polling");
}

TEST(AppLogBuffer, KeepsTheHeadOfALongLineMarkedAsCutInTheBufferAndTheEcho) {
    LogBuffer buffer(10, 64);
    const Logger logger("org.example", "events", buffer);
    // The marker takes 28 of the 64 bytes; "é" is two bytes, and the cut falls inside it.
    const std::string data = std::string(33, 'a') + "\xc3\xa9" + "\xc3\xa9" + std::string(1000, 'b');
    testing::internal::CaptureStderr();
    buffer.setEchoToStderr(true);
    logger.error("x={}", data);
    const std::string echoed = testing::internal::GetCapturedStderr();
    const auto entries = buffer.entries(Date{0}, "org.example");
    ASSERT_EQ(entries.size(), 1u);
    const std::string expected = "x=" + std::string(33, 'a') + "\xe2\x80\xa6 [cut, 1039 bytes in all]";
    EXPECT_EQ(entries.front().message, expected);
    EXPECT_LE(entries.front().message.size(), 64u);
    EXPECT_NE(echoed.find(expected + "\n"), std::string::npos);
    EXPECT_EQ(echoed.find("bbbb"), std::string::npos);

    logger.error("short");
    EXPECT_EQ(buffer.entries(Date{0}, "org.example").back().message, "short");
}

TEST(AppLogBuffer, DropsTheOldestEntriesOnceItsBytesAreSpent) {
    // Room for about four entries of 1000 bytes, though forty would be allowed by count.
    constexpr size_t cap = 4 * (1000 + sizeof(LogEntry) + 32);
    const std::string text(2000, 'x');
    const size_t before = heapBytesInUse();
    LogBuffer buffer(40, 1000, cap);
    const Logger logger("org.example", "events", buffer);
    for (int i = 0; i < 20; ++i) logger.error("{:04} {}", i, text);
    if (heapCountsBytesAsked) {
        EXPECT_LE(heapGrowthSince(before), cap + bookkeepingBytes);
    }
    const auto entries = buffer.entries(Date{0}, "org.example");
    ASSERT_GE(entries.size(), 3u);
    ASSERT_LE(entries.size(), 4u);
    EXPECT_TRUE(entries.back().message.starts_with("0019 "));
    size_t bytes = 0;
    for (const auto& entry : entries) {
        EXPECT_LE(entry.message.size(), 1000u);
        bytes += entry.message.size();
    }
    EXPECT_LE(bytes, 4u * 1000);
}

// Each write quotes a text of a mebibyte, as an unreadable event or a decoding error may.
struct LargeTextCase {
    std::string name;
    std::function<void(LogBuffer&, const Logger&, const std::string& large)> write;
};

TEST(AppLogBuffer, EntriesCutFromLargeTextsHoldOnlyWhatTheyShow) {
    const std::string large = std::string(1024 * 1024 - 3, 'x') + "\xc3\xa9";
    const std::vector<LargeTextCase> cases{
        {"Formatted", [](LogBuffer&, const Logger& logger, const std::string& text) { logger.error("data={}", text); }},
        {"FormattedView",
         [](LogBuffer&, const Logger& logger, const std::string& text) {
             logger.error("type=t data={} tail", std::string_view(text));
         }},
        {"Written", [](LogBuffer&, const Logger& logger, const std::string& text) {
             logger.write(LogLevel::error, text);
         }},
        {"Appended",
         [](LogBuffer& buffer, const Logger&, const std::string& text) {
             buffer.append(LogEntry{Date::now(), static_cast<int>(LogLevel::error), "org.example", "events", text});
         }},
        {"CutBeforeAppending",
         [](LogBuffer& buffer, const Logger&, const std::string& text) {
             buffer.append(LogEntry{Date::now(), static_cast<int>(LogLevel::error), "org.example", "events",
                                    cutLogMessage(text, LogBuffer::defaultMaximumEntryBytes)});
         }},
        {"ShortTextInALargeBuffer",
         [](LogBuffer& buffer, const Logger&, const std::string& text) {
             std::string message = text;
             message.resize(10);
             buffer.append(LogEntry{Date::now(), static_cast<int>(LogLevel::error), "org.example", "events",
                                    std::move(message)});
         }},
    };
    constexpr size_t writes = 20;
    // What one entry may hold: its own object, the cut text and the heap's rounding.
    constexpr size_t entryBound = sizeof(LogEntry) + LogBuffer::defaultMaximumEntryBytes + 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = heapBytesInUse();
        LogBuffer buffer;
        const Logger logger("org.example", "events", buffer);
        for (size_t i = 0; i < writes; ++i) c.write(buffer, logger, large);
        const size_t held = heapGrowthSince(before);
        if (heapCountsBytesAsked) {
            EXPECT_LE(held, writes * entryBound + bookkeepingBytes) << held / writes << " bytes per entry";
        }
        const auto entries = buffer.entries(Date{0}, "org.example");
        ASSERT_EQ(entries.size(), writes);
        EXPECT_LE(entries.front().message.size(), LogBuffer::defaultMaximumEntryBytes);
    }
}

TEST(AppLogBuffer, EchoesEachEntryAsOneLineNamingSubsystemAndCategory) {
    LogBuffer buffer(3);
    const Logger logger("org.example", "polling", buffer);
    testing::internal::CaptureStderr();
    logger.notice("quiet");
    buffer.setEchoToStderr(true);
    logger.error("poll failed n={}", 2);
    const std::string echoed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(echoed.find("quiet"), std::string::npos);
    EXPECT_NE(echoed.find("[ERROR] org.example/polling: poll failed n=2\n"), std::string::npos) << echoed;
}

struct HostileTextCase {
    std::string name;
    std::string text;
    std::string shown;
};

// Text from a server reaches a terminal and the export only as printable text on one line.
TEST_F(ExportTest, ControlCharactersAndBrokenUTF8AreEscapedInTheEchoAndTheExport) {
    const std::vector<HostileTextCase> cases{
        {"TerminalTitle", "\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
        {"ClearScreen", "\x1b[2J\x1b[H", "\\x1B[2J\\x1B[H"},
        {"ForgedEntry", "bad\n2024-01-01T00:00:00.000Z [ERROR] x", "bad\\x0A2024-01-01T00:00:00.000Z [ERROR] x"},
        {"CarriageReturnTabNulDel", std::string("a\rb\tc\0d\x7f", 8), "a\\x0Db\\x09c\\x00d\\x7F"},
        {"C1ControlSequenceIntroducer", "\xc2\x9b" "31m", "\\u{9B}31m"},
        {"C1NextLine", "a\xc2\x85" "b", "a\\u{85}b"},
        {"InvalidBytes", "\xff\xfe", "\\xFF\\xFE"},
        {"OverlongSlash", "\xc0\xaf", "\\xC0\\xAF"},
        {"CutSequence", "\xe2\x82" "x", "\\xE2\\x82x"},
        {"Surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"BeyondUnicode", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"OrdinaryText", "caf\xc3\xa9 \xe2\x80\x93 \xe6\x97\xa5 \xf0\x9f\x98\x80 \\x41", "caf\xc3\xa9 \xe2\x80\x93 \xe6\x97\xa5 \xf0\x9f\x98\x80 \\x41"},
    };
    testing::internal::CaptureStderr();
    buffer.setEchoToStderr(true);
    for (const auto& c : cases) add(windowStart + 1, 4, own, "events", "t=" + c.text);
    buffer.setEchoToStderr(false);
    const auto echoed = linesOf(testing::internal::GetCapturedStderr());
    const auto exported = linesOf(readFile(exportNow(buffer)));
    ASSERT_EQ(echoed.size(), cases.size());
    ASSERT_EQ(exported.size(), 7 + cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string line = " [ERROR] " + own + "/events: t=" + cases[i].shown;
        EXPECT_TRUE(echoed[i].ends_with(line)) << echoed[i];
        EXPECT_TRUE(exported[5 + i].ends_with(line)) << exported[5 + i];
    }
}

TEST(AppLogVerbose, DebugEntriesAreKeptAndEchoedOnlyWhileVerbose) {
    auto settings = std::make_shared<InMemorySettingsStore>();
    setStandardSettings(settings);
    processLogBuffer().clear();
    const auto& log = AppLog::events();
    testing::internal::CaptureStderr();
    processLogBuffer().setEchoToStderr(true);
    log.debug("event dispatched type={}", "quiet");
    log.error("event stream error {}", "kept");
    settings->setBool(std::string(AppLog::verboseLoggingKey), true);
    log.debug("event dispatched type={}", "verbose");
    processLogBuffer().setEchoToStderr(false);
    const std::string echoed = testing::internal::GetCapturedStderr();
    setStandardSettings(nullptr);

    std::vector<std::string> kept;
    for (const auto& entry : processLogBuffer().entries(Date{0}, AppLog::subsystem)) kept.push_back(entry.message);
    EXPECT_EQ(kept, (std::vector<std::string>{"event stream error kept", "event dispatched type=verbose"}));
    EXPECT_EQ(echoed.find("type=quiet"), std::string::npos) << echoed;
    EXPECT_NE(echoed.find("[DEBUG] " + std::string(AppLog::subsystem) + "/events: event dispatched type=verbose\n"),
              std::string::npos)
        << echoed;
    EXPECT_NE(echoed.find("[ERROR] " + std::string(AppLog::subsystem) + "/events: event stream error kept\n"),
              std::string::npos);
}

TEST(AppLogCategories, AreMadeOnceUnderTheApplicationSubsystem) {
    struct Case {
        const Logger& (*logger)();
        std::string category;
    };
    for (const auto& c : {Case{AppLog::backend, "backend"}, Case{AppLog::apiClient, "apiclient"},
                          Case{AppLog::events, "events"}, Case{AppLog::oauth, "oauth"},
                          Case{AppLog::polling, "polling"}, Case{AppLog::migration, "migration"},
                          Case{AppLog::keychain, "keychain"}}) {
        EXPECT_EQ(c.logger().category(), c.category);
        EXPECT_EQ(c.logger().subsystem(), AppLog::subsystem);
        EXPECT_EQ(&c.logger(), &c.logger());
    }
}

TEST(AppLogVerbose, FollowsTheSettingAtEveryRead) {
    auto settings = std::make_shared<InMemorySettingsStore>();
    setStandardSettings(settings);
    EXPECT_FALSE(AppLog::isVerbose());
    settings->setBool("VerboseLogging", true);
    EXPECT_TRUE(AppLog::isVerbose());
    setStandardSettings(nullptr);
}

}  // namespace
}  // namespace qh
