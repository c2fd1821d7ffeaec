#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include <functional>
#include <initializer_list>

class QApplication;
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

// Text that is secondary to its neighbours: drawn in the palette's placeholder colour, which
// keepSecondaryTextReadable derives from the palette in use.
void setSecondaryStyle(QWidget* widget);

// The least contrast (WCAG ratio) that text, and a symbol or other mark, keeps against its ground,
// whatever palette the desktop hands us.
inline constexpr double minimumTextContrast = 4.5;
inline constexpr double minimumSymbolContrast = 3.0;
// Smoothed small text rarely reaches its colour in full (a short word of thin strokes falls some 8%
// short of it): a colour chosen for text aims this much higher, so that what is drawn reaches the
// least.
inline constexpr double chosenTextContrast = minimumTextContrast * 1.12;

// The WCAG contrast ratio of two colours, from 1 to 21; a translucent `foreground` is first laid
// over `background`.
double contrastRatio(const QColor& foreground, const QColor& background);
// A translucent `colour` laid over an opaque `ground`, in whole 8-bit channels as the screen shows it.
QColor laidOver(const QColor& colour, const QColor& ground);
// `colour` moved toward black or white, whichever `against` is farther from, just far enough to
// reach `ratio` against it.
QColor withContrast(const QColor& colour, const QColor& against, double ratio);
// The same move, just far enough that `measure` of the shade reaches `ratio` (for a shade that is
// drawn otherwise than it is given).
QColor shadeReaching(const QColor& colour, const QColor& against, double ratio,
                     const std::function<double(const QColor&)>& measure);
// `colour`, or a shade of it, that reads as text on each of `grounds`: a status colour (a red
// error line) keeps its hue on a light or a dark palette.
QColor readableTextColor(const QColor& colour, std::initializer_list<QColor> grounds);
// The colour of secondary text in a group of `palette`: its text blended toward its base, kept
// readable against the base and the window.
QColor secondaryTextColor(const QPalette& palette, QPalette::ColorGroup group);
// Sets the application palette's placeholder colour to secondaryTextColor now and after every
// palette change: a desktop palette can leave it near its base (black on a dark scheme). Its
// selection colour likewise takes a shade in which the selected text reads.
void keepSecondaryTextReadable(QApplication* application);
// Sets the text colour of a label-like widget, in a shade that reads on its palette's window and
// base while it is enabled.
void setTextColor(QWidget* widget, const QColor& color);

// The status colours of the window, as hues: text in them goes through readableTextColor or
// setTextColor.
QColor statusGreen();
QColor statusRed();
QColor statusOrange();

}  // namespace qh
