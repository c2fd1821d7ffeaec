#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace qh {

// The text styles of the window, relative to the widget's own font, so that they follow the
// desktop's font size.
enum class TextSize { title2, title3, headline, body, subheadline, callout, caption, caption2 };
QFont textFont(const QFont& base, TextSize size, bool bold = false);

// The font of captions and footnotes: the widget's font, a little smaller.
QFont captionFont(const QFont& base);
// The font of a headline: the widget's font in bold.
QFont headlineFont(const QFont& base);

// A plain-text label in one of the styles: text from outside never turns into markup.
QLabel* makeLabel(const QString& text, TextSize size, QWidget* parent = nullptr, bool bold = false);

// Text that is secondary to its neighbours.
void setSecondaryStyle(QWidget* widget);
// Sets the text colour of a label-like widget.
void setTextColor(QWidget* widget, const QColor& color);

// The status colours of the window.
QColor statusGreen();
QColor statusRed();
QColor statusOrange();

}  // namespace qh
