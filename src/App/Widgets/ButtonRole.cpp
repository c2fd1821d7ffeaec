#include "App/Widgets/ButtonRole.h"

#include <QAbstractButton>
#include <QPalette>

#include "App/Widgets/TextStyle.h"

namespace qh {
namespace {

constexpr QPalette::ColorGroup pressableGroups[] = {QPalette::Active, QPalette::Inactive};

}  // namespace

QPalette prominentPalette(const QPalette& base) {
    QPalette palette = base;
    for (QPalette::ColorGroup group : pressableGroups) {
        palette.setColor(group, QPalette::Button, base.color(group, QPalette::Highlight));
        palette.setColor(group, QPalette::ButtonText, base.color(group, QPalette::HighlightedText));
    }
    return palette;
}

QPalette destructivePalette(const QPalette& base) {
    QPalette palette = base;
    for (QPalette::ColorGroup group : pressableGroups) palette.setColor(group, QPalette::ButtonText, statusRed());
    return palette;
}

void setProminentStyle(QAbstractButton* button, bool prominent) {
    // An empty palette resolves nothing of its own: the button inherits again.
    button->setPalette(prominent ? prominentPalette(button->palette()) : QPalette());
}

void setDestructiveRole(QAbstractButton* button) { button->setPalette(destructivePalette(button->palette())); }

void setLargeControlSize(QAbstractButton* button) {
    const int padding = button->fontMetrics().height() / 2;
    const QSize hint = button->sizeHint();
    button->setMinimumHeight(hint.height() + padding);
    button->setMinimumWidth(hint.width() + 2 * padding);
}

}  // namespace qh
