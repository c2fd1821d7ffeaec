#include "App/Widgets/ScrollingText.h"

#include <QLabel>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "App/Widgets/FocusMark.h"

namespace qh {

ScrollingText::ScrollingText(QLabel* label, QWidget* parent) : QScrollArea(parent), label_(label) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    if (!label->hasHeightForWidth()) label->setWordWrap(true);  // a LinesLabel breaks its own lines
    setWidget(label);
    label->setAutoFillBackground(false);  // setWidget turned it on: the text lies on what is around it
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    keepRoomForFocusRing();
}

// The area takes the keyboard focus (to scroll), and its focus ring lies around the viewport: room
// for the ring between the area's edge and its text, as the body view keeps, or it covers the first
// column of every line and the descenders of the last.
void ScrollingText::keepRoomForFocusRing() {
    const int room = focusRingWidth(fontMetrics().height()) + 2;  // the ring's width, in the area's font
    setViewportMargins(room, room, room, room);
}

void ScrollingText::setMaximumLines(int lines) {
    // A line as text is laid out takes its own height, which can be a pixel or so more than the
    // font's line spacing: the last of a few lines would show cut.
    QTextLayout one(QStringLiteral("X"), label_->font());
    one.beginLayout();
    QTextLine line = one.createLine();
    line.setNumColumns(1);
    one.endLayout();
    const qreal lineHeight = line.height();
    const QMargins margins = viewportMargins();
    setMaximumHeight(int(std::ceil(lines * lineHeight)) + 2 * frameWidth() + margins.top() + margins.bottom());
}

QSize ScrollingText::sizeHint() const {
    const int width = viewport()->width();
    const int height = label_->hasHeightForWidth() ? label_->heightForWidth(width) : label_->sizeHint().height();
    const QMargins margins = viewportMargins();
    return {QScrollArea::sizeHint().width() + margins.left() + margins.right(),
            std::min(height + 2 * frameWidth() + margins.top() + margins.bottom(), maximumHeight())};
}

QSize ScrollingText::minimumSizeHint() const {
    const QMargins margins = viewportMargins();
    return {0, std::min(sizeHint().height(), label_->fontMetrics().height() + margins.top() + margins.bottom())};
}

void ScrollingText::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    updateGeometry();  // a new width wraps the text anew
}

}  // namespace qh
