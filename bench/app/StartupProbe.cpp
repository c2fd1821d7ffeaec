// The application's start in fake mode, as the window runs it: prints "painted" once the main
// window has painted its first frame with the demo account loaded. argv[1]: an empty data folder.
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "App/Main/ContentView.h"
#include "App/Shell/CompositionRoot.h"
#include "App/Shell/QuillharborApp.h"
#include "App/Shell/Updater.h"
#include "Features/State/AppEnvironment.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

namespace {

// Waits for the first paint of the content after start-up has finished.
class FirstFrame : public QObject {
public:
    explicit FirstFrame(qh::QuillharborApp& app) : app_(app) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && app_.state() == qh::QuillharborApp::State::ready) {
            auto* content = qobject_cast<qh::ContentView*>(app_.currentContent());
            if (content && watched == content && !content->environment()->accounts().empty()) {
                // Report once the paint has been delivered.
                QTimer::singleShot(0, [] {
                    std::printf("painted\n");
                    std::fflush(stdout);
                    std::_Exit(0);
                });
            }
        }
        return false;
    }

private:
    qh::QuillharborApp& app_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    qh::URLSessionHTTPClient::initializeGlobally();
    QApplication app(argc, argv);
    qh::CompositionSettings settings;
    settings.dataFolder = argv[1];
    settings.environment = [](const std::string& name) -> std::optional<std::string> {
        if (name == "QUILLHARBOR_USE_FAKE") return "1";
        return std::nullopt;
    };
    auto updater = std::make_shared<qh::FeedUpdater>("", "0", std::make_shared<qh::URLSessionHTTPClient>());
    qh::QuillharborApp scene(qh::makeApplicationRoot(settings), updater, {});
    FirstFrame watcher(scene);
    app.installEventFilter(&watcher);
    scene.show();
    return app.exec();
}
