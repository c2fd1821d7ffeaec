#include "App/Widgets/ControlContrast.h"

#include <QAction>
#include <QCheckBox>
#include <QEvent>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>

#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"

namespace qh {
namespace {

// Keeps a control's outline readable: after the control has drawn itself, when the style's own
// drawing of its edge is faint against the ground around it, an outline in the secondary text
// colour is traced over it. Not while the style marks the control's focus there.
class OutlineKeeper : public QObject {
  public:
    static constexpr const char* name = "outlineKeeper";

    explicit OutlineKeeper(QWidget* control) : QObject(control) {
        setObjectName(QLatin1String(name));
        control->installEventFilter(this);
    }

  protected:
    // Where the control's edge lies, in its own coordinates.
    virtual QRect edge(const QWidget* control) const = 0;
    // The style's drawing of the control's edge into `painter`, the edge's rectangle moved to 0, 0.
    virtual void drawStyled(const QWidget* control, QPainter* painter, const QRect& at) const = 0;
    // The corner radius the outline is traced with.
    virtual qreal radius() const = 0;
    // Whether the style now draws its focus mark on the edge.
    virtual bool marksFocus(const QWidget* control) const { return control->hasFocus(); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* control = qobject_cast<QWidget*>(watched);
        if (!control || event->type() != QEvent::Paint || !control->isEnabled() || marksFocus(control))
            return false;
        static_cast<QObject*>(control)->event(event);  // the control as the style draws it, then the outline
        const QRect rect = edge(control);
        const QPalette::ColorGroup group = control->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
        const QColor ground = control->palette().color(group, control->backgroundRole());
        if (drawnEdgeContrast(control, rect, ground) >= minimumSymbolContrast) return true;
        QPainter painter(control);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(secondaryTextColor(control->palette(), group), 1));
        painter.setBrush(Qt::NoBrush);
        // On the pixel centres of the edge, where the style drew its own.
        painter.drawRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), radius(), radius());
        return true;
    }

  private:
    // The strongest contrast the style's own edge shows against `ground`.
    double drawnEdgeContrast(const QWidget* control, const QRect& rect, const QColor& ground) const {
        QImage image(rect.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(ground);
        QPainter painter(&image);
        drawStyled(control, &painter, QRect(QPoint(0, 0), rect.size()));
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
};

// A check box's edge is its indicator, drawn unchecked (the check mark is no edge).
class CheckBoxOutline : public OutlineKeeper {
  public:
    using OutlineKeeper::OutlineKeeper;

  protected:
    QRect edge(const QWidget* control) const override {
        const QStyleOptionButton option = indicatorOption(control);
        return control->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, control);
    }
    void drawStyled(const QWidget* control, QPainter* painter, const QRect& at) const override {
        QStyleOptionButton option = indicatorOption(control);
        option.rect = at;
        control->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, painter, control);
    }
    qreal radius() const override { return 0; }
    // A box shows focus on its edge only when the keyboard moved it there.
    bool marksFocus(const QWidget* control) const override {
        return control->hasFocus() && control->window()->testAttribute(Qt::WA_KeyboardFocusChange);
    }

  private:
    static QStyleOptionButton indicatorOption(const QWidget* control) {
        QStyleOptionButton option;
        option.initFrom(control);
        option.text = static_cast<const QCheckBox*>(control)->text();
        option.state |= QStyle::State_Off;
        return option;
    }
};

// A text field's edge is its frame, around the whole field.
class LineEditOutline : public OutlineKeeper {
  public:
    using OutlineKeeper::OutlineKeeper;

  protected:
    QRect edge(const QWidget* control) const override { return control->rect(); }
    void drawStyled(const QWidget* control, QPainter* painter, const QRect& at) const override {
        QStyleOptionFrame option;
        option.initFrom(control);
        option.rect = at;
        option.lineWidth = control->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, control);
        option.state |= QStyle::State_Sunken;
        control->style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, painter, control);
    }
    qreal radius() const override { return 2; }
};

}  // namespace

void keepOutlineVisible(QCheckBox* box) {
    if (!box->findChild<QObject*>(OutlineKeeper::name, Qt::FindDirectChildrenOnly)) new CheckBoxOutline(box);
}

void keepOutlineVisible(QLineEdit* field) {
    if (!field->findChild<QObject*>(OutlineKeeper::name, Qt::FindDirectChildrenOnly))
        new LineEditOutline(field);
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
