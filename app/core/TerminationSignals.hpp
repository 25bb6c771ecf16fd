#pragma once

// The desktop's request to end the program (SIGTERM at logout or shutdown, SIGINT from a
// terminal) as an action of the application on its main thread, so that what must run at the
// end (ending a meeting, leaving its recording and transcript whole) still runs.

#include <functional>

namespace sorabeni {

// From now on the first SIGTERM and the first SIGINT run `onRequest` on the main thread (empty:
// quit the application's event loop) instead of ending the process at once; a second one of the
// same kind ends it. Call on the main thread, after the application object exists; a later call
// replaces the action.
void quitOnTerminationSignals(std::function<void()> onRequest = {});

} // namespace sorabeni
