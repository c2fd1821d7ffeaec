#include "App/Widgets/FocusMark.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPen>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <vector>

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

// A ring drawn over a widget once the widget has painted itself. The paint is let through first,
// sent again past this filter: the widget's own drawing and the filters that run after this one
// (a scroll area paints its viewport through a filter of its own) all come before the ring.
class RingOverPaint : public QObject {
  public:
    // `painted` is what the ring lies on; the filter is a child of `owner`, where it is looked for.
    RingOverPaint(QObject* owner, QWidget* painted, const char* name) : QObject(owner), painted_(painted) {
        setObjectName(QLatin1String(name));
        painted->installEventFilter(this);
    }

  protected:
    virtual bool showsRing() const = 0;
    virtual void drawRing(QPainter* painter) = 0;
    // Any other event of a watched object.
    virtual void watch(QObject*, QEvent*) {}

    bool eventFilter(QObject* watched, QEvent* event) final {
        if (watched != painted_ || event->type() != QEvent::Paint) {
            watch(watched, event);
            return false;
        }
        if (painting_ || !showsRing()) return false;
        painting_ = true;
        QCoreApplication::sendEvent(painted_, event);
        painting_ = false;
        QPainter painter(painted_);
        drawRing(&painter);
        return true;
    }

    QWidget* const painted_;

  private:
    bool painting_ = false;
};

// The ring's colour for `widget`: its `role` over its `ground`, in the group its window is in.
QColor ringColourOf(const QWidget* widget, QPalette::ColorRole role, QPalette::ColorRole ground) {
    const QPalette::ColorGroup group = widget->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
    const QPalette& colours = widget->palette();
    return ringColour(colours.color(group, role), colours.color(group, ground));
}

// The ring over a list's or text view's viewport.
class ViewportFocusRing : public RingOverPaint {
  public:
    static constexpr const char* name = "viewportFocusRing";

    explicit ViewportFocusRing(QAbstractScrollArea* area) : RingOverPaint(area, area->viewport(), name), area_(area) {
        area->installEventFilter(this);
        // A plain-text view scrolls by moving what its viewport shows, the ring with it, and draws
        // only what comes into view: a piece of the ring would stay where it stood. Once the
        // scroll is done, the whole viewport is drawn again.
        if (auto* text = qobject_cast<QPlainTextEdit*>(area))
            connect(text, &QPlainTextEdit::updateRequest, this, [this](const QRect&, int dy) {
                if (dy != 0 && showsRing())
                    QMetaObject::invokeMethod(this, [this] { area_->viewport()->update(); }, Qt::QueuedConnection);
            });
        if (auto* view = qobject_cast<QAbstractItemView*>(area); view && view->selectionModel())
            connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this,
                    [this] { area_->viewport()->update(); });
    }

  protected:
    void watch(QObject* watched, QEvent* event) override {
        if (watched == area_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
            area_->viewport()->update();
    }
    bool showsRing() const override { return showsKeyboardFocus(area_); }
    void drawRing(QPainter* painter) override {
        QRect ringed = painted_->rect();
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
        drawFocusRing(painter, ringed, ringColourOf(area_, role, ground), area_->fontMetrics().height());
    }

  private:
    QAbstractScrollArea* const area_;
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
        area->viewport()->installEventFilter(this);  // it narrows when a scroll bar comes
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::FocusIn:
            case QEvent::FocusOut:
            case QEvent::Resize:
                setGeometry(ringed());
                setVisible(showsKeyboardFocus(area_));
                raise();
                break;
            default:
                break;
        }
        return false;
    }

    // The area less its scroll bars: the viewport and the room the area may keep around it, which
    // keeps the ring clear of the text.
    QRect ringed() const {
        QRect area = area_->contentsRect();
        for (QScrollBar* bar : {area_->verticalScrollBar(), area_->horizontalScrollBar()}) {
            const QWidget* holder = bar->parentWidget();
            if (!holder || holder == area_ || !holder->isVisibleTo(area_)) continue;
            const QRect taken = holder->geometry();
            if (bar->orientation() == Qt::Horizontal)
                area.setBottom(std::min(area.bottom(), taken.top() - 1));
            else if (taken.center().x() > area.center().x())
                area.setRight(std::min(area.right(), taken.left() - 1));
            else
                area.setLeft(std::max(area.left(), taken.right() + 1));
        }
        return area;
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        drawFocusRing(&painter, rect(), ringColourOf(area_, QPalette::WindowText, QPalette::Window),
                      fontMetrics().height());
    }

  private:
    QScrollArea* area_;
};

// The ring around the edge of any other control (a text field, a picker), over its frame.
class EdgeFocusRing : public RingOverPaint {
  public:
    static constexpr const char* name = "edgeFocusRing";

    explicit EdgeFocusRing(QWidget* widget) : RingOverPaint(widget, widget, name) {}

  protected:
    void watch(QObject*, QEvent* event) override {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) painted_->update();
    }
    bool showsRing() const override { return showsKeyboardFocus(painted_); }
    void drawRing(QPainter* painter) override {
        drawFocusRing(painter, painted_->rect(), ringColourOf(painted_, QPalette::WindowText, QPalette::Window),
                      painted_->fontMetrics().height());
    }
};

// A ring in the button's text colour inside it. The style's own mark can be too faint to see: none
// at all on a tool bar button, a barely darker border on a button filled with the accent.
class ButtonFocusRing : public RingOverPaint {
  public:
    static constexpr const char* name = "keyboardFocusRing";

    explicit ButtonFocusRing(QAbstractButton* button) : RingOverPaint(button, button, name), button_(button) {}

  protected:
    bool showsRing() const override { return showsKeyboardFocus(button_); }
    void drawRing(QPainter* painter) override {
        int inset = button_->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button_) + 1;
        QRect ringed = button_->rect();
        // A check box has no frame to stay inside, and its layout may make it wider than its box and
        // title: the ring goes round those.
        if (qobject_cast<QCheckBox*>(button_) || qobject_cast<QRadioButton*>(button_)) {
            inset = 0;
            ringed = QStyle::visualRect(
                button_->layoutDirection(), ringed,
                QRect(0, 0, std::min(ringed.width(), button_->sizeHint().width()), ringed.height()));
        }
        drawFocusRing(painter, QRectF(ringed).adjusted(inset, inset, -inset, -inset),
                      button_->palette().color(QPalette::ButtonText), button_->fontMetrics().height());
    }

  private:
    QAbstractButton* const button_;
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

int focusRingWidth(int lineHeight) {
    return std::max(minimumRingWidth, lineHeight / ringWidthPerLine);
}

void drawFocusRing(QPainter* painter, const QRectF& area, const QColor& colour, int lineHeight) {
    const int width = focusRingWidth(lineHeight);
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

void showKeyboardFocus(QAbstractButton* button) {
    if (!button->findChild<QObject*>(ButtonFocusRing::name, Qt::FindDirectChildrenOnly))
        new ButtonFocusRing(button);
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
