// The whole run, for main and for the tests that run it in-process.
#pragma once

#include "driver/platform.h"
#include "driver/progress.h"

namespace xlat {

// The whole run: argument checks, the search, the in-place rewrite of every
// match and the reports. Returns the process's exit status, 0 or 1. The
// progress line reads clock (a test's own, say).
int run(int argc, char** argv, progress_clock clock = platform::monotonic_ms);

}  // namespace xlat
