#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "Common/TempDir.h"
#include "Core/DurableFile.h"

namespace qh {
namespace {

// Move intents and the move journal name the user's messages: only the user may read them,
// whatever the umask of the process that writes them.
TEST(DurableFileTest, FilesAreTheUsersAloneWhateverTheUmask) {
    struct Write {
        const char* name;
        std::function<void(const std::string& path)> call;
    };
    const Write writes[] = {
        {"append to a new file", [](const std::string& path) { appendDurably(path, "one\n"); }},
        {"append twice", [](const std::string& path) { appendDurably(path, "one\n"); appendDurably(path, "two\n"); }},
        {"replace a missing file", [](const std::string& path) { replaceDurably(path, "one\n"); }},
        {"replace twice", [](const std::string& path) { replaceDurably(path, "one\n"); replaceDurably(path, "two\n"); }},
    };
    test::TempDir dir;
    int index = 0;
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        for (const Write& write : writes) {
            SCOPED_TRACE(std::string(write.name) + ", umask " + std::to_string(mask));
            const std::string path = (dir / ("file-" + std::to_string(index++))).string();
            // The umask belongs to the process: a child takes it, so the test's own stays as it was.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::umask(mask);
                try {
                    write.call(path);
                } catch (...) {
                    _exit(1);
                }
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            struct stat info {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
    }
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The count follows the disk syncs themselves: a durable write that skipped its sync, or a lazy
// one that waited for the disk, shows in it.
TEST(DurableFileTest, DurableWritesSyncOnceAndLazyAppendsNever) {
    struct Write {
        const char* name;
        std::function<void(const std::string& path)> call;
        uint64_t syncs;
        std::string text;
    };
    const Write writes[] = {
        {"durable append", [](const std::string& path) { appendDurably(path, "one\n"); }, 1, "one\n"},
        {"lazy append", [](const std::string& path) { appendLazily(path, "one\n"); }, 0, "one\n"},
        {"lazy then durable append",
         [](const std::string& path) {
             appendLazily(path, "one\n");
             appendDurably(path, "two\n");
         },
         1, "one\ntwo\n"},
        {"replace", [](const std::string& path) { replaceDurably(path, "one\n"); }, 1, "one\n"},
    };
    test::TempDir dir;
    int index = 0;
    for (const Write& write : writes) {
        SCOPED_TRACE(write.name);
        const std::string path = (dir / ("file-" + std::to_string(index++))).string();
        const auto before = syncedWrites();
        write.call(path);
        EXPECT_EQ(syncedWrites() - before, write.syncs);
        EXPECT_EQ(contents(path), write.text);
    }
}

}  // namespace
}  // namespace qh
