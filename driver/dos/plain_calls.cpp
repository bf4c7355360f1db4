// XLAT.COM's table of calls: DOS's own, as they are.
#include "driver/dos/calls.h"

namespace xlat::platform::dos {

// XLAT.COM runs on DOS's own calls.
void prepare_calls() {}

}  // namespace xlat::platform::dos
