#pragma once

namespace qh {

class QuillharborApp;
class SingleInstance;

// What a later start hands over reaches the window: its URLs, as the text it sent, and the request
// to come forward.
void connectSingleInstance(SingleInstance& instance, QuillharborApp& scene);

// The whole program after its first line: single-instance hand-over, settings, the window and its
// start-up, the event loop. Returns the exit status.
int runApplication(int argc, char** argv);

}  // namespace qh
