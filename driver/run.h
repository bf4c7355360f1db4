// The whole run, for main and for the tests that run it in-process.
#pragma once

namespace xlat {

// The whole run: argument checks, the search, the in-place rewrite of every
// match and the reports. Returns the process's exit status, 0 or 1.
int run(int argc, char** argv);

}  // namespace xlat
