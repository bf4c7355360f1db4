// Temporary folders and file contents for the end-to-end tests.
#include "workspace.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace fs = std::filesystem;

namespace xlat::test {

// Supplies file contents, whole-file reading and writing, temporary folders and folder snapshots.
// workspace makes its folder on construction and deletes it on destruction, and snapshot goes
// through read_file, so one unreadable file makes it throw.
bytes pattern_bytes(std::size_t size)
{
    bytes content(size);
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<std::uint8_t>(i % 251);
    return content;
}

bytes noise_bytes(std::size_t size, std::uint32_t seed)
{
    bytes content(size);
    // The + 1 lets seed 0 start from 1; the shifts and xors below would keep a zero state at zero.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 11);
    }
    return content;
}

bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return bytes(std::istreambuf_iterator<char>(in), {});
}

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const bytes& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

workspace::workspace()
{
    std::string templ = (fs::temp_directory_path() / "xlat-test-XXXXXX").string();
    // mkdtemp writes the unique name over the X characters in place, so root_ is taken only
    // afterwards.
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = templ;
}

workspace::~workspace()
{
    // With an error code remove_all does not throw on a file system error, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::vector<snapshot_entry> snapshot(const fs::path& folder)
{
    std::vector<snapshot_entry> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // is_regular_file follows links, hence the separate symlink test.
        if (entry.is_regular_file() && !entry.is_symlink())
            entries.push_back({fs::relative(entry.path(), folder).string(), read_file(entry.path())});
    }
    // Iteration order is unspecified; sorting by path makes two snapshots comparable with ==.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return entries;
}

}  // namespace xlat::test
