// A second start of the application, reduced to its hand-over: exits 0 when a running instance
// took the URLs, 1 when it would have become the running instance itself, 2 on failure, 3 when an
// instance neither answered nor ended in time.
#include <QCoreApplication>

#include "App/Shell/SingleInstance.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() < 2) return 2;
    qh::SingleInstance instance(args[1]);
    // How long it waits for an instance that is ending, when not the application's own while.
    bool given = false;
    const int endingWait = qEnvironmentVariableIntValue("QH_ENDING_WAIT_MS", &given);
    switch (instance.claim(args.mid(2), 3000,
                           given ? endingWait : qh::SingleInstance::defaultEndingWaitMilliseconds)) {
        case qh::SingleInstance::Role::handedOver: return 0;
        case qh::SingleInstance::Role::primary: return 1;
        case qh::SingleInstance::Role::failed: return 2;
        case qh::SingleInstance::Role::unanswered:
            return 3;
    }
    return 2;
}
