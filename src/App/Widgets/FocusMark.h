#pragma once

#include <QColor>
#include <QRectF>

class QAbstractButton;
class QAbstractScrollArea;
class QApplication;
class QPainter;
class QWidget;

namespace qh {

// The window's one focus mark: a rounded ring inside `area`, as wide as an eighth of a line of text
// (at least two pixels), in a colour that stands out from what it lies on (the control's text colour).
void drawFocusRing(QPainter* painter, const QRectF& area, const QColor& colour, int lineHeight);
// How wide that ring is.
int focusRingWidth(int lineHeight);

// Whether the widget is to show its focus now: it has it, and focus in its window has moved by
// keyboard (a click focuses without a mark, as the style has it).
bool showsKeyboardFocus(const QWidget* widget);

// While the button has the keyboard focus, a ring in its text colour inside it: a mark that the
// style may draw too faintly to see.
void showKeyboardFocus(QAbstractButton* button);

// While the area has the keyboard focus, a ring around what it shows: the style marks none. In a list
// or table the ring goes around the current row, or the whole view when no row is current: the style
// marks the current item faintly, not at all on a selected row or under a delegate of its own, and
// never a view without a current item. Call a view's once it has its model.
void showKeyboardFocus(QAbstractScrollArea* area);

// The controls inside `group` come right after `anchor` (a control that takes the focus) in the Tab
// order, in their own order: a part made after the parts shown below it is still reached where it
// is shown. Returns the last of them, or `anchor` when there is none.
QWidget* placeInTabOrderAfter(QWidget* anchor, QWidget* group);

// Every control of the application that takes the keyboard focus shows it with the ring, whatever
// the style draws: a button inside its frame, a list or text view as above, any other control
// around its edge. Each gets its mark when it first takes the focus.
void showKeyboardFocusEverywhere(QApplication* application);

}  // namespace qh
