// The matches of one search, ordered as a run takes them.
#include "driver/match_list.h"

#include <algorithm>
#include <cstring>

namespace xlat::platform {

void match_list::clear()
{
    entries_.clear();
    next_ = 0;
}

void match_list::add(std::string name, std::uint64_t device, std::uint64_t file, std::uint64_t birth,
                     std::uint64_t links)
{
    entries_.push_back({std::move(name), {device, file, birth}, links});
}

void match_list::order()
{
    sort_by_name();
    drop_duplicate_names();
    drop_later_links();
}

void match_list::sort_by_name()
{
    // Stable: of two entries under one name (two Linux names that Wine shows
    // as one), the one listed first comes first, the one Wine opens by that
    // name.
    std::stable_sort(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
}

void match_list::drop_duplicate_names()
{
    const auto same_name = [](const entry& a, const entry& b) { return a.name == b.name; };
    entries_.erase(std::unique(entries_.begin(), entries_.end(), same_name), entries_.end());
}

void match_list::drop_later_links()
{
    // Only names that may share their file take part: a known identity and
    // a link count other than 1.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const entry& e = entries_[i];
        if ((e.identity[0] != 0 || e.identity[1] != 0) && e.links != 1)
            order.push_back(i);
    }
    // Entries are in name order: among those of one identity, the first by
    // position is the first by name.
    const auto by_identity = [this](std::size_t a, std::size_t b) {
        const auto& x = entries_[a].identity;
        const auto& y = entries_[b].identity;
        return x[0] != y[0] ? x[0] < y[0] : x[1] != y[1] ? x[1] < y[1] : a < b;
    };
    std::sort(order.begin(), order.end(), by_identity);
    const auto same_number = [this](std::size_t a, std::size_t b) {
        return entries_[a].identity[0] == entries_[b].identity[0] && entries_[a].identity[1] == entries_[b].identity[1];
    };
    std::vector<bool> drop(entries_.size(), false);
    std::vector<std::size_t> by_birth;
    for (std::size_t group = 0; group < order.size();) {
        std::size_t end = group + 1;
        bool births_known = entries_[order[group]].identity[2] != 0;
        for (; end < order.size() && same_number(order[group], order[end]); ++end)
            births_known = births_known && entries_[order[end]].identity[2] != 0;
        if (!births_known) {
            // The number alone decides: the first name is the file's.
            for (std::size_t i = group + 1; i < end; ++i)
                drop[order[i]] = true;
        } else {
            // Two files under one number (a file system that reuses or
            // repeats numbers) are told apart by when they were made.
            by_birth.assign(order.begin() + static_cast<std::ptrdiff_t>(group),
                            order.begin() + static_cast<std::ptrdiff_t>(end));
            const auto earlier = [this](std::size_t a, std::size_t b) {
                const std::uint64_t x = entries_[a].identity[2], y = entries_[b].identity[2];
                return x != y ? x < y : a < b;
            };
            std::sort(by_birth.begin(), by_birth.end(), earlier);
            for (std::size_t i = 1; i < by_birth.size(); ++i)
                if (entries_[by_birth[i]].identity[2] == entries_[by_birth[i - 1]].identity[2])
                    drop[by_birth[i]] = true;
        }
        group = end;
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
