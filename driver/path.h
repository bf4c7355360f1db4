// Splitting a file specification into its directory prefix and name pattern,
// and matching found names against that pattern.
#pragma once

#include <cstddef>

namespace xlat {

// Length of the directory prefix: everything up to and including the last
// separator of the host, 0 when there is none.
std::size_t directory_prefix_length(const char* spec);

// target := the directory prefix of the file specification, followed by
// name. The caller makes sure that both fit into target.
void compose_target_path(const char* spec, const char* name, char* target);

// '*' matches any run of characters, '?' one character; a pattern ending in
// ".*" also matches a name without a dot. Bytes compare as they are: a host
// that ignores case folds both sides first.
bool matches_pattern(const char* pattern, const char* name);

}  // namespace xlat
