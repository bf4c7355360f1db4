#include "driver/match_list.h"

#include <algorithm>
#include <cstring>

namespace xlat::platform {

void match_list::clear()
{
    entries_.clear();
    next_ = 0;
}

void match_list::add(std::string name, std::uint64_t device, std::uint64_t file, std::uint64_t birth)
{
    entries_.push_back({std::move(name), {device, file, birth}});
}

void match_list::sort()
{
    const auto by_name = [](const entry& a, const entry& b) { return a.name < b.name; };
    const auto same_name = [](const entry& a, const entry& b) { return a.name == b.name; };
    std::sort(entries_.begin(), entries_.end(), by_name);
    entries_.erase(std::unique(entries_.begin(), entries_.end(), same_name), entries_.end());
    drop_later_names();
}

void match_list::drop_later_names()
{
    // Entries are in name order: among those of one identity, the first by
    // position is the first by name.
    std::vector<std::size_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto by_identity = [this](std::size_t a, std::size_t b) {
        const auto& x = entries_[a].identity;
        const auto& y = entries_[b].identity;
        return x[0] != y[0] ? x[0] < y[0] : x[1] != y[1] ? x[1] < y[1] : a < b;
    };
    std::sort(order.begin(), order.end(), by_identity);
    std::vector<bool> drop(entries_.size(), false);
    for (std::size_t i = 1; i < order.size(); ++i) {
        const auto& previous = entries_[order[i - 1]].identity;
        const auto& current = entries_[order[i]].identity;
        const bool known = current[0] != 0 || current[1] != 0;
        if (known && current[0] == previous[0] && current[1] == previous[1])
            drop[order[i]] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (drop[i])
            continue;
        if (kept != i)
            entries_[kept] = std::move(entries_[i]);
        ++kept;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
}

search_result match_list::next(search_record& found)
{
    if (next_ == entries_.size())
        return search_result::none;
    const entry& match = entries_[next_++];
    std::memcpy(found.name, match.name.c_str(), match.name.size() + 1);
    found.identity[0] = match.identity[0];
    found.identity[1] = match.identity[1];
    found.identity[2] = match.identity[2];
    return search_result::found;
}

}  // namespace xlat::platform
