// Translates files as one run of xlat would, in-process through the cipher
// library: the expected contents for the end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "workspace.h"

namespace xlat::test {

// files in run order; each is translated in blocks of the block size.
std::vector<bytes> translate_run(const std::string& key, std::vector<bytes> files);

}  // namespace xlat::test
