#pragma once

// The audio package's log lines in the program's log: "[Corvandeli.<category>] <message>" on the
// application's channel, each at its own level, and nothing of the package raw on standard error
// (neither its mirror of warnings and errors nor its profiling lines, which reach the log at
// debug level).

namespace sorabeni {

// Installs the route for the whole process; the program calls it once, before the package's
// first line. Lasts until removeAudioPackageLogRoute.
void routeAudioPackageLog();
void removeAudioPackageLogRoute();

} // namespace sorabeni
