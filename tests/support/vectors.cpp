// Reads the known-answer vectors from tests/vectors.txt.
#include "vectors.h"

#include <fstream>
#include <sstream>

#include "sha256.h"

namespace xlat::test {
namespace {

// Reads vector lines into keys and expected file digests, each labelled with a note; lines whose
// first word is not vector are skipped. digest hashes content so that a test can compare it with a
// recorded value.
std::string from_hex(const std::string& hex)
{
    std::string out;
    // Two digits make one byte, so 4142 gives AB; an odd last digit is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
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
    std::vector<known_answer> vectors;
    std::string line;
    std::string note;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            // The note stays in force until the next one, so several vectors can share it.
            note = line.substr(2);
            continue;
        }
        std::istringstream fields(line);
        std::string word;
        std::string key_hex;
        if (!(fields >> word >> key_hex) || word != "vector")
            continue;
        known_answer vector{note, from_hex(key_hex), {}};
        while (fields >> word) {
            const auto colon = word.find(':');
            // 16384:ab gives size 16384 and digest ab.
            vector.files.push_back({std::stoul(word.substr(0, colon)), word.substr(colon + 1)});
        }
        vectors.push_back(vector);
    }
    return vectors;
}

}  // namespace xlat::test
