#pragma once

#include <QAbstractButton>
#include <QButtonGroup>
#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <set>
#include <string>
#include <vector>

#include "App/AppTestSupport.h"
#include "App/Widgets/ScreenFit.h"

namespace qh::test {

// What a person calls the control.
inline std::string controlName(const QWidget* control) {
    if (!control->accessibleName().isEmpty()) return control->accessibleName().toStdString();
    if (auto* button = qobject_cast<const QAbstractButton*>(control); button && !button->text().isEmpty())
        return button->text().toStdString();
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

}  // namespace qh::test
