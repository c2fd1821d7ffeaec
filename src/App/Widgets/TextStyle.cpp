#include "App/Widgets/TextStyle.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <cmath>

namespace qh {
namespace {

// How far secondary text starts from the text colour toward the base, before its contrast is
// checked.
constexpr double secondaryBlend = 0.45;
// Halvings in the search for the shade that just reaches a contrast: 1/1024 of the way is finer
// than one step of an 8-bit channel.
constexpr int contrastSearchSteps = 10;

// In whole 8-bit channels, as the screen shows it, so that a contrast reached here is reached there.
QColor mixed(const QColor& from, const QColor& to, double amount) {
    auto channel = [amount](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * amount)); };
    return {channel(from.red(), to.red()), channel(from.green(), to.green()), channel(from.blue(), to.blue())};
}

QColor opaque(const QColor& colour) { return {colour.red(), colour.green(), colour.blue()}; }

// `colour` with its lightness moved `amount` of the way to black or white, its hue and saturation
// kept: a red lightened for a dark ground stays a red, where mixing in white would pale it to pink.
QColor lightenedToward(const QColor& colour, const QColor& extreme, double amount) {
    const QColor hsl = colour.toHsl();
    const double target = extreme.lightnessF();
    const double lightness = hsl.lightnessF() + (target - hsl.lightnessF()) * amount;
    return opaque(QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), lightness).toRgb());
}

// `colour` laid over an opaque `ground`.
QColor over(const QColor& colour, const QColor& ground) {
    return colour.alpha() == 255 ? colour : mixed(ground, opaque(colour), colour.alphaF());
}

double relativeLuminance(const QColor& colour) {
    auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

class SecondaryTextKeeper : public QObject {
public:
    static constexpr const char* name = "secondaryTextKeeper";

    explicit SecondaryTextKeeper(QApplication* application) : QObject(application) {
        setObjectName(QLatin1String(name));
        application->installEventFilter(this);
        apply();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::ApplicationPaletteChange) apply();
        return false;
    }

private:
    // Setting the palette announces a change again, which then finds nothing left to set.
    static void apply() {
        QPalette palette = QApplication::palette();
        bool changed = false;
        auto set = [&](QPalette::ColorGroup group, QPalette::ColorRole role, const QColor& colour) {
            if (palette.color(group, role) == colour) return;
            palette.setColor(group, role, colour);
            changed = true;
        };
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            set(group, QPalette::PlaceholderText, secondaryTextColor(palette, group));
            // A desktop's accent can be too light for the text it hands over with it (white on
            // light blue): a deeper shade of it keeps a selected row's text readable.
            if (group != QPalette::Disabled)
                set(group, QPalette::Highlight,
                    withContrast(palette.color(group, QPalette::Highlight),
                                 palette.color(group, QPalette::HighlightedText), chosenTextContrast));
        }
        if (changed) QApplication::setPalette(palette);
    }
};

}  // namespace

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

double contrastRatio(const QColor& foreground, const QColor& background) {
    const QColor ground = opaque(background);
    const double a = relativeLuminance(over(foreground, ground));
    const double b = relativeLuminance(ground);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor laidOver(const QColor& colour, const QColor& ground) {
    return over(colour, opaque(ground));
}

QColor shadeReaching(const QColor& colour, const QColor& against, double ratio,
                     const std::function<double(const QColor&)>& measure) {
    const QColor start = over(colour, opaque(against));
    if (measure(start) >= ratio) return start;
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    const QColor extreme = contrastRatio(black, against) >= contrastRatio(white, against) ? black : white;
    double low = 0.0;
    double high = 1.0;
    for (int step = 0; step < contrastSearchSteps; ++step) {
        const double middle = (low + high) / 2;
        (measure(lightenedToward(start, extreme, middle)) >= ratio ? high : low) = middle;
    }
    return lightenedToward(start, extreme, high);
}

QColor withContrast(const QColor& colour, const QColor& against, double ratio) {
    return shadeReaching(colour, against, ratio, [&](const QColor& shade) { return contrastRatio(shade, against); });
}

QColor readableTextColor(const QColor& colour, std::initializer_list<QColor> grounds) {
    QColor readable = colour;
    for (const QColor& ground : grounds) readable = withContrast(readable, ground, chosenTextContrast);
    return readable;
}

QColor secondaryTextColor(const QPalette& palette, QPalette::ColorGroup group) {
    const QColor base = palette.color(group, QPalette::Base);
    const QColor secondary = mixed(palette.color(group, QPalette::Text), base, secondaryBlend);
    // Disabled text may be faint: it is meant to be.
    if (group == QPalette::Disabled) return secondary;
    return readableTextColor(secondary, {base, palette.color(group, QPalette::Window)});
}

void keepSecondaryTextReadable(QApplication* application) {
    if (!application->findChild<QObject*>(SecondaryTextKeeper::name, Qt::FindDirectChildrenOnly))
        new SecondaryTextKeeper(application);
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor shown = group == QPalette::Disabled
                                 ? color
                                 : readableTextColor(color, {palette.color(group, QPalette::Window),
                                                             palette.color(group, QPalette::Base)});
        palette.setColor(group, QPalette::WindowText, shown);
        palette.setColor(group, QPalette::Text, shown);
    }
    widget->setPalette(palette);
    widget->setForegroundRole(QPalette::WindowText);
}

QColor statusGreen() { return QColor(0x2e, 0x9e, 0x44); }
QColor statusRed() { return QColor(0xe0, 0x3c, 0x31); }
QColor statusOrange() { return QColor(0xf3, 0x9c, 0x12); }

}  // namespace qh
