#include "App/Widgets/TextStyle.h"

namespace qh {

QFont captionFont(const QFont& base) {
    QFont font = base;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 0.85);
    else
        font.setPixelSize(std::max(8, font.pixelSize() * 85 / 100));
    return font;
}

QFont headlineFont(const QFont& base) {
    QFont font = base;
    font.setBold(true);
    return font;
}

void setSecondaryStyle(QWidget* widget) { widget->setForegroundRole(QPalette::PlaceholderText); }

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
    widget->setForegroundRole(QPalette::WindowText);
}

QColor statusGreen() { return QColor(0x2e, 0x9e, 0x44); }
QColor statusRed() { return QColor(0xe0, 0x3c, 0x31); }
QColor statusOrange() { return QColor(0xf3, 0x9c, 0x12); }

}  // namespace qh
