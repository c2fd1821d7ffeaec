#include <gtest/gtest.h>

#include <QCoreApplication>

// The application state lives on the GUI thread: the tests run on the thread of a core application.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
