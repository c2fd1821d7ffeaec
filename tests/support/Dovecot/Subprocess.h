#pragma once
// Starts programs with an argument list (never a shell), feeding stdin and collecting output.
#include <string>
#include <vector>

namespace qh::testing {

struct ProcessResult {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// Runs argv[0] (looked up in PATH) to completion. With `outputFile`, output goes there instead
// (for programs that leave a daemon behind holding their stdout).
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::string& outputFile = {});

} // namespace qh::testing
