#include "App/Settings/Feedback.h"
#include "App/Shell/ApplicationMain.h"

#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "App/Shell/AppMenus.h"
#include "App/Shell/CompositionRoot.h"
#include "App/Shell/QSettingsStore.h"
#include "App/Shell/QuillharborApp.h"
#include "App/Shell/QuitSignals.h"
#include "App/Shell/SingleInstance.h"
#include "App/Shell/Updater.h"
#include "App/Widgets/FocusMark.h"
#include "App/Widgets/TextStyle.h"
#include "Features/Backend/AppLog.h"
#include "Features/Backend/StandardSettings.h"
#include "Features/State/Async.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

#ifndef QH_APP_VERSION
#define QH_APP_VERSION "0.0.0"
#endif
#ifndef QH_UPDATE_FEED_URL
#define QH_UPDATE_FEED_URL ""
#endif

namespace qh {

namespace {

// The URLs among the arguments (the desktop entry passes one with %u); options are not URLs.
QStringList urlArguments(const QStringList& arguments) {
    QStringList urls;
    for (const QString& argument : arguments.mid(1)) {
        const QUrl url(argument, QUrl::StrictMode);
        if (!argument.startsWith('-') && url.isValid() && !url.scheme().isEmpty() && !url.isLocalFile())
            urls << argument;
    }
    return urls;
}

}  // namespace

void connectSingleInstance(SingleInstance& instance, QuillharborApp& scene) {
    // A start made once the shutdown has begun (its waits run the event loop) would hand its URLs
    // to a process that no longer takes them: it waits for this one to end instead.
    QObject::connect(&scene, &QuillharborApp::terminating, &instance, &SingleInstance::beginEnding);
    QObject::connect(&instance, &SingleInstance::urlReceived, &scene, &QuillharborApp::openURL);
    QObject::connect(&instance, &SingleInstance::activationRequested, &scene, [&scene] {
        scene.window()->showNormal();
        scene.window()->raise();
        scene.window()->activateWindow();
    });
}

int runApplication(int argc, char** argv, CompositionSettings settings, std::function<void(QuillharborApp&)> started) {
    // The desktop's log viewer is the session journal, which keeps what a program writes there.
    processLogBuffer().setEchoToStderr(true);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillharbor"));
    QApplication::setOrganizationName(QStringLiteral("Quillharbor"));
    QApplication::setApplicationVersion(QStringLiteral(QH_APP_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("quillharbor"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("quillharbor"), QIcon(QStringLiteral(":/quillharbor.svg"))));
    keepSecondaryTextReadable(&app);
    showKeyboardFocusEverywhere(&app);

    const QStringList urls = urlArguments(app.arguments());
    // Never destroyed: the socket goes with the process, so that a start while this one is still
    // ending finds it rather than a store that seems free.
    static SingleInstance* const instance = new SingleInstance;
    switch (instance->claim(urls)) {
        case SingleInstance::Role::handedOver: return 0;
        case SingleInstance::Role::primary: break;
        case SingleInstance::Role::failed:
            AppLog::backend().error("single instance: no socket in a folder of the user's alone ({})",
                                    instance->socketPaths().join(QStringLiteral(", ")).toStdString());
            break;
        case SingleInstance::Role::unanswered:
            AppLog::backend().error("single instance: the running instance neither answered nor ended");
            break;
    }
    // Whatever socket each start found, only one process at a time may run on the stores.
    std::filesystem::path dataFolder;
    try {
        dataFolder = settings.resolvedDataFolder();
    } catch (const std::exception&) {
        // The start-up fails on it and says so.
    }
    if (!dataFolder.empty() && !lockDataFolderForProcess(dataFolder)) {
        const QString why = QCoreApplication::translate(
            "QuillharborApp",
            "Quillharbor is already running with the data in %1, and this start cannot reach it to bring its "
            "window forward. Use the window that is open, or quit it first.")
                                .arg(QString::fromStdString(dataFolder.string()));
        AppLog::backend().error("{}", why.toStdString());
        QMessageBox::critical(nullptr, QCoreApplication::translate("QuillharborApp", "Quillharbor is already running"),
                              why);
        return 1;
    }

    setStandardSettings(std::make_shared<QSettingsStore>());
    auto updater = std::make_shared<FeedUpdater>(QH_UPDATE_FEED_URL, QH_APP_VERSION,
                                                 std::make_shared<URLSessionHTTPClient>());
    QuillharborApp scene(makeApplicationRoot(std::move(settings)), updater,
                         [] { sendFeedback(appShortVersionString()); });
    if (started)
        QObject::connect(&scene, &QuillharborApp::stateChanged, &scene, [&scene, started](QuillharborApp::State state) {
            if (state == QuillharborApp::State::ready) started(scene);
        });
    connectSingleInstance(*instance, scene);
    // A logout's SIGTERM, Ctrl+C in a terminal or a closed terminal end the program as "Quit" does:
    // the backend is stopped, moves in flight are logged and the store is closed.
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, &scene, [&scene](int signalNumber) {
        AppLog::backend().notice("quit requested by signal {}", signalNumber);
        scene.menus()->quitAction()->trigger();
        // A window that refuses to close must not keep the session waiting.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
    // The URLs this start was given are handled once the start-up has finished: it may have waited
    // for an instance that was ending, which then took none of them.
    QObject::connect(&scene, &QuillharborApp::stateChanged, &scene,
                     [&scene, urls](QuillharborApp::State state) {
                         if (state != QuillharborApp::State::ready) return;
                         for (const QString& url : urls) scene.openURL(url);
                     });
    scene.show();
    const int status = app.exec();
    // Nothing of the application outlives `main`: the backends the slots hold go now, and the
    // environment with the scene, while the log they write their last lines to is still there.
    releaseCompositionSlots();
    // A call that could not end within the quit's bound would run on into the exit handlers, which
    // destroy the statics it reads (the store's schema among them). The process ends here instead,
    // without them; what the call had not committed to the store is undone when it opens next.
    if (const int running = blockingCallsInFlight(); running > 0) {
        AppLog::backend().error("quit: {} engine calls still running; the process ends without its exit handlers",
                                running);
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace qh
