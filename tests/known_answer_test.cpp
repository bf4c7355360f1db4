// The keystream is a file format: these vectors must hold on every host and
// in every later version.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/keystream.h"
#include "support/process.h"
#include "support/vectors.h"
#include "support/workspace.h"

namespace xlat::test {
namespace {

// Names whose byte order is the run order.
std::string file_name(std::size_t index)
{
    char name[32];
    // Zero padding keeps byte order equal to index order up to 999: f009 sorts before f010, while
    // f1000 would sort before f999.
    std::snprintf(name, sizeof name, "f%03zu", index);
    return name;
}

bool valid_utf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so 2. A stray
        // continuation byte such as 0xA9 fits no case and gets 0.
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Refusing a sequence cut off by the end of the text keeps the reads of text[i + k] below
        // in bounds.
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

class known_answer_test : public ::testing::TestWithParam<known_answer> {};

TEST_P(known_answer_test, translated_files_have_the_recorded_digests)
{
    const known_answer& vector = GetParam();
    std::vector<bytes> inputs;
    for (const auto& file : vector.files)
        inputs.push_back(pattern_bytes(file.size));

    // One call takes all the inputs, since the keystream runs on from file to file: each digest
    // depends on the files before it.
    const auto in_process = translate_run(vector.key, inputs);
    for (std::size_t i = 0; i < vector.files.size(); ++i)
        EXPECT_EQ(digest(in_process[i]), vector.files[i].digest) << "cipher library, file " << i;

    // A Windows command line is UTF-16, so its keys are UTF-8 text.
    if (newline() == "\r\n" && !valid_utf8(vector.key))
        GTEST_SKIP() << "a key that is not UTF-8 text cannot reach a Windows program";

    // Reached only after the in-process check, so a skipped key has still been tested against the
    // library.
    workspace dir;
    std::string expected_out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        write_file(dir / file_name(i), inputs[i]);
        expected_out += "Translation completed (" + file_name(i) + ")." + newline();
    }
    // The pattern goes to xlat unexpanded, so its own listing must find the files and take them in
    // index order.
    const outcome result = run_xlat({(dir / "f*").string(), vector.key});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected_out);
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(digest(read_file(dir / file_name(i))), vector.files[i].digest) << "xlat, " << file_name(i);
}

// Tests are named by index because gtest allows only letters, digits and underscores there, which
// a key need not keep to.
INSTANTIATE_TEST_SUITE_P(vectors, known_answer_test, ::testing::ValuesIn(load_vectors(XLAT_VECTORS)),
                         [](const auto& info) { return "vector_" + std::to_string(info.index); });

}  // namespace
}  // namespace xlat::test
