#include "App/Settings/SettingsStyle.h"

#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QWidget>

namespace qh {

QFont settingsFont(const QFont& base, TextSize size, bool bold) {
    QFont font = base;
    const double points = base.pointSizeF() > 0 ? base.pointSizeF() : 10;
    switch (size) {
        case TextSize::title2: font.setPointSizeF(points * 1.6); break;
        case TextSize::title3: font.setPointSizeF(points * 1.35); break;
        case TextSize::headline: font.setBold(true); break;
        case TextSize::callout: font.setPointSizeF(points * 0.95); break;
        case TextSize::caption: font.setPointSizeF(points * 0.85); break;
    }
    if (bold) font.setBold(true);
    return font;
}

QLabel* makeLabel(const QString& text, TextSize size, QWidget* parent, bool bold) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(settingsFont(label->font(), size, bold));
    return label;
}

void setSettingsTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// Between the text and its background, so that it reads on light and dark themes alike.
void setSettingsSecondaryStyle(QWidget* widget) {
    const QColor text = widget->palette().color(QPalette::WindowText);
    const QColor background = widget->palette().color(QPalette::Window);
    setSettingsTextColor(widget, QColor::fromRgbF(text.redF() * 0.6f + background.redF() * 0.4f,
                                          text.greenF() * 0.6f + background.greenF() * 0.4f,
                                          text.blueF() * 0.6f + background.blueF() * 0.4f));
}

QColor settingsRed() { return QColor(0xD7, 0x2C, 0x2C); }
QColor settingsOrange() { return QColor(0xE0, 0x7A, 0x10); }

QWidget* makeBusyIndicator(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    const int height = bar->fontMetrics().height();
    bar->setFixedSize(height * 3, height * 2 / 3);
    bar->setAccessibleName(QObject::tr("In progress"));
    return bar;
}

}  // namespace qh
