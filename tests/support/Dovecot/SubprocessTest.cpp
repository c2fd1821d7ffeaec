// Feeding and collecting a child's streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Core/UUID.h"
#include "Dovecot/Subprocess.h"

namespace qh::testing {
namespace {

TEST(SubprocessTest, FeedsInputWhetherOutputGoesToThePipeOrToAFile) {
    const std::string input = std::string(200000, 'x') + "\nend\n";  // more than a pipe holds
    EXPECT_EQ(runProcess({"cat"}, input).output, input);

    const auto file = std::filesystem::temp_directory_path() / ("qh-subprocess-" + UUID::random().uuidString());
    const auto result = runProcess({"cat"}, input, file.string());
    EXPECT_EQ(result.exitCode, 0);
    std::stringstream written;
    written << std::ifstream(file).rdbuf();
    EXPECT_EQ(written.str(), input);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace qh::testing
