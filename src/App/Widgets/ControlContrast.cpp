#include "App/Widgets/ControlContrast.h"

#include <QAction>
#include <QCheckBox>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>

#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"

namespace qh {
namespace {

// The strongest contrast the style's own unchecked box shows on its edge against `ground`.
double drawnOutlineContrast(const QCheckBox* box, const QStyleOptionButton& indicator, const QColor& ground) {
    QStyleOptionButton option = indicator;
    option.state = (option.state & ~QStyle::State_On) | QStyle::State_Off;
    option.rect.moveTo(0, 0);
    QImage image(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(ground);
    QPainter painter(&image);
    box->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, box);
    painter.end();
    double strongest = 1.0;
    const int right = image.width() - 1;
    const int bottom = image.height() - 1;
    for (int x = 0; x <= right; ++x)
        strongest = std::max({strongest, contrastRatio(image.pixelColor(x, 0), ground),
                              contrastRatio(image.pixelColor(x, bottom), ground)});
    for (int y = 0; y <= bottom; ++y)
        strongest = std::max({strongest, contrastRatio(image.pixelColor(0, y), ground),
                              contrastRatio(image.pixelColor(right, y), ground)});
    return strongest;
}

class CheckBoxOutline : public QObject {
  public:
    static constexpr const char* name = "checkBoxOutline";

    explicit CheckBoxOutline(QCheckBox* box) : QObject(box) {
        setObjectName(QLatin1String(name));
        box->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QCheckBox*>(watched);
        if (!box || event->type() != QEvent::Paint || !box->isEnabled()) return false;
        static_cast<QObject*>(box)->event(event);  // the box as the style draws it, then the outline
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        option.state |= box->isChecked() ? QStyle::State_On : QStyle::State_Off;
        option.rect = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        const QPalette::ColorGroup group = box->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
        const QColor ground = box->palette().color(group, box->backgroundRole());
        if (drawnOutlineContrast(box, option, ground) >= minimumSymbolContrast) return true;
        QPainter painter(box);
        painter.setRenderHint(QPainter::Antialiasing);
        // On the pixel centres of the box's edge, where the style drew its own.
        painter.translate(0.5, 0.5);
        painter.setPen(QPen(secondaryTextColor(box->palette(), group), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(option.rect.adjusted(0, 0, -1, -1));
        return true;
    }
};

}  // namespace

void keepOutlineVisible(QCheckBox* box) {
    if (!box->findChild<QObject*>(CheckBoxOutline::name, Qt::FindDirectChildrenOnly))
        new CheckBoxOutline(box);
}

void showSymbolsInTitleColour(QToolBar* toolbar) {
    for (QAction* action : toolbar->actions()) {
        const QString symbol = symbolName(action->icon());
        auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(action));
        if (symbol.isEmpty() || !button) continue;
        action->setIcon(symbolIcon(symbol, button->palette().color(QPalette::Active, QPalette::ButtonText)));
    }
}

}  // namespace qh
