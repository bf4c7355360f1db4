// What the Windows layer's own files share: its record of the latest failure.
#pragma once

namespace xlat::platform {

// Records a system error code as the layer's latest failure, for
// describe_failure. Returns false, for the failing call's caller to pass on.
bool note_failure(unsigned long code);

}  // namespace xlat::platform
