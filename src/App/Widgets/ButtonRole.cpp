#include "App/Widgets/ButtonRole.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <span>

#include "App/Widgets/ControlContrast.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"

namespace qh {
namespace {

constexpr QPalette::ColorGroup pressableGroups[] = {QPalette::Active, QPalette::Inactive};

// Where a title's contrast is measured on a drawn button: on the rows a title lies on, of a plain
// button; or on the whole fill inside the frame, in every look a pressable button takes (plain,
// hovered, checked), for a button filled with a colour of ours, whose large size reaches far into
// the style's gradient.
enum class Measure { titleOfPlain, wholeFill };

// The least contrast of a button's title on the fill `style` paints for `palette`: a style may shade
// the fill it is given (lighter, with a gradient), and the title lies on what is drawn.
double drawnTitleContrast(const QStyle* style, const QPalette& palette, QPalette::ColorGroup group,
                          Measure measure) {
    const int line = QFontMetrics(QApplication::font()).height();
    QStyleOptionButton option;
    option.palette = palette;
    option.palette.setCurrentColorGroup(group);
    option.rect = QRect(0, 0, 4 * line, 5 * line / 2);
    const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, nullptr);
    const QColor title = palette.color(group, QPalette::ButtonText);
    QStyle::State always = QStyle::State_Enabled;
    if (group == QPalette::Active) always |= QStyle::State_Active;
    double least = contrastRatio(title, palette.color(group, QPalette::Button));
    const QStyle::State looks[] = {QStyle::State_Raised, QStyle::State_Raised | QStyle::State_MouseOver,
                                   QStyle::State_On | QStyle::State_Sunken};
    const bool whole = measure == Measure::wholeFill;
    const int top = whole ? frame : option.rect.center().y() - line / 2;
    const int bottom = whole ? option.rect.height() - 1 - frame : option.rect.center().y() + line / 2;
    const int x = option.rect.center().x();
    for (QStyle::State look : whole ? std::span(looks) : std::span(looks).first(1)) {
        option.state = always | look;
        const DrawnContrast drawn =
            drawnContrast(option.rect.size(), palette.color(group, QPalette::Window), title,
                          {QRect(x, top, 1, bottom - top + 1)}, [&](QPainter& painter) {
                              style->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, nullptr);
                          });
        least = std::min(least, drawn.least);
    }
    return least;
}

// Shades of the red found, by the palette's colours and the style they were found for: a table
// paints its destructive buttons on every repaint, and finding a shade draws the button a few times.
constexpr qsizetype destructiveRedCacheSize = 32;

// The red as it reads on `base`: deeper on a light palette, lighter on a dark one. A tool button
// lies on the window until hovered, a button in a table on the base, a push button on its fill.
QColor destructiveRed(const QStyle* style, const QPalette& base, QPalette::ColorGroup group) {
    static BoundedColourCache<QColor> found(destructiveRedCacheSize);
    QStringList parts{style ? style->name() : QString(), QApplication::font().key()};
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::Light,
                                     QPalette::Midlight, QPalette::Mid, QPalette::Dark, QPalette::Shadow})
        parts << base.color(group, role).name(QColor::HexArgb);
    return found.value(parts.join(u'|'), [&] {
        QPalette palette = base;
        const QColor window = base.color(group, QPalette::Window);
        const QColor ground = base.color(group, QPalette::Base);
        return shadeReaching(
            statusRed(), base.color(group, QPalette::Button), chosenTextContrast, [&](const QColor& shade) {
                palette.setColor(group, QPalette::ButtonText, shade);
                const double flat = std::min(contrastRatio(shade, window), contrastRatio(shade, ground));
                return style ? std::min(flat, drawnTitleContrast(style, palette, group, Measure::titleOfPlain))
                             : std::min(flat, contrastRatio(shade, palette.color(group, QPalette::Button)));
            });
    });
}

}  // namespace

QPalette prominentPalette(const QPalette& base) {
    QPalette palette = base;
    const QStyle* style = qobject_cast<QApplication*>(QCoreApplication::instance()) ? QApplication::style() : nullptr;
    for (QPalette::ColorGroup group : pressableGroups) {
        // The accent as the desktop gives it can be too light for its own text (white on light
        // blue): a deeper shade of it keeps the text readable, as drawn.
        const QColor text = base.color(group, QPalette::HighlightedText);
        palette.setColor(group, QPalette::ButtonText, text);
        const QColor fill = shadeReaching(
            base.color(group, QPalette::Highlight), text, chosenTextContrast, [&](const QColor& shade) {
                palette.setColor(group, QPalette::Button, shade);
                return style ? drawnTitleContrast(style, palette, group, Measure::wholeFill)
                             : contrastRatio(text, shade);
            });
        palette.setColor(group, QPalette::Button, fill);
    }
    return palette;
}

QPalette destructivePalette(const QPalette& base) {
    QPalette palette = base;
    const QStyle* style =
        qobject_cast<QApplication*>(QCoreApplication::instance()) ? QApplication::style() : nullptr;
    for (QPalette::ColorGroup group : pressableGroups)
        palette.setColor(group, QPalette::ButtonText, destructiveRed(style, base, group));
    return palette;
}

void setProminentStyle(QAbstractButton* button, bool prominent) {
    // An empty palette resolves nothing of its own: the button inherits again.
    button->setPalette(prominent ? prominentPalette(button->palette()) : QPalette());
    if (prominent) setSidePadding(button);
    // A symbol on the button takes the button's text colour, as its title does.
    if (const QString symbol = symbolName(button->icon()); !symbol.isEmpty())
        button->setIcon(prominent ? symbolIcon(symbol, button->palette().color(QPalette::Active, QPalette::ButtonText))
                                  : symbolIcon(symbol));
}

void setDestructiveRole(QAbstractButton* button) { button->setPalette(destructivePalette(button->palette())); }

void setSidePadding(QAbstractButton* button) {
    // More than the style's own margin, which on a filled button leaves the title crowding its edges.
    const int extra = button->fontMetrics().height() / 3;
    button->setMinimumWidth(std::max(button->minimumWidth(), button->sizeHint().width() + 2 * extra));
}

void setLargeControlSize(QAbstractButton* button) {
    const int padding = button->fontMetrics().height() / 2;
    const QSize hint = button->sizeHint();
    button->setMinimumHeight(hint.height() + padding);
    button->setMinimumWidth(hint.width() + 2 * padding);
}

}  // namespace qh
