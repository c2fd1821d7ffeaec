#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace qh {

// The text sizes the settings page uses, relative to the widget's own font.
enum class TextSize { title2, title3, headline, callout, caption };
QFont settingsFont(const QFont& base, TextSize size, bool bold = false);

// A plain-text label in one of the sizes; outside text never turns into markup.
QLabel* makeLabel(const QString& text, TextSize size, QWidget* parent = nullptr, bool bold = false);
void setSettingsTextColor(QWidget* widget, const QColor& color);
void setSettingsSecondaryStyle(QWidget* widget);

QColor settingsRed();
QColor settingsOrange();

// An indeterminate progress indicator of text height.
QWidget* makeBusyIndicator(QWidget* parent = nullptr);

}  // namespace qh
