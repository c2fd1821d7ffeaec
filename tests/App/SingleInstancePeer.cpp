// A start of the application, reduced to its hand-over: exits 0 when a running instance took the
// URLs, 1 when it would have become the running instance itself, 2 on failure, 3 when an instance
// neither answered nor ended in time.
// With QH_PEER_STAYS=1 a start that becomes the running instance stays: it writes "primary" to
// standard output, then "url " and the text of every URL handed to it; the line "end" on standard
// input makes it an instance that is ending ("ending"), and the end of its input ends it (exit 0).
// Its log lines go to standard error.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "App/Shell/SingleInstance.h"
#include "Features/Backend/AppLog.h"

namespace {

void say(const QString& line) {
    std::fputs((line + '\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qh::processLogBuffer().setEchoToStderr(true);
    QStringList args = app.arguments();
    if (args.size() < 2) return 2;
    qh::SingleInstance instance(args[1]);
    // How long it waits for an instance that is ending, when not the application's own while.
    bool given = false;
    const int endingWait = qEnvironmentVariableIntValue("QH_ENDING_WAIT_MS", &given);
    const auto role =
        instance.claim(args.mid(2), 3000, given ? endingWait : qh::SingleInstance::defaultEndingWaitMilliseconds);
    switch (role) {
        case qh::SingleInstance::Role::handedOver: return 0;
        case qh::SingleInstance::Role::primary: break;
        case qh::SingleInstance::Role::failed: return 2;
        case qh::SingleInstance::Role::unanswered: return 3;
    }
    if (qgetenv("QH_PEER_STAYS") != "1") return 1;

    QObject::connect(&instance, &qh::SingleInstance::urlReceived, [](const QString& url) { say("url " + url); });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t read = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (read <= 0) {
            input.setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        pending.append(buffer, static_cast<size_t>(read));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            if (pending.compare(0, end, "end") == 0) {
                instance.beginEnding();
                say("ending");
            }
    });
    say("primary");
    return app.exec();
}
