#pragma once

namespace qh {

// The whole program after its first line: single-instance hand-over, settings, the window and its
// start-up, the event loop. Returns the exit status.
int runApplication(int argc, char** argv);

}  // namespace qh
