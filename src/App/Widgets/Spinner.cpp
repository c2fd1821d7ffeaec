/*
 * Draws a busy indicator: a faint full circle with a brighter arc that a timer turns only while
 * the widget is shown.
 */
#include "App/Widgets/Spinner.h"

#include <QPainter>
#include <QTimer>

namespace qh {

Spinner::Spinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    timer_->setInterval(50);
    connect(timer_, &QTimer::timeout, this, [this] {
        // Each 50 ms tick turns the arc 30 degrees, so a full turn takes 12 ticks, 600 ms.
        angle_ = (angle_ + 30) % 360;
        update();
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(tr("In progress"));
}

QSize Spinner::sizeHint() const {
    const int side = fontMetrics().height();
    return {side, side};
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int side = std::min(width(), height());
    const qreal pen = std::max(1.5, side / 8.0);
    QRectF box((width() - side) / 2.0 + pen, (height() - side) / 2.0 + pen, side - 2 * pen, side - 2 * pen);
    QColor color = palette().color(QPalette::WindowText);
    color.setAlphaF(0.25f);
    painter.setPen(QPen(color, pen));
    painter.drawEllipse(box);
    color.setAlphaF(0.8f);
    painter.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap));
    // Qt angles are sixteenths of a degree, positive counterclockwise; negating angle_ moves the
    // 100-degree arc clockwise.
    painter.drawArc(box, -angle_ * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

}  // namespace qh
