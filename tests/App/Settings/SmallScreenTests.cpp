// The sheets' tests run again in this program on a 900 by 560 screen, the smallest a laptop of
// a few years ago has: first, that this screen is the one the platform was given.
#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>

TEST(SmallScreen, IsTheOneConfigured) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(screen.width(), 900);
    EXPECT_EQ(screen.height(), 560);
}
