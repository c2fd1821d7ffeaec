// The whole program in cloud mode and signed in: against the server in QUILLHARBOR_SERVER_URL with
// the session token in QH_SESSION_TOKEN, its keychain and settings in memory. "program running"
// goes to standard error once the start-up has finished; with QH_QUIT_BY_KEYS=1 the program then
// quits by Ctrl+Q, as a person does, and otherwise runs until a signal ends it, or until the file
// named in QH_QUIT_FILE exists, when it quits by Ctrl+Q.
//
// With QH_PULL=1 it then opens Settings and presses "Pull Data from Cloud": "pull started" goes
// out, and "pull ended: " with the error shown, or "complete", once the pull is over; with
// QH_QUIT_AFTER_PULL=1 it then quits by Ctrl+Q. With QH_LOCAL=1 it runs in local mode over the
// store in its data folder, the cloud side signed in for migration, and QH_PULL=1 presses "Migrate
// to Cloud" instead. Once the file named in QH_REFRESH_FILE exists, it refreshes every account as
// the inbox's Refresh does: "refresh started" goes out. With QH_UNSTOPPABLE_CALL=1 it starts an engine
// call that reads the local store over and over and never heeds the quit, as a call stuck in a
// library might: "unstoppable call running" goes out.
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "App/Main/ContentView.h"
#include "App/Settings/CloudModeSection.h"
#include "App/Settings/SettingsView.h"
#include "App/Shell/ApplicationMain.h"
#include "App/Shell/CompositionRoot.h"
#include "App/Shell/QuillharborApp.h"
#include "Core/ProcessSetup.h"
#include "Features/Backend/AppMode.h"
#include "Features/Backend/StandardSettings.h"
#include "Features/Cloud/CloudStack.h"
#include "Features/Cloud/SessionManager.h"
#include "Features/State/Async.h"
#include "Storage/SecretBackend.h"
#include "Storage/SystemKeychainStores.h"

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && std::string(value) == "1";
}

void quitByKeys(QMainWindow* window) {
    QTimer::singleShot(0, window, [window] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
}

// Presses the settings page's migration button, which pulls in cloud mode and migrates to the
// cloud in local mode, and says when it ends.
void startPull(QMainWindow* window, bool quitAfter, const char* mode) {
    // The section reads the mode from the standard settings, as the program stores it.
    qh::standardSettings()->setString(std::string(qh::AppMode::defaultsKey), mode);
    window->findChild<qh::ContentView*>()->setSelection(qh::SidebarItem::settings);
    qh::CloudModeSection* section = window->findChild<qh::SettingsView*>()->cloudSection();
    section->migrationButton()->click();
    std::fputs(section->isMigrating() ? "pull started\n" : "pull not started\n", stderr);
    auto* watch = new QTimer(window);
    QObject::connect(watch, &QTimer::timeout, window, [window, section, watch, quitAfter] {
        if (section->isMigrating()) return;
        watch->stop();
        const std::string outcome = section->migrationError() ? *section->migrationError() : "complete";
        std::fprintf(stderr, "pull ended: %s\n", outcome.c_str());
        if (quitAfter) quitByKeys(window);
    });
    watch->start(20);
}

}  // namespace

int main(int argc, char** argv) {
    qh::setUpProcess();
    const char* token = std::getenv("QH_SESSION_TOKEN");
    if (!token) return 2;
    const char* quitFile = std::getenv("QH_QUIT_FILE");

    qh::CompositionSettings settings;
    auto secrets = std::make_shared<qh::InMemorySecretBackend>();
    settings.secrets = secrets;
    auto defaults = std::make_shared<qh::InMemorySettingsStore>();
    const char* mode = isSet("QH_LOCAL") ? "local" : "cloud";
    defaults->setString(std::string(qh::AppMode::defaultsKey), mode);
    settings.userDefaults = defaults;
    qh::SessionManager(std::make_shared<qh::SystemKeychainTokenStore>(qh::cloudSessionKeychainService(), secrets))
        .storeToken(token);

    const char* refreshFile = std::getenv("QH_REFRESH_FILE");

    return qh::runApplication(argc, argv, settings, [quitFile, refreshFile, mode](qh::QuillharborApp& scene) {
        std::fputs("program running\n", stderr);
        QMainWindow* window = scene.window();
        if (isSet("QH_QUIT_BY_KEYS")) return quitByKeys(window);
        if (isSet("QH_UNSTOPPABLE_CALL")) {
            qh::runBlocking([local = qh::sharedLocalBackend] {
                for (;;) local->storage()->listAccounts();
            });
            std::fputs("unstoppable call running\n", stderr);
        }
        if (isSet("QH_PULL")) startPull(window, isSet("QH_QUIT_AFTER_PULL"), mode);
        if (refreshFile) {
            auto* watch = new QTimer(window);
            QObject::connect(watch, &QTimer::timeout, window, [window, watch, file = std::string(refreshFile)] {
                if (!std::filesystem::exists(file)) return;
                watch->stop();
                window->findChild<qh::ContentView*>()->refreshAll();
                std::fputs("refresh started\n", stderr);
            });
            watch->start(20);
        }
        if (quitFile) {
            auto* watch = new QTimer(window);
            QObject::connect(watch, &QTimer::timeout, window, [window, watch, file = std::string(quitFile)] {
                if (!std::filesystem::exists(file)) return;
                watch->stop();
                quitByKeys(window);
            });
            watch->start(20);
        }
    });
}
