// A struck call's error as the POSIX layer's calls would leave it.
#include <cerrno>

#include "inject/injector.h"

namespace xlat::inject {

void set_host_error(failure kind)
{
    errno = kind == failure::full ? ENOSPC : kind == failure::denied ? EACCES : EIO;
}

}  // namespace xlat::inject
