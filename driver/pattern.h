// Matching found names against the name pattern of a file specification.
#pragma once

namespace xlat {

// '*' matches any run of characters, '?' one character; a pattern ending in
// ".*" also matches a name without a dot. Bytes compare as they are: a host
// that ignores case folds both sides first.
bool matches_pattern(const char* pattern, const char* name);

}  // namespace xlat
