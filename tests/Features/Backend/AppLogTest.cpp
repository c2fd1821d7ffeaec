#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Common/TempDir.h"
#include "Features/Backend/AppLog.h"
#include "Features/Backend/StandardSettings.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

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
    LogBuffer buffer(40, 1000, 4 * (1000 + sizeof(LogEntry) + 32));
    const Logger logger("org.example", "events", buffer);
    for (int i = 0; i < 20; ++i) logger.error("{:04} {}", i, std::string(2000, 'x'));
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
