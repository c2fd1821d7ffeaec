// A second start of the application, reduced to its hand-over: exits 0 when a running instance
// took the URLs, 1 when it would have become the running instance itself, 2 on failure.
#include <QCoreApplication>

#include "App/Shell/SingleInstance.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() < 2) return 2;
    qh::SingleInstance instance(args[1]);
    switch (instance.claim(args.mid(2))) {
        case qh::SingleInstance::Role::handedOver: return 0;
        case qh::SingleInstance::Role::primary: return 1;
        case qh::SingleInstance::Role::failed: return 2;
    }
    return 2;
}
