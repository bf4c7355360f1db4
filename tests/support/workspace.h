// Temporary folders and file contents for the end-to-end tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace xlat::test {

using bytes = std::vector<std::uint8_t>;

// The fixed input of the known-answer vectors: byte i is i mod 251.
bytes pattern_bytes(std::size_t size);
// Varied content, the same for the same seed.
bytes noise_bytes(std::size_t size, std::uint32_t seed);

bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const bytes& content);
// A file's bytes as text; "" for one that cannot be read (an output that a
// run never wrote).
std::string slurp(const std::filesystem::path& path);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class workspace {
public:
    workspace();
    ~workspace();
    workspace(const workspace&) = delete;
    workspace& operator=(const workspace&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(const std::string& relative) const { return root_ / relative; }

private:
    std::filesystem::path root_;
};

// Every regular file below a folder with its contents, for "nothing else
// changed" checks.
struct snapshot_entry {
    std::string path;
    bytes content;
    bool operator==(const snapshot_entry&) const = default;
};
std::vector<snapshot_entry> snapshot(const std::filesystem::path& folder);

}  // namespace xlat::test
