// The application's window on an X server (DISPLAY), closed as a window manager closes a window:
// with a WM_DELETE_WINDOW request. With the argument "sheet", a sheet is open over the window,
// which it blocks. Exits 0 once the close has ended the event loop and run the shutdown, 1 when
// it has not within a while, 2 when it cannot run here.
// With the argument "close-sheet" the request goes to the open sheet instead: exits 0 once the
// sheet has closed and the application runs on, 1 when the application quit or the sheet stayed.
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "App/Shell/QuillharborApp.h"
#include "App/Shell/Updater.h"
#include "Features/State/Async.h"

namespace {

class Running : public qh::RunningApplication {
  public:
    QWidget* createContent() override { return new QLabel("content"); }
    void openURL(const QString&) override {}
    void shutdown() override { ++shutdowns; }
    int shutdowns = 0;
};

class NoUpdater : public qh::Updater {
  public:
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
};

bool processEventsUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return 2;
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool closesSheet = mode == "close-sheet";
    const bool withSheet = mode == "sheet" || closesSheet;

    auto running = std::make_shared<Running>();
    qh::QuillharborApp scene(
        [running] {
            qh::Promise<std::shared_ptr<qh::RunningApplication>> done;
            done.succeed(running);
            return done.future();
        },
        std::make_shared<NoUpdater>(), nullptr);
    scene.show();
    if (!processEventsUntil([&] { return scene.state() == qh::QuillharborApp::State::ready; })) return 2;
    QDialog* sheet = nullptr;
    if (withSheet) {
        sheet = new QDialog(scene.window());
        sheet->open();
        if (!processEventsUntil(
                [&] { return sheet->isVisible() && QApplication::activeModalWidget() == sheet; }))
            return 2;
    }
    processEventsUntil([&] { return scene.window()->windowHandle()->isExposed(); });

    // What a window manager sends when the window's close button is clicked.
    xcb_connection_t* connection = x11->connection();
    xcb_client_message_event_t request;
    std::memset(&request, 0, sizeof request);
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = static_cast<xcb_window_t>(closesSheet ? sheet->winId() : scene.window()->winId());
    request.type = atomNamed(connection, "WM_PROTOCOLS");
    request.data.data32[0] = atomNamed(connection, "WM_DELETE_WINDOW");
    request.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, request.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&request));
    xcb_flush(connection);

    QTimer::singleShot(5000, &app, [] { QCoreApplication::exit(1); });
    if (closesSheet) {
        // Once the sheet has gone, a while longer for a quit that would follow it.
        constexpr int ranOn = 10;
        auto* watch = new QTimer(&app);
        QObject::connect(watch, &QTimer::timeout, [sheet, watch] {
            if (sheet->isVisible()) return;
            watch->stop();
            QTimer::singleShot(1000, [] { QCoreApplication::exit(ranOn); });
        });
        watch->start(20);
        const int status = QApplication::exec();
        // A quit ends the loop with 0 before that while has passed.
        return status == ranOn && !sheet->isVisible() ? 0 : 1;
    }
    const int status = QApplication::exec();
    return status == 0 && running->shutdowns == 1 ? 0 : 1;
}
