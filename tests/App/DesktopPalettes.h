#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPalette>
#include <QRect>

#include <algorithm>
#include <array>
#include <ostream>

#include "App/Widgets/TextStyle.h"

namespace qh::test {

// A palette as a desktop hands it over. Qt's own placeholder colour is black at half opacity, which
// a dark scheme that sets only the main colours keeps.
struct DesktopPalette {
    const char* name;
    QColor window, base, text, highlight, highlightedText;
    QColor placeholder = QColor(0, 0, 0, 128);
};

inline const DesktopPalette desktopPalettes[] = {
    {"light", QColor("#efefef"), QColor("#ffffff"), QColor("#000000"), QColor("#308cc6"), QColor("#ffffff")},
    {"light with a pale accent", QColor("#f6f5f4"), QColor("#ffffff"), QColor("#2e3436"), QColor("#3daee9"),
     QColor("#ffffff")},
    {"dark scheme, light placeholder left over", QColor("#232629"), QColor("#1b1e20"), QColor("#fcfcfc"),
     QColor("#3daee9"), QColor("#fcfcfc")},
    {"dark with dark text on a pale accent", QColor("#202124"), QColor("#292a2d"), QColor("#e8eaed"),
     QColor("#8ab4f8"), QColor("#202124"), QColor("#5f6368")},
    // A dark KDE colour scheme whose views share the window's colour.
    {"KDE dark", QColor(35, 38, 41), QColor(35, 38, 41), QColor(239, 240, 241), QColor(61, 174, 233),
     QColor(252, 252, 252)},
    {"GTK Adwaita-dark", QColor("#353535"), QColor("#2d2d2d"), QColor("#eeeeec"), QColor("#15539e"),
     QColor("#ffffff")},
};

// Names the palette where a test reports it.
inline void PrintTo(const DesktopPalette& desktop, std::ostream* out) { *out << desktop.name; }

inline QPalette makePalette(const DesktopPalette& desktop) {
    // The shades of the window (light, mid, dark) derived from it, as a desktop's theme derives them.
    QPalette palette(desktop.window, desktop.window);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, desktop.window);
        palette.setColor(group, QPalette::Button, desktop.window);
        palette.setColor(group, QPalette::Base, desktop.base);
        palette.setColor(group, QPalette::AlternateBase, desktop.base);
        palette.setColor(group, QPalette::WindowText, desktop.text);
        palette.setColor(group, QPalette::Text, desktop.text);
        palette.setColor(group, QPalette::ButtonText, desktop.text);
        palette.setColor(group, QPalette::Highlight, desktop.highlight);
        palette.setColor(group, QPalette::HighlightedText, desktop.highlightedText);
        palette.setColor(group, QPalette::PlaceholderText, desktop.placeholder);
    }
    return palette;
}

// Puts a desktop's palette on the application for one test, and the one before back after it.
class ApplicationPalette {
  public:
    explicit ApplicationPalette(const DesktopPalette& desktop) : saved_(QApplication::palette()) {
        QApplication::setPalette(makePalette(desktop));
    }
    ~ApplicationPalette() { QApplication::setPalette(saved_); }
    ApplicationPalette(const ApplicationPalette&) = delete;
    ApplicationPalette& operator=(const ApplicationPalette&) = delete;

  private:
    QPalette saved_;
};

// The strongest contrast any pixel of `area` of a drawing shows against `ground`: what a text or
// mark drawn there reaches as the screen shows it, smoothing and all.
inline double strongestContrast(const QImage& image, const QRect& area, const QColor& ground) {
    double strongest = 1.0;
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            strongest = std::max(strongest, contrastRatio(image.pixelColor(x, y), ground));
    return strongest;
}

// The four one-pixel sides of `rect`: where an outline lies.
inline std::array<QRect, 4> sidesOf(const QRect& rect) {
    return {
        QRect(rect.left(), rect.top(), rect.width(), 1), QRect(rect.left(), rect.bottom(), rect.width(), 1),
        QRect(rect.left(), rect.top(), 1, rect.height()), QRect(rect.right(), rect.top(), 1, rect.height())};
}

}  // namespace qh::test
