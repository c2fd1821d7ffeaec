#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <vector>

namespace qh::bench {

// Notes the first paint of a list's viewport once the list holds `rows` rows.
class PaintWatch : public QObject {
  public:
    PaintWatch(QAbstractItemView* view, int rows) : view_(view), rows_(rows) {
        view->viewport()->installEventFilter(this);
    }
    bool painted() const { return painted_; }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && view_->model()->rowCount() == rows_) painted_ = true;
        return false;
    }

  private:
    QAbstractItemView* view_;
    int rows_;
    bool painted_ = false;
};

// The program's arguments for Qt, offscreen unless a platform is named: the pages paint the same
// without a display. The texts it adds live as long as the process.
inline std::vector<char*> offscreenArguments(std::vector<char*> arguments) {
    static char platformFlag[] = "-platform";
    static char offscreen[] = "offscreen";
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        arguments.push_back(platformFlag);
        arguments.push_back(offscreen);
    }
    return arguments;
}

}  // namespace qh::bench
