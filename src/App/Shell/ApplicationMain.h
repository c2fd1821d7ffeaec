#pragma once

#include <functional>

#include "App/Shell/LocalStack.h"

namespace qh {

class QuillharborApp;
class SingleInstance;

// What a later start hands over reaches the window: its URLs, as the text it sent, and the request
// to come forward; from the scene's termination on, later starts are told that it is ending.
void connectSingleInstance(SingleInstance& instance, QuillharborApp& scene);

// The whole program after its first line: single-instance hand-over, settings, the window and its
// start-up, the event loop. Returns the exit status. A test may give its own composition settings
// and a step to run on the GUI thread once the start-up has finished.
int runApplication(int argc, char** argv, CompositionSettings settings = {},
                   std::function<void(QuillharborApp&)> started = {});

}  // namespace qh
