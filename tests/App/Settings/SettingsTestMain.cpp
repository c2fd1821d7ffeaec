#include <gtest/gtest.h>

#include <QApplication>

#include <memory>
#include <string_view>

// The settings page lives on the GUI thread of a widget application. Listing the tests needs no
// display, so the build's test discovery runs without one.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QApplication> application;
    if (!testing::GTEST_FLAG(list_tests)) application = std::make_unique<QApplication>(argc, argv);
    return RUN_ALL_TESTS();
}
