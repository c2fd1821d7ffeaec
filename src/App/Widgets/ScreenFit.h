#pragma once

#include <QMargins>
#include <QRect>

class QScrollArea;
class QWidget;

namespace qh {

// The window manager's frame (title bar and borders) taken for granted while the real one is not
// known: before a window is first shown, and where no window manager reports one.
inline constexpr QMargins assumedWindowFrame{4, 36, 4, 4};

// The frame around `window`: as the window manager reports it once the window is shown, else the
// assumed one.
QMargins windowFrame(const QWidget* window);

// Where the inside of `window` can lie on its screen: the screen's free area (without panels) less
// the window's frame. Empty without a screen.
QRect windowClientArea(const QWidget* window);

// The window as tall as its content asks, within its client area, never below its minimum. Grown
// while shown, it moves up as far as its frame's bottom edge needs to stay on the screen.
void fitWindowHeight(QWidget* window);

// A shown window grown past the screen's bottom or right edge moves up or left as far as its frame
// needs to be on the screen again, never above or left of the screen's free area.
void keepWindowOnScreen(QWidget* window);

// The area scrolls to each control inside it that takes the focus, by Tab, by a click or by the
// program: a control that takes keys is never out of sight.
void keepFocusInView(QScrollArea* area);

}  // namespace qh
