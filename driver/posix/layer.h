// What the POSIX layer's own files share: its record of the latest failure,
// and the flushes' threads started before the signals are held.
#pragma once

namespace xlat::platform {

// Records error as the layer's latest failure, for describe_failure.
// Returns false, for the failing call's caller to pass on.
bool note_failure(int error);

// Starts the first thread that flushes files in flight. The C library puts
// its own handlers for the signals it keeps for itself in place when a
// process starts its first thread, over any the run has set: so that one is
// started before the run holds them.
void prepare_flushes();

}  // namespace xlat::platform
