#include <gtest/gtest.h>

#include <QApplication>

// The settings page lives on the GUI thread of a widget application.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
