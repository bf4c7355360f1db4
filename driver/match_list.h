// The matches of one search, for the platform layers: a whole folder is
// listed first, so that matches come in byte order of their names whatever
// order the folder lists them in.
#pragma once

#include <cstddef>
#include <new>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/platform.h"

namespace xlat::platform {

class match_list {
public:
    // A search: list() adds every match and says whether the folder was
    // read whole; then the first match in order is taken. A list too large
    // for memory fails the search like a folder that cannot be read.
    template <class List>
    search_result first(List list, search_record& found)
    {
        clear();
        try {
            if (list()) {
                order();
                return next(found);
            }
        } catch (const std::bad_alloc&) {
        }
        clear();
        entries_.shrink_to_fit();
        return search_result::failed;
    }

    void clear();
    // identity as the search record carries it; {0, 0} when unknown, birth
    // 0 when unknown. links: the file's link count as the system gives it,
    // 0 where the listing does not say.
    void add(std::string name, std::uint64_t device, std::uint64_t file, std::uint64_t birth = 0,
             std::uint64_t links = 0);
    // The matches as a run takes them: in byte order of their names, each
    // name once, each file once.
    void order();
    search_result next(search_record& found);

private:
    // Byte order (std::string compares as unsigned bytes).
    void sort_by_name();
    // Of two entries under one name, the one added first stays.
    void drop_duplicate_names();
    // A later name of a file already listed (a hard link) goes.
    void drop_later_links();
    std::vector<std::size_t> known_by_identity() const;
    bool same_number(std::size_t a, std::size_t b) const;
    bool any_linked(const std::vector<std::size_t>& order, std::size_t group, std::size_t end) const;
    void mark_later_names(const std::vector<std::size_t>& order, std::size_t group, std::size_t end,
                          std::vector<bool>& drop) const;
    void erase_marked(const std::vector<bool>& drop);

    struct entry {
        std::string name;
        std::uint64_t identity[3];
        std::uint64_t links;
    };
    std::vector<entry> entries_;
    std::size_t next_ = 0;
};

}  // namespace xlat::platform
