#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

namespace qh {

// The font of captions and footnotes: the widget's font, a little smaller.
QFont captionFont(const QFont& base);
// The font of a headline: the widget's font in bold.
QFont headlineFont(const QFont& base);
// Text that is secondary to its neighbours.
void setSecondaryStyle(QWidget* widget);
// Sets the text colour of a label-like widget.
void setTextColor(QWidget* widget, const QColor& color);

// The status colours of the window.
QColor statusGreen();
QColor statusRed();
QColor statusOrange();

}  // namespace qh
