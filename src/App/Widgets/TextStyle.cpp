#include "App/Widgets/TextStyle.h"

#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace qh {

QFont textFont(const QFont& base, TextSize size, bool bold) {
    double factor = 1.0;
    switch (size) {
        case TextSize::title2: factor = 1.35; break;
        case TextSize::title3: factor = 1.2; break;
        case TextSize::headline: bold = true; break;
        case TextSize::body: break;
        case TextSize::subheadline: factor = 0.92; break;
        case TextSize::callout: factor = 0.95; break;
        case TextSize::caption: factor = 0.85; break;
        case TextSize::caption2: factor = 0.78; break;
    }
    QFont font = base;
    if (factor != 1.0) {
        if (font.pointSizeF() > 0)
            font.setPointSizeF(font.pointSizeF() * factor);
        else
            font.setPixelSize(std::max(8, static_cast<int>(font.pixelSize() * factor)));
    }
    if (bold) font.setBold(true);
    return font;
}

QFont captionFont(const QFont& base) { return textFont(base, TextSize::caption); }

QFont headlineFont(const QFont& base) { return textFont(base, TextSize::headline); }

QLabel* makeLabel(const QString& text, TextSize size, QWidget* parent, bool bold) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(textFont(label->font(), size, bold));
    return label;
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
