// Linked beside the application's own main: prints "painted" once the inbox list has painted a
// frame that holds rows, then ends the process. Nothing of the start path is replaced.
#include <QAbstractItemView>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

#include "App/Triage/InboxView.h"

namespace {

class FirstRowsFrame : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || reported_ || !watched->isWidgetType()) return false;
        auto* view = qobject_cast<QAbstractItemView*>(watched->parent());
        if (!view || view->viewport() != watched || !view->model() || view->model()->rowCount() == 0) return false;
        bool inInbox = false;
        for (QObject* up = view->parent(); up && !inInbox; up = up->parent())
            inInbox = qobject_cast<qh::InboxView*>(up) != nullptr;
        if (!inInbox) return false;
        reported_ = true;
        // Reported once this paint has been delivered.
        QTimer::singleShot(0, [] {
            std::printf("painted\n");
            std::fflush(stdout);
            std::_Exit(0);
        });
        return false;
    }

private:
    bool reported_ = false;
};

void watchFirstRowsFrame() {
    QCoreApplication* app = QCoreApplication::instance();
    app->installEventFilter(new FirstRowsFrame(app));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(watchFirstRowsFrame)
