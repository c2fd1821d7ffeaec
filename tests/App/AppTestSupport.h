#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

#include <functional>

#include "App/Triage/BodyView.h"
#include "App/Triage/TriageWidgets.h"
#include "App/Widgets/LinesLabel.h"
#include "Common/TimeScale.h"

namespace qh::test {

// The process's QApplication, made on first use (the platform comes from QT_QPA_PLATFORM, which
// the test runner sets to offscreen).
inline QApplication& application() {
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* made = new QApplication(argc, argv);
        QCoreApplication::setApplicationName("QuillharborTests");
        return made;
    }();
    return *app;
}

// Processes events until `done` holds or the time is up; returns `done()`.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMilliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMilliseconds * test::timeScale) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Shown and wholly inside every widget around it up to the window: nothing cuts it off.
inline bool wholeInView(const QWidget* widget) {
    if (!widget->isVisible()) return false;
    QRect visible = widget->rect();
    const QWidget* child = widget;
    for (const QWidget* parent = widget->parentWidget(); parent && !child->isWindow();
         child = parent, parent = parent->parentWidget()) {
        visible.translate(child->pos());
        visible &= parent->rect();
    }
    return visible.size() == widget->size();
}

// The visible label or read-only text view inside `root` whose text starts with `start`; its whole
// text goes to `text`.
inline QWidget* widgetShowing(const QWidget* root, const QString& start, QString* text = nullptr) {
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root)) continue;
        QString shown;
        if (auto* lines = qobject_cast<LinesLabel*>(widget))
            shown = lines->fullText();  // broken into lines as it shows
        else if (auto* label = qobject_cast<QLabel*>(widget))
            shown = label->text();
        else if (auto* view = qobject_cast<QTextEdit*>(widget); view && view->isReadOnly())
            shown = view->toPlainText();
        else if (auto* body = qobject_cast<triage::BodyView*>(widget))
            shown = body->text();  // as it came: the view shows emoji as pictures of their own
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget); plain && plain->isReadOnly())
            shown = plain->toPlainText();
        else
            continue;
        if (!shown.startsWith(start)) continue;
        if (text) *text = shown;
        return widget;
    }
    return nullptr;
}

}  // namespace qh::test
