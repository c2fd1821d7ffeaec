// The yardstick: a minimal Qt Widgets program that shows one empty window of the application's
// size and prints "painted" once its first frame is painted.
#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

#include "Core/ProcessSetup.h"

namespace {

class Window : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        if (done_) return;
        done_ = true;
        std::printf("painted\n");
        std::fflush(stdout);
        std::_Exit(0);
    }

private:
    bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    qh::setUpProcess();  // as the application's main does
    QApplication app(argc, argv);
    Window window;
    window.resize(1100, 720);
    window.show();
    return app.exec();
}
