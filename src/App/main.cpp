#include <csignal>

#include "App/Shell/ApplicationMain.h"

int main(int argc, char** argv) {
    // A write to a connection the peer has closed must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return qh::runApplication(argc, argv);
}
