/*
 * Keeps top-level windows within their screen's free area and scrolls a focused control into view.
 * windowFrame supplies the frame margins that windowClientArea subtracts and keepWindowOnScreen
 * adds. fitWindowHeight resizes and then calls keepWindowOnScreen, which acts only on a shown
 * window.
 */
#include "App/Widgets/ScreenFit.h"

#include <QApplication>
#include <QScreen>
#include <QScrollArea>
#include <QWidget>

#include <algorithm>

namespace qh {

QMargins windowFrame(const QWidget* window) {
    if (window->isVisible()) {
        const QRect frame = window->frameGeometry();
        const QRect inside = window->geometry();
        const QMargins reported(inside.left() - frame.left(), inside.top() - frame.top(),
                                frame.right() - inside.right(), frame.bottom() - inside.bottom());
        // All-zero margins mean the window manager reported no frame (frameGeometry equals
        // geometry), so the assumed frame is used instead.
        if (!reported.isNull()) return reported;
    }
    return assumedWindowFrame;
}

QRect windowClientArea(const QWidget* window) {
    const QScreen* screen = window->screen();
    return screen ? screen->availableGeometry() - windowFrame(window) : QRect();
}

void fitWindowHeight(QWidget* window) {
    // Not adjustSize(), which keeps a window to two thirds of the screen's height.
    const QRect area = windowClientArea(window);
    int height = window->sizeHint().height();
    if (!area.isEmpty()) height = std::min(height, area.height());
    // The minimum wins over the cap: a client area 500 pixels tall with a minimum hint of 600
    // still gives 600.
    window->resize(window->width(), std::max(height, window->minimumSizeHint().height()));
    keepWindowOnScreen(window);
}

void keepWindowOnScreen(QWidget* window) {
    const QScreen* screen = window->screen();
    if (!screen || !window->isVisible()) return;
    const QRect available = screen->availableGeometry();
    const QMargins frame = windowFrame(window);
    const QRect outer = window->geometry().marginsAdded(frame);
    if (outer.bottom() <= available.bottom() && outer.right() <= available.right()) return;
    // A window's position is its frame's corner, as far as the frame is known yet.
    const QPoint known = window->geometry().topLeft() - window->frameGeometry().topLeft();
    QPoint position = window->pos();
    if (outer.bottom() > available.bottom()) {
        // std::max keeps the frame's top edge in the free area when the framed window is taller
        // than that area.
        const int top = std::max(available.top(), available.bottom() + 1 - outer.height());
        // top + frame.top() is where the inside must start; less the frame offset Qt already
        // counts in pos(), so with no known frame the whole assumed title bar is added.
        position.setY(top + frame.top() - known.y());
    }
    if (outer.right() > available.right()) {
        const int left = std::max(available.left(), available.right() + 1 - outer.width());
        position.setX(left + frame.left() - known.x());
    }
    window->move(position);
}

void keepFocusInView(QScrollArea* area) {
    // A margin of a few pixels shows the control's focus ring too.
    constexpr int margin = 6;
    QObject::connect(qApp, &QApplication::focusChanged, area, [area](QWidget*, QWidget* now) {
        QWidget* content = area->widget();
        // Focus that leaves or lands outside the scrolled content is ignored.
        if (!now || !content || !content->isAncestorOf(now)) return;
        const QRect shown(now->mapTo(content, QPoint(0, 0)), now->size());
        area->ensureVisible(shown.center().x(), shown.center().y(), shown.width() / 2 + margin,
                            shown.height() / 2 + margin);
    });
}

}  // namespace qh
