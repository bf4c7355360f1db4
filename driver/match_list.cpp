#include "driver/match_list.h"

#include <algorithm>
#include <cstring>

namespace xlat::platform {

void match_list::clear()
{
    names_.clear();
    next_ = 0;
}

void match_list::add(std::string name) { names_.push_back(std::move(name)); }

void match_list::sort()
{
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

bool match_list::next(search_record& found)
{
    if (next_ == names_.size())
        return false;
    const std::string& name = names_[next_++];
    std::memcpy(found.name, name.c_str(), name.size() + 1);
    return true;
}

}  // namespace xlat::platform
