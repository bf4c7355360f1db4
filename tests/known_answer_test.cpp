// The keystream is a file format: these vectors must hold on every host and
// in every later version.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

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

// Read before any test runs: a file that cannot be read, or a line in it not
// understood, fails the test below rather than the program.
std::string vectors_error;

std::vector<known_answer> recorded_vectors()
{
    try {
        return load_vectors(XLAT_VECTORS);
    } catch (const std::exception& error) {
        vectors_error = error.what();
        return {};
    }
}

TEST(vector_file, is_read_whole)
{
    EXPECT_EQ(vectors_error, "");
    EXPECT_GE(load_vectors(XLAT_VECTORS).size(), 10u);
}

TEST(vector_file, a_line_not_understood_is_named_by_file_and_line)
{
    const std::string digest_hex(64, 'a');
    const std::string key_hex = "4b657931323334";  // Key1234
    const std::string lines[] = {
        "vectors " + key_hex + " 1:" + digest_hex,       // not the word
        "vector " + key_hex,                             // no files
        "vector 4b6579 1:" + digest_hex,                 // a key too short
        "vector 4b65793132333 1:" + digest_hex,          // an odd digit
        "vector 4b6579313233zz 1:" + digest_hex,         // not hex
        "vector " + key_hex + " 1",                      // no digest
        "vector " + key_hex + " x1:" + digest_hex,       // a size not a number
        "vector " + key_hex + " 1:" + digest_hex + "0",  // a digest too long
        "vector " + key_hex + " 1:" + digest_hex.substr(1) + "A",  // upper case, as make_vectors.py never writes
    };
    workspace dir;
    const std::string path = (dir / "vectors.txt").string();
    for (const std::string& line : lines) {
        const std::string text = "# a note\nvector " + key_hex + " 1:" + digest_hex + "\n\n" + line + "\n";
        write_file(path, bytes(text.begin(), text.end()));
        try {
            load_vectors(path);
            ADD_FAILURE() << "taken: " << line;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(path + ":4: not understood: ", 0), 0u) << error.what();
        }
    }
}

TEST(vector_file, notes_name_the_vectors_after_them)
{
    workspace dir;
    const std::string digest_hex(64, 'b');
    const std::string text = "# first\nvector 00112233445566 0:" + digest_hex + " 16384:" + digest_hex
                           + "\n#\n\n# second\nvector ffeeddccbbaa99 1:" + digest_hex + "\n";
    write_file(dir / "vectors.txt", bytes(text.begin(), text.end()));
    const auto vectors = load_vectors((dir / "vectors.txt").string());
    ASSERT_EQ(vectors.size(), 2u);
    EXPECT_EQ(vectors[0].note, "first");
    EXPECT_EQ(vectors[0].key, std::string("\x00\x11\x22\x33\x44\x55\x66", 7));
    ASSERT_EQ(vectors[0].files.size(), 2u);
    EXPECT_EQ(vectors[0].files[1].size, 16384u);
    EXPECT_EQ(vectors[0].files[1].digest, digest_hex);
    EXPECT_EQ(vectors[1].note, "second");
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

INSTANTIATE_TEST_SUITE_P(vectors, known_answer_test, ::testing::ValuesIn(recorded_vectors()),
                         [](const auto& info) { return "vector_" + std::to_string(info.index); });

}  // namespace
}  // namespace xlat::test
