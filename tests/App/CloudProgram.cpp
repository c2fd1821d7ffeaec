// The whole program in cloud mode and signed in: against the server in QUILLHARBOR_SERVER_URL with
// the session token in QH_SESSION_TOKEN, its keychain and settings in memory. "program running"
// goes to standard error once the start-up has finished; with QH_QUIT_BY_KEYS=1 the program then
// quits by Ctrl+Q, as a person does, and otherwise runs until a signal ends it.
#include <QMainWindow>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "App/Shell/ApplicationMain.h"
#include "App/Shell/QuillharborApp.h"
#include "Core/ProcessSetup.h"
#include "Features/Backend/AppMode.h"
#include "Features/Cloud/CloudStack.h"
#include "Features/Cloud/SessionManager.h"
#include "Storage/SecretBackend.h"
#include "Storage/SystemKeychainStores.h"

int main(int argc, char** argv) {
    qh::setUpProcess();
    const char* token = std::getenv("QH_SESSION_TOKEN");
    if (!token) return 2;
    const char* byKeys = std::getenv("QH_QUIT_BY_KEYS");
    const bool quitByKeys = byKeys && std::string(byKeys) == "1";

    qh::CompositionSettings settings;
    auto secrets = std::make_shared<qh::InMemorySecretBackend>();
    settings.secrets = secrets;
    auto defaults = std::make_shared<qh::InMemorySettingsStore>();
    defaults->setString(std::string(qh::AppMode::defaultsKey), "cloud");
    settings.userDefaults = defaults;
    qh::SessionManager(std::make_shared<qh::SystemKeychainTokenStore>(qh::cloudSessionKeychainService(), secrets))
        .storeToken(token);

    return qh::runApplication(argc, argv, settings, [quitByKeys](qh::QuillharborApp& scene) {
        std::fputs("program running\n", stderr);
        if (!quitByKeys) return;
        QMainWindow* window = scene.window();
        QTimer::singleShot(0, window, [window] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
    });
}
