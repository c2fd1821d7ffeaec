// The sheets' tests run again in these programs, each on a small screen of its own: first, that
// this screen is the one the platform was given.
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <gtest/gtest.h>

#include "App/ScreenTestSupport.h"
#include "App/Settings/SettingsView.h"
#include "App/Widgets/ScreenFit.h"
#include "SettingsTestSupport.h"

namespace qh {
namespace {

TEST(SmallScreen, IsTheOneConfigured) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(screen.width(), QH_SCREEN_WIDTH);
    EXPECT_EQ(screen.height(), QH_SCREEN_HEIGHT);
}

// The settings page beside a sidebar, in a window as large as the screen lets it be: Tab goes
// round every control, and the page brings each into view.
TEST(SmallScreen, EveryControlOfTheSettingsPageIsReachedAndSeen) {
    auto desktop = std::make_shared<test::RecordingDesktop>();
    setDesktopServices(desktop);
    auto storage = std::make_shared<InMemoryStorageClient>();
    for (const char* name : {"home", "work", "club"}) storage->insertAccount(test::testAccount(name));
    AppEnvironment env(test::memoryBackend(storage));
    test::awaitSuccess(env.reload());
    {
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        row->addWidget(new QPushButton("Inbox", &window));
        row->addWidget(new SettingsView(&env, {}, &window), 1);
        window.setGeometry(windowClientArea(&window));
        window.show();
        EXPECT_EQ(test::controlsOutOfSight(&window), std::vector<std::string>{});
    }
    setDesktopServices(nullptr);
}

}  // namespace
}  // namespace qh
