#include "App/Widgets/FocusMark.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPen>
#include <QScrollArea>
#include <algorithm>
#include <vector>

#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/TextStyle.h"

namespace qh {
namespace {

// One pixel of ring for so many pixels of line height, and never thinner than a mark a glance finds.
constexpr int ringWidthPerLine = 8;
constexpr int minimumRingWidth = 2;

// The ring's colour over `ground`: `preferred` when it stands out from it as a mark must, else black
// or white, whichever stands out more (white text on a pale accent does not).
QColor ringColour(const QColor& preferred, const QColor& ground) {
    if (contrastRatio(preferred, ground) >= minimumSymbolContrast) return preferred;
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return contrastRatio(black, ground) >= contrastRatio(white, ground) ? black : white;
}

// Draws the ring over the area's viewport once the area has painted it. The viewport's paint goes
// through the area's own filter, which runs after this one: the event is sent again, past this
// filter, so that the ring comes last.
class ViewportFocusRing : public QObject {
  public:
    static constexpr const char* name = "viewportFocusRing";

    explicit ViewportFocusRing(QAbstractScrollArea* area) : QObject(area), area_(area) {
        setObjectName(QLatin1String(name));
        area->installEventFilter(this);
        area->viewport()->installEventFilter(this);
        if (auto* view = qobject_cast<QAbstractItemView*>(area); view && view->selectionModel())
            connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this,
                    [this] { area_->viewport()->update(); });
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == area_) {
            if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
                area_->viewport()->update();
            return false;
        }
        if (event->type() != QEvent::Paint || painting_ || !showsKeyboardFocus(area_)) return false;
        painting_ = true;
        QCoreApplication::sendEvent(watched, event);
        painting_ = false;
        drawRing();
        return true;
    }

  private:
    void drawRing() {
        QWidget* viewport = area_->viewport();
        const QPalette::ColorGroup group = area_->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
        QRect ringed = viewport->rect();
        QPalette::ColorRole role = QPalette::Text;
        QPalette::ColorRole ground = QPalette::Base;
        const auto* view = qobject_cast<const QAbstractItemView*>(area_);
        if (const QModelIndex current = view ? view->currentIndex() : QModelIndex(); current.isValid()) {
            // The whole row, over every column of a table.
            const int last = std::max(0, view->model()->columnCount(current.parent()) - 1);
            ringed = view->visualRect(current.siblingAtColumn(0)) |
                     view->visualRect(current.siblingAtColumn(last));
            if (view->selectionModel() && view->selectionModel()->isSelected(current)) {
                role = QPalette::HighlightedText;
                ground = QPalette::Highlight;
            }
        }
        const QPalette& colours = area_->palette();
        QPainter painter(viewport);
        drawFocusRing(&painter, ringed, ringColour(colours.color(group, role), colours.color(group, ground)),
                      area_->fontMetrics().height());
    }

    QAbstractScrollArea* area_;
    bool painting_ = false;
};

// A scroll area's content covers its viewport: the ring lies over both, on a layer of its own that
// only shows while the area has the focus.
class ScrollAreaFocusRing : public QWidget {
  public:
    static constexpr const char* name = "scrollAreaFocusRing";

    explicit ScrollAreaFocusRing(QScrollArea* area) : QWidget(area), area_(area) {
        setObjectName(QLatin1String(name));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
        area->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::FocusIn:
            case QEvent::FocusOut:
            case QEvent::Resize:
                setGeometry(area_->viewport()->geometry());
                setVisible(showsKeyboardFocus(area_));
                raise();
                break;
            default:
                break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        const QPalette::ColorGroup group = area_->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
        const QPalette& colours = area_->palette();
        QPainter painter(this);
        drawFocusRing(
            &painter, rect(),
            ringColour(colours.color(group, QPalette::WindowText), colours.color(group, QPalette::Window)),
            fontMetrics().height());
    }

  private:
    QScrollArea* area_;
};

// The ring around the edge of any other control (a text field, a picker), over its frame, once it has
// drawn itself; sent again past this filter as above.
class EdgeFocusRing : public QObject {
  public:
    static constexpr const char* name = "edgeFocusRing";

    explicit EdgeFocusRing(QWidget* widget) : QObject(widget), widget_(widget) {
        setObjectName(QLatin1String(name));
        widget->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) widget_->update();
        if (event->type() != QEvent::Paint || painting_ || !showsKeyboardFocus(widget_)) return false;
        painting_ = true;
        QCoreApplication::sendEvent(widget_, event);
        painting_ = false;
        QPainter painter(widget_);
        const QPalette::ColorGroup group = widget_->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
        const QPalette& colours = widget_->palette();
        drawFocusRing(
            &painter, widget_->rect(),
            ringColour(colours.color(group, QPalette::WindowText), colours.color(group, QPalette::Window)),
            widget_->fontMetrics().height());
        return true;
    }

  private:
    QWidget* widget_;
    bool painting_ = false;
};

// Gives each widget its ring when it first takes the focus.
class FocusMarkKeeper : public QObject {
  public:
    static constexpr const char* name = "focusMarkKeeper";

    explicit FocusMarkKeeper(QApplication* application) : QObject(application) {
        setObjectName(QLatin1String(name));
        application->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Which hand the person used last: a sheet or alert opened from the keyboard shows where
        // its focus starts, as one opened with the mouse does not.
        if (event->type() == QEvent::KeyPress) keyboardLast_ = true;
        if (event->type() == QEvent::MouseButtonPress) keyboardLast_ = false;
        if (event->type() != QEvent::FocusIn || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (keyboardLast_ && !widget->window()->testAttribute(Qt::WA_KeyboardFocusChange))
            widget->window()->setAttribute(Qt::WA_KeyboardFocusChange);
        // Menus and the lists that pickers pop up mark their current item themselves; a window
        // has focus only while none of its controls takes it.
        if (widget->isWindow() || widget->window()->windowType() == Qt::Popup) return false;
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            showKeyboardFocus(button);
        else if (auto* area = qobject_cast<QAbstractScrollArea*>(widget))
            showKeyboardFocus(area);
        else if (!widget->findChild<QObject*>(EdgeFocusRing::name, Qt::FindDirectChildrenOnly))
            new EdgeFocusRing(widget);
        return false;
    }

  private:
    bool keyboardLast_ = false;
};

}  // namespace

void drawFocusRing(QPainter* painter, const QRectF& area, const QColor& colour, int lineHeight) {
    const int width = std::max(minimumRingWidth, lineHeight / ringWidthPerLine);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(colour, width));
    painter->setBrush(Qt::NoBrush);
    // The pen's middle on the half pixel: straight edges cover whole pixels, crisp, not blurred.
    const qreal edge = width / 2.0;
    painter->drawRoundedRect(area.adjusted(edge, edge, -edge, -edge), width * 2.0, width * 2.0);
    painter->restore();
}

bool showsKeyboardFocus(const QWidget* widget) {
    return widget->hasFocus() && widget->isEnabled() &&
           widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void showKeyboardFocus(QAbstractScrollArea* area) {
    if (area->findChild<QObject*>(ViewportFocusRing::name, Qt::FindDirectChildrenOnly) ||
        area->findChild<QObject*>(ScrollAreaFocusRing::name, Qt::FindDirectChildrenOnly))
        return;
    if (auto* scroller = qobject_cast<QScrollArea*>(area))
        new ScrollAreaFocusRing(scroller);
    else
        new ViewportFocusRing(area);
}

QWidget* placeInTabOrderAfter(QWidget* anchor, QWidget* group) {
    // Only controls that take the focus can be ordered.
    std::vector<QWidget*> inside;
    for (QWidget* next = anchor->nextInFocusChain(); next != anchor; next = next->nextInFocusChain())
        if (group->isAncestorOf(next) && next->focusPolicy() != Qt::NoFocus) inside.push_back(next);
    QWidget* previous = anchor;
    for (QWidget* control : inside) {
        QWidget::setTabOrder(previous, control);
        previous = control;
    }
    return previous;
}

void showKeyboardFocusEverywhere(QApplication* application) {
    if (!application->findChild<QObject*>(FocusMarkKeeper::name, Qt::FindDirectChildrenOnly))
        new FocusMarkKeeper(application);
}

}  // namespace qh
