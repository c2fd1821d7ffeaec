#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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

}  // namespace
}  // namespace qh
