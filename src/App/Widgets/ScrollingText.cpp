#include "App/Widgets/ScrollingText.h"

#include <QLabel>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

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
    setMaximumHeight(int(std::ceil(lines * lineHeight)) + 2 * frameWidth());
}

QSize ScrollingText::sizeHint() const {
    const int width = viewport()->width();
    const int height = label_->hasHeightForWidth() ? label_->heightForWidth(width) : label_->sizeHint().height();
    return {QScrollArea::sizeHint().width(), std::min(height + 2 * frameWidth(), maximumHeight())};
}

QSize ScrollingText::minimumSizeHint() const {
    return {0, std::min(sizeHint().height(), label_->fontMetrics().height())};
}

void ScrollingText::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    updateGeometry();  // a new width wraps the text anew
}

}  // namespace qh
