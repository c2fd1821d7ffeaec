#include <gtest/gtest.h>

#include <QApplication>
#include <cstring>
#include <memory>

// Widgets need a GUI application; the tests run on its thread, on the platform that the test
// runner names (offscreen). Listing the tests needs no platform and gets no application.
int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    std::unique_ptr<QApplication> application;
    if (!listing) application = std::make_unique<QApplication>(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
