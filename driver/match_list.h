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
    // A search: list() adds every match and says whether the folder was
    // read whole; then the first match in order is taken.
    template <class List>
    bool first(List list, search_record& found)
    {
        clear();
        if (!list()) {
            clear();
            return false;
        }
        sort();
        return next(found);
    }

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
