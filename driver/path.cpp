// The directory prefix of a file specification, and a found file's path.
#include "driver/path.h"

#include <cstring>

#include "driver/platform.h"

namespace xlat {

std::size_t directory_prefix_length(const char* spec)
{
    for (std::size_t i = std::strlen(spec); i > 0; --i) {
        if (std::strchr(platform::separators, spec[i - 1]) != nullptr)
            return i;
    }
    return 0;
}

void compose_target_path(const char* spec, const char* name, char* target)
{
    const std::size_t prefix = directory_prefix_length(spec);
    std::memcpy(target, spec, prefix);
    std::strcpy(target + prefix, name);
}

}  // namespace xlat
