#include <gtest/gtest.h>

#include "Features/Backend/AppLog.h"

namespace qh {
namespace {

// The tests read the process's log: each starts from an empty one, so lines of the tests that ran
// before it, in whatever order, are never taken for its own.
class FreshLogPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { processLogBuffer().clear(); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLogPerTest);
    return true;
}();

}  // namespace
}  // namespace qh
