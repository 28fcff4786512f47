// SIGINT and SIGTERM for the whole process. blockStopSignals() runs first in
// main, before any thread exists, so every thread inherits the blocked mask
// and one waiting thread sees each signal. Until waitForStopSignal() is
// called, a signal ends the process with its default action; afterwards the
// first one is taken (never lost) and later ones have no effect.
#pragma once

namespace movralin::platform {

void blockStopSignals();

// Waits for the first SIGINT or SIGTERM since this call began and gives its
// number.
int waitForStopSignal();

}  // namespace movralin::platform
