#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QButtonGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QWidget>

#include <cmath>
#include <tuple>
#include <utility>

#include <set>
#include <string>
#include <vector>

#include "App/AppTestSupport.h"
#include "App/Widgets/ElidedComboBox.h"
#include "App/Widgets/ScreenFit.h"

namespace qh::test {

// What a person calls the control, as far as a line of a report holds.
inline std::string controlName(const QWidget* control) {
    constexpr qsizetype longest = 60;
    if (!control->accessibleName().isEmpty()) return control->accessibleName().left(longest).toStdString();
    if (auto* button = qobject_cast<const QAbstractButton*>(control); button && !button->text().isEmpty())
        return button->text().left(longest).toStdString();
    return control->metaObject()->className();
}

// The buttons of the exclusive group that `control` is one of (Tab reaches the group at one of
// them and the arrows choose among the others, as among radio buttons), else the control alone.
inline std::vector<QWidget*> choicesWith(QWidget* control) {
    auto* button = qobject_cast<QAbstractButton*>(control);
    if (!button || !button->group() || !button->group()->exclusive()) return {control};
    const QList<QAbstractButton*> buttons = button->group()->buttons();
    return {buttons.begin(), buttons.end()};
}

// What keeps the controls of `window` from a person at the keyboard: a control that Tab does not
// reach, or reaches where it cannot be seen (cut off by what is around it, or off the screen's
// free area), or a window that with its frame is taller than that area. Tab goes round the chain
// from the window's focus and Shift+Tab back, as a person's would; the window is made active
// first. A choice of an exclusive group counts as reached, and is looked at, with the group.
inline std::vector<std::string> controlsOutOfSight(QWidget* window) {
    std::vector<std::string> faults;
    window->activateWindow();
    if (!waitUntil([&] { return QApplication::activeWindow() == window; })) return {"the window is not active"};
    const QRect area = window->screen()->availableGeometry();
    const QMargins frame = windowFrame(window);
    if (window->height() + frame.top() + frame.bottom() > area.height())
        faults.push_back("the window with its frame is taller than the screen");

    std::vector<QWidget*> controls;
    for (QWidget* w = window->nextInFocusChain(); w != window; w = w->nextInFocusChain())
        if (w->window() == window && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            controls.push_back(w);
    if (!QApplication::focusWidget()) QTest::keyClick(window, Qt::Key_Tab);
    std::set<QWidget*> reached;
    // Round the chain with Tab, then back with Shift+Tab.
    for (const Qt::KeyboardModifier direction : {Qt::NoModifier, Qt::ShiftModifier}) {
        std::set<QWidget*> looked;
        for (size_t i = 0; i <= controls.size(); ++i) {
            QWidget* focus = QApplication::focusWidget();
            if (!focus || focus->window() != window) break;
            for (QWidget* control : choicesWith(focus)) {
                reached.insert(control);
                if (!looked.insert(control).second) continue;
                const QRect shown(control->mapToGlobal(QPoint(0, 0)), control->size());
                const std::string way = direction == Qt::NoModifier ? "" : " (Shift+Tab)";
                if (!wholeInView(control)) faults.push_back(controlName(control) + ": cut off" + way);
                else if (!area.contains(shown)) faults.push_back(controlName(control) + ": off the screen" + way);
            }
            QTest::keyClick(focus, Qt::Key_Tab, direction);
            QCoreApplication::processEvents();
        }
    }
    for (QWidget* control : controls)
        if (!reached.count(control)) faults.push_back(controlName(control) + ": not reached by Tab");
    return faults;
}

// Names, subjects and errors from mail or a server as long as people meet them, and longer: an
// ordinary long sender, one of 650 characters, one with no space and no ASCII character that runs
// past the bound of a shown text, and a megabyte.
struct LongText {
    const char* what;
    std::string name;     // a display name, subject or error
    std::string address;  // an address to go with it
};
inline std::string repeatedTo(const std::string& piece, size_t length) {
    std::string text;
    while (text.size() < length) text += piece;
    text.resize(length);
    return text;
}
inline std::string repeated(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}
inline std::vector<LongText> longTexts() {
    const std::string company = "Customer Service Team of Example International Shipping and Logistics Company Limited";
    const std::string address = "customer.service.notifications@international-shipping-logistics.example";
    return {
        {"a sender of 158 characters", company, address},
        {"a sender of 650 characters", repeatedTo(company + " ", 650 - address.size() - 3), address},
        {"no space and no ASCII", repeated("\u0416", 3000), repeated("\u00fc", 1000) + "\uff20" + repeated("\u00f6", 1000)},
        {"a megabyte", repeatedTo("Customer Service ", 1 << 20), repeatedTo("x", 1 << 20) + "@example.org"},
    };
}

// The width the label's text takes as the label lays it out: at its own width when it wraps, where
// only a word wider than that goes past it.
inline int laidOutWidth(const QLabel* label) {
    QTextDocument document;
    document.setDocumentMargin(0);
    document.setDefaultFont(label->font());
    QTextOption option;
    option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
    document.setDefaultTextOption(option);
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (rich)
        document.setHtml(label->text());
    else
        document.setPlainText(label->text());
    if (label->wordWrap()) document.setTextWidth(label->contentsRect().width());
    // The widest line as laid out: a word too wide for its line runs past the width given.
    qreal widest = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        if (const QTextLayout* layout = block.layout())
            for (int i = 0; i < layout->lineCount(); ++i) widest = std::max(widest, layout->lineAt(i).naturalTextWidth());
    return static_cast<int>(std::ceil(widest));
}

// The width a button's text takes, and the room its button gives it.
inline std::pair<int, int> buttonTextWidths(const QAbstractButton* button) {
    QString shown = button->text();
    shown.replace(QLatin1String("&&"), QString(QChar(0xE000))).remove(u'&').replace(QChar(0xE000), u'&');
    const int needed = button->fontMetrics().horizontalAdvance(shown);
    QStyleOptionButton option;
    option.initFrom(button);
    const QStyle* style = button->style();
    int room = button->width();
    if (qobject_cast<const QCheckBox*>(button)) {
        room -= style->pixelMetric(QStyle::PM_IndicatorWidth, &option, button) +
                style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, button);
    } else {
        // Where the style draws a push button's icon and text.
        room = style->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
        if (!button->icon().isNull()) room -= button->iconSize().width() + 4;
    }
    return {needed, room};
}

// What of the texts in `window` a person cannot read (whole, or up to where it is cut with "…"): a
// window wider than the screen's free area, a label or button cut off by what is around it or off
// the screen, and a text wider than its label or button, such as a word that did not wrap. A text
// inside a scroll area counts as seen when the area is: it scrolls there.
inline std::vector<std::string> textsCutOff(QWidget* window) {
    std::vector<std::string> faults;
    const QRect area = window->screen()->availableGeometry();
    const QMargins frame = windowFrame(window);
    if (window->width() + frame.left() + frame.right() > area.width())
        faults.push_back("the window with its frame is " + std::to_string(window->width()) +
                         " px wide, wider than the screen");
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->window() != window) continue;
        std::string name;
        int needed = 0;
        int room = 0;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (label->text().isEmpty()) continue;
            name = "the label \"" + label->text().left(40).toStdString() + "\"";
            needed = laidOutWidth(label);
            room = label->contentsRect().width();
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            if (button->text().isEmpty()) continue;
            name = "the button \"" + button->text().left(40).toStdString() + "\"";
            std::tie(needed, room) = buttonTextWidths(button);
        } else if (auto* picker = qobject_cast<QComboBox*>(widget)) {
            if (picker->currentText().isEmpty()) continue;
            name = "the picker \"" + picker->currentText().left(40).toStdString() + "\"";
            const auto* elided = qobject_cast<ElidedComboBox*>(picker);
            needed = picker->fontMetrics().horizontalAdvance(elided ? elided->shownText() : picker->currentText());
            QStyleOptionComboBox option;
            option.initFrom(picker);
            room = picker->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, picker).width();
        } else {
            continue;
        }
        if (needed > room + 1)
            faults.push_back(name + ": its text takes " + std::to_string(needed) + " px of " + std::to_string(room));
        // Inside a scroll area, the area is what must be seen.
        QWidget* seen = widget;
        for (QWidget* up = widget->parentWidget(); up && up != window; up = up->parentWidget())
            if (auto* scroller = qobject_cast<QAbstractScrollArea*>(up); scroller && scroller->viewport()->isAncestorOf(widget))
                seen = scroller;
        // An area that scrolls only up and down shows no more of its text than its own width.
        if (auto* scroller = qobject_cast<QAbstractScrollArea*>(seen);
            scroller && scroller != widget && widget->mapTo(scroller->viewport(), QPoint(widget->width(), 0)).x() >
                                                   scroller->viewport()->width() + 1)
            faults.push_back(name + ": wider than the area it scrolls in");
        const QRect shown(seen->mapToGlobal(QPoint(0, 0)), seen->size());
        if (!wholeInView(seen))
            faults.push_back(name + ": cut off");
        else if (!area.contains(shown))
            faults.push_back(name + ": off the screen");
    }
    return faults;
}

}  // namespace qh::test
