#include "App/Shell/ApplicationMain.h"
#include "Core/BrokenPipe.h"
#include "Core/LargeAllocations.h"

int main(int argc, char** argv) {
    // A write to a connection the peer has closed must fail with EPIPE, not end the process.
    qh::ignoreBrokenPipeSignals();
    // A message of megabytes, once gone, gives its memory back.
    qh::keepLargeAllocationsReturnable();
    return qh::runApplication(argc, argv);
}
