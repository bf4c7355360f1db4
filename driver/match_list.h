// The matches of one search, for the platform layers: a whole folder is
// listed first, so that matches come in byte order of their names whatever
// order the folder lists them in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "driver/platform.h"

namespace xlat::platform {

class match_list {
public:
    void clear();
    void add(std::string name);
    // Byte order (std::string compares as unsigned bytes), each name once.
    void sort();
    bool next(search_record& found);

private:
    std::vector<std::string> names_;
    std::size_t next_ = 0;
};

}  // namespace xlat::platform
