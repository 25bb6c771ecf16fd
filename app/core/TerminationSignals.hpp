#pragma once

// The desktop's request to end the program (SIGTERM at logout or shutdown, SIGINT from a
// terminal) as a quit of the application, so that what runs at the end of the event loop (ending
// a meeting, finishing its recording and transcript) still runs.

namespace sorabeni {

// From now on the first SIGTERM and the first SIGINT quit the application's event loop, on the
// main thread, instead of ending the process at once; a second one of the same kind ends it.
// Call once on the main thread, after the application object exists.
void quitOnTerminationSignals();

} // namespace sorabeni
