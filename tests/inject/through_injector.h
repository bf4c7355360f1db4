// Included first into the run's second build, the one the fault tests link
// (-include): its calls of the file operations reach the host through the
// injector. The run and the layer keep their one source and their names;
// only this build of the run is pointed elsewhere.
#pragma once

#include "inject/injector.h"

#define find_first injected_find_first
#define open_for_update injected_open_for_update
#define read_at injected_read_at
#define write_at injected_write_at
#define sync injected_sync
#define flush_wait injected_flush_wait
#define close injected_close
#define describe_failure injected_describe_failure
