#include "App/Shell/BlockedWindowClose.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>

namespace qh {

namespace {

xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

}  // namespace

BlockedWindowClose::BlockedWindowClose(QWidget* window, std::function<void()> close)
    : window_(window), close_(std::move(close)) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    protocols_ = atomNamed(x11->connection(), "WM_PROTOCOLS");
    deleteWindow_ = protocols_ == XCB_ATOM_NONE ? 0 : atomNamed(x11->connection(), "WM_DELETE_WINDOW");
    if (deleteWindow_ != 0) qApp->installNativeEventFilter(this);
}

BlockedWindowClose::~BlockedWindowClose() {
    if (deleteWindow_ != 0 && qApp) qApp->removeNativeEventFilter(this);
}

bool BlockedWindowClose::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* request = static_cast<const xcb_client_message_event_t*>(message);
    if (request->format != 32 || request->type != protocols_ || request->data.data32[0] != deleteWindow_)
        return false;
    if (!window_ || !window_->testAttribute(Qt::WA_WState_Created) || request->window != window_->winId())
        return false;
    // Unblocked, the window gets the request itself.
    if (!QApplication::activeModalWidget()) return false;
    if (close_) close_();
    return true;
}

}  // namespace qh
