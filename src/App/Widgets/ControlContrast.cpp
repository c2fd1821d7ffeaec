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
#include <optional>

#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"

namespace qh {
namespace {

// Keeps a control's outline readable: a see-through layer over the control's edge, drawn after the
// control, that traces an outline in the secondary text colour when the style's own drawing of the
// edge is faint against the ground around it; not while the style marks the control's focus there.
// A layer of its own, not a paint filter, so that it takes nothing from other filters on the control.
class OutlineKeeper : public QWidget {
  public:
    static constexpr const char* name = "outlineKeeper";

    explicit OutlineKeeper(QWidget* control) : QWidget(control), control_(control) {
        setObjectName(QLatin1String(name));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        control->installEventFilter(this);
    }

    // Over the control's edge, on top of its other children; again whenever the edge may move.
    void place() {
        setGeometry(edge(control_));
        raise();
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
        if (watched != control_) return false;
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Resize:
            case QEvent::StyleChange:
            case QEvent::FontChange:
            case QEvent::LayoutDirectionChange:
                measured_.reset();
                place();
                break;
            case QEvent::PaletteChange:
                measured_.reset();
                update();
                break;
            case QEvent::FocusIn:
            case QEvent::FocusOut:
            case QEvent::EnabledChange:
                update();
                break;
            default:
                break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        if (!control_->isEnabled() || marksFocus(control_)) return;
        const QPalette::ColorGroup group = control_->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
        const QColor ground = control_->palette().color(group, control_->backgroundRole());
        if (edgeContrast(ground) >= minimumSymbolContrast) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(secondaryTextColor(control_->palette(), group), 1));
        painter.setBrush(Qt::NoBrush);
        // On the pixel centres of the edge, where the style drew its own.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius(), radius());
    }

  private:
    // The control repaints often (hover, typing); its edge is drawn and measured again only when
    // what it is drawn with has changed.
    double edgeContrast(const QColor& ground) {
        if (!measured_ || measured_->ground != ground.rgba() || measured_->size != size())
            measured_ = Measured{ground.rgba(), size(), drawnEdgeContrast(ground)};
        return measured_->contrast;
    }

    // The strongest contrast the style's own edge shows against `ground`.
    double drawnEdgeContrast(const QColor& ground) const {
        const int right = width() - 1;
        const int bottom = height() - 1;
        return drawnContrast(size(), ground, ground,
                             {QRect(0, 0, width(), 1), QRect(0, bottom, width(), 1), QRect(0, 0, 1, height()),
                              QRect(right, 0, 1, height())},
                             [&](QPainter& painter) { drawStyled(control_, &painter, rect()); })
            .strongest;
    }

    QWidget* const control_;
    struct Measured {
        QRgb ground;
        QSize size;
        double contrast;
    };
    std::optional<Measured> measured_;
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

DrawnContrast drawnContrast(const QSize& size, const QColor& ground, const QColor& against,
                            std::initializer_list<QRect> where, const std::function<void(QPainter&)>& draw) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(ground);
    QPainter painter(&image);
    draw(painter);
    painter.end();
    DrawnContrast found{21.0, 1.0};
    for (const QRect& part : where) {
        const QRect inside = part & image.rect();
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x) {
                const double contrast = contrastRatio(against, image.pixelColor(x, y));
                found.least = std::min(found.least, contrast);
                found.strongest = std::max(found.strongest, contrast);
            }
    }
    return found;
}

void keepOutlineVisible(QCheckBox* box) {
    if (!box->findChild<QWidget*>(OutlineKeeper::name, Qt::FindDirectChildrenOnly))
        (new CheckBoxOutline(box))->place();
}

void keepOutlineVisible(QLineEdit* field) {
    if (!field->findChild<QWidget*>(OutlineKeeper::name, Qt::FindDirectChildrenOnly))
        (new LineEditOutline(field))->place();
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
