// Reads the known-answer vectors from tests/vectors.txt. A line that is not
// a note, a comment, blank or a whole vector is named (file and line), as
// the fault table's reader names its own: a vector skipped in silence would
// leave part of the format unchecked.
#include "vectors.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sha256.h"

namespace xlat::test {
namespace {

bool all_hex(const std::string& text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string from_hex(const std::string& hex)
{
    if (hex.size() % 2 != 0 || !all_hex(hex))
        throw std::invalid_argument("key " + hex);
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// SIZE:SHA256, the size in decimal and the digest in lower-case hex.
vector_file file_of(const std::string& word)
{
    const auto colon = word.find(':');
    const std::string size = word.substr(0, colon);
    const std::string hash = colon == std::string::npos ? "" : word.substr(colon + 1);
    if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos || hash.size() != 64
        || !all_hex(hash))
        throw std::invalid_argument("file " + word);
    return {std::stoul(size), hash};
}

known_answer vector_of(const std::string& line, const std::string& note)
{
    std::istringstream fields(line);
    std::string word;
    std::string key_hex;
    if (!(fields >> word >> key_hex) || word != "vector")
        throw std::invalid_argument("neither a note, a comment nor a vector");
    known_answer vector{note, from_hex(key_hex), {}};
    if (vector.key.size() != 7)
        throw std::invalid_argument("key " + key_hex + " is not 7 bytes");
    while (fields >> word)
        vector.files.push_back(file_of(word));
    if (vector.files.empty())
        throw std::invalid_argument("a vector without files");
    return vector;
}

}  // namespace

std::string digest(const bytes& content)
{
    sha256 hash;
    hash.update(content.data(), content.size());
    return hash.hex_digest();
}

std::vector<known_answer> load_vectors(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(path + ": cannot be read");
    std::vector<known_answer> vectors;
    std::string note;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.rfind("# ", 0) == 0) {
            note = line.substr(2);
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        try {
            vectors.push_back(vector_of(line, note));
        } catch (const std::exception& error) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": not understood: " + error.what());
        }
    }
    return vectors;
}

}  // namespace xlat::test
