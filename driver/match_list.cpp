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

// Two names share their file only when they share device and file number
// and either has more than one link (a file system may give every file one
// number, with a link count of 0 or 1), and their birth stamps agree where
// both are known. Of one file's names, the first by name stays.
void match_list::drop_later_links()
{
    const std::vector<std::size_t> order = known_by_identity();
    std::vector<bool> drop(entries_.size(), false);
    for (std::size_t group = 0; group < order.size();) {
        std::size_t end = group + 1;
        while (end < order.size() && same_number(order[group], order[end]))
            ++end;
        if (any_linked(order, group, end))
            mark_later_names(order, group, end, drop);
        group = end;
    }
    erase_marked(drop);
}

// The entries of a known identity, grouped by device and number, each
// group in name order.
std::vector<std::size_t> match_list::known_by_identity() const
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].identity[0] != 0 || entries_[i].identity[1] != 0)
            order.push_back(i);
    const auto by_identity = [this](std::size_t a, std::size_t b) {
        const auto& x = entries_[a].identity;
        const auto& y = entries_[b].identity;
        return x[0] != y[0] ? x[0] < y[0] : x[1] != y[1] ? x[1] < y[1] : a < b;
    };
    std::sort(order.begin(), order.end(), by_identity);
    return order;
}

bool match_list::same_number(std::size_t a, std::size_t b) const
{
    return entries_[a].identity[0] == entries_[b].identity[0] && entries_[a].identity[1] == entries_[b].identity[1];
}

// A link made while the folder was listed shows on the later look only.
bool match_list::any_linked(const std::vector<std::size_t>& order, std::size_t group, std::size_t end) const
{
    for (std::size_t i = group; i < end; ++i)
        if (entries_[order[i]].links > 1)
            return true;
    return false;
}

void match_list::mark_later_names(const std::vector<std::size_t>& order, std::size_t group, std::size_t end,
                                  std::vector<bool>& drop) const
{
    bool births_known = true;
    for (std::size_t i = group; i < end; ++i)
        births_known = births_known && entries_[order[i]].identity[2] != 0;
    if (!births_known) {
        // The number alone decides: the first name is the file's.
        for (std::size_t i = group + 1; i < end; ++i)
            drop[order[i]] = true;
        return;
    }
    // Two files under one number (a file system that reuses or repeats
    // numbers) are told apart by when they were made.
    std::vector<std::size_t> by_birth(order.begin() + static_cast<std::ptrdiff_t>(group),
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

void match_list::erase_marked(const std::vector<bool>& drop)
{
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
