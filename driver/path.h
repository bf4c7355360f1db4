// Splitting a file specification into its directory prefix and name
// pattern, and composing a found file's path from them.
#pragma once

#include <cstddef>

namespace xlat {

// Length of the directory prefix: everything up to and including the last
// separator of the host, 0 when there is none.
std::size_t directory_prefix_length(const char* spec);

// target := the directory prefix of the file specification, followed by
// name. The caller makes sure that both fit into target.
void compose_target_path(const char* spec, const char* name, char* target);

}  // namespace xlat
