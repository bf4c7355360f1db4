// The known-answer vectors of tests/vectors.txt, for every host's test of
// them.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "workspace.h"

namespace xlat::test {

struct vector_file {
    std::size_t size;
    std::string digest;
};

struct known_answer {
    std::string note;
    std::string key;
    std::vector<vector_file> files;  // in run order
};

std::vector<known_answer> load_vectors(const std::string& path);
// SHA-256 in hex, as the vectors record it.
std::string digest(const bytes& content);

inline void PrintTo(const known_answer& v, std::ostream* os) { *os << v.note; }

}  // namespace xlat::test
