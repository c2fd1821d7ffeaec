#include "App/Shell/ApplicationMain.h"
#include "Core/BrokenPipe.h"

int main(int argc, char** argv) {
    // A write to a connection the peer has closed must fail with EPIPE, not end the process.
    qh::ignoreBrokenPipeSignals();
    return qh::runApplication(argc, argv);
}
