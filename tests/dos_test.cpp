// End-to-end: XLAT.COM under DOSBox, on a FAT hard-disk image. Each test
// batches its runs into one DOSBox launch, then reads every file back from
// the image and checks it: translated exactly once, or untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "support/dosbox.h"
#include "support/fault_table.h"
#include "support/keystream.h"
#include "support/vectors.h"

namespace xlat::test {
namespace {

constexpr std::size_t block = 16384;
const std::string key = "Secret7";
const std::string crlf = "\r\n";

std::string completed(const std::string& name) { return "Translation completed (" + name + ")." + crlf; }

// What every file on the image should hold after the launch.
class image_state {
public:
    explicit image_state(dos_session& session) : session_(session) {}

    void put(const std::string& path, const bytes& content, const std::string& attributes = "")
    {
        session_.put(path, content, attributes);
        original_[path] = expected_[path] = content;
    }
    // The files of one run, in run order, translated as that run does.
    void expect_translated(const std::vector<std::string>& paths)
    {
        std::vector<bytes> inputs;
        for (const auto& path : paths)
            inputs.push_back(expected_.at(path));
        const auto outputs = translate_run(key, inputs);
        for (std::size_t i = 0; i < paths.size(); ++i)
            expected_[paths[i]] = outputs[i];
    }
    // A run over the files of folder named in names, in run order: expected
    // translated as that run does; what it reports.
    std::string expect_run_over(const std::string& folder, const std::vector<std::string>& names)
    {
        std::vector<std::string> paths;
        std::string reports;
        for (const auto& name : names) {
            paths.push_back(folder + "/" + name);
            reports += completed(name);
        }
        expect_translated(paths);
        return reports;
    }

    void check() const
    {
        const auto now = session_.image_files();
        for (const auto& [path, content] : expected_) {
            const auto found = now.find(path);
            if (found == now.end()) {
                ADD_FAILURE() << path << " is gone";
                continue;
            }
            EXPECT_TRUE(found->second == content)
                << path << (found->second == original_.at(path) ? " untouched" : " not as expected") << " ("
                << found->second.size() << " bytes, " << content.size() << " expected)";
        }
        for (const auto& entry : now)
            EXPECT_TRUE(expected_.count(entry.first)) << entry.first << " appeared";
    }

private:
    dos_session& session_;
    std::map<std::string, bytes> original_;
    std::map<std::string, bytes> expected_;
};

std::string run_label(const dos_run& run)
{
    std::string label = run.drive + "\\" + run.directory + ">";
    for (const auto& arg : run.args)
        label += " " + arg;
    return label + (run.fault.empty() ? "" : "  [XLATFI=" + run.fault + "]");
}

// Names whose byte order is the run order.
std::string vector_file(std::size_t index)
{
    std::string name = numbered("F", index);
    return name.insert(1, 4 - name.size(), '0');
}

// Case i of a table of runs over one file: its folder, K<i>, holding A.TXT,
// which the case's run translates where out is empty.
std::string one_file_folder(image_state& image, std::size_t i, const std::string& out)
{
    const std::string folder = numbered("K", i);
    image.put(folder + "/A.TXT", noise_bytes(3000, static_cast<std::uint32_t>(i + 1)));
    if (out.empty())
        image.expect_translated({folder + "/A.TXT"});
    return folder;
}

// How that run ended: A.TXT's report and status 0 where out is empty, else
// out and status 1.
void expect_one_file_run(const dos_result& result, const std::string& out)
{
    const bool translated = out.empty();
    EXPECT_EQ(result.out, translated ? completed("A.TXT") : out + crlf);
    EXPECT_EQ(result.status, translated ? 0 : 1);
}

TEST(dos, known_answer_vectors_give_the_recorded_digests)
{
    dos_session session;
    struct placed {
        known_answer vector;
        std::string directory;
        std::size_t run;
    };
    std::vector<placed> placed_vectors;
    std::size_t skipped = 0;
    for (const auto& vector : load_vectors(XLAT_VECTORS)) {
        std::string word;
        if (!batch_word(vector.key, word)) {
            ++skipped;  // a key no DOS command line can carry
            continue;
        }
        const std::string directory = numbered("V", placed_vectors.size());
        // Written last name first, so that the directory's order is not the run's.
        for (std::size_t i = vector.files.size(); i-- > 0;)
            session.put(directory + "/" + vector_file(i), pattern_bytes(vector.files[i].size));
        const std::size_t run = session.add({.directory = directory, .args = {"F*", vector.key}});
        placed_vectors.push_back({vector, directory, run});
    }
    ASSERT_GE(placed_vectors.size(), 8u) << skipped << " skipped";
    // The skipped keys hold control bytes; the bytes above them all reach
    // XLAT.COM as they are, and so do the separators of DOS's own parsing.
    const std::vector<std::string> other_keys = {"\xFE\xFF\xF0\x7F\x80\xFD\xE9", "a=b;c,d"};
    const bytes input = pattern_bytes(3000);
    std::vector<std::size_t> other_runs;
    for (std::size_t i = 0; i < other_keys.size(); ++i) {
        session.put(numbered("KEY", i) + "/F000", input);
        other_runs.push_back(session.add({.directory = numbered("KEY", i), .args = {"F000", other_keys[i]}}));
    }
    const auto results = session.launch();
    for (std::size_t i = 0; i < other_keys.size(); ++i) {
        EXPECT_EQ(results[other_runs[i]].out, completed("F000")) << other_keys[i];
        EXPECT_TRUE(session.image_file(numbered("KEY", i) + "/F000") == translate_run(other_keys[i], {input})[0])
            << other_keys[i];
    }
    for (const auto& [vector, directory, run] : placed_vectors) {
        SCOPED_TRACE(vector.note);
        std::string expected_out;
        for (std::size_t i = 0; i < vector.files.size(); ++i) {
            expected_out += completed(vector_file(i));
            EXPECT_EQ(digest(session.image_file(directory + "/" + vector_file(i))), vector.files[i].digest) << i;
        }
        EXPECT_EQ(results[run].out, expected_out);
        EXPECT_EQ(results[run].status, 0);
    }
}

// A run over fresh copies in one folder, and a run and its restoring run in
// another.
TEST(dos, sizes_around_the_block_and_the_fat_cluster_translate_once_and_restore)
{
    dos_session session(4);  // 2 KiB clusters
    image_state image(session);
    const std::vector<std::size_t> sizes = {0,         1,         2048,      4095,      4096,      block - 1, block,
                                            block + 1, 2 * block, 2 * block + 100, 3 * block};
    struct placed {
        std::size_t size;
        std::size_t once, again;
    };
    std::vector<placed> runs;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const bytes content = noise_bytes(sizes[i], static_cast<std::uint32_t>(i + 1));
        const std::string once = numbered("ONCE", i), twice = numbered("TWICE", i);
        image.put(once + "/FILE.BIN", content);
        image.put(twice + "/FILE.BIN", content);
        image.expect_translated({once + "/FILE.BIN"});
        const std::size_t first = session.add({.directory = once, .args = {"FILE.BIN", key}});
        session.add({.directory = twice, .args = {"FILE.BIN", key}});
        const std::size_t second = session.add({.directory = twice, .args = {"FILE.BIN", key}});
        runs.push_back({sizes[i], first, second});
    }
    const auto results = session.launch();
    for (const auto& run : runs) {
        SCOPED_TRACE(run.size);
        EXPECT_EQ(results[run.once].out, completed("FILE.BIN"));
        EXPECT_EQ(results[run.once].status, 0);
        EXPECT_EQ(results[run.again].out, completed("FILE.BIN"));
        EXPECT_EQ(results[run.again].status, 0);
    }
    image.check();
}

// DOSBox's FAT driver, after a read that takes the last byte of a file's
// cluster chain, drops the next write after a seek back inside the file.
TEST(dos, files_filling_whole_clusters_lose_nothing)
{
    dos_session session(4);
    image_state image(session);
    const std::vector<std::size_t> sizes = {4096, 16384, 32768, 49152, 4095, 16385};
    std::vector<std::string> order;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = numbered("C", sizes[i]) + ".BIN";
        order.push_back(name);
        const bytes content = noise_bytes(sizes[i], static_cast<std::uint32_t>(100 + i));
        image.put("ONCE/" + name, content);
        image.put("TWICE/" + name, content);
    }
    std::sort(order.begin(), order.end());
    const std::string expected_out = image.expect_run_over("ONCE", order);
    const std::size_t first = session.add({.directory = "ONCE", .args = {"*.BIN", key}});
    session.add({.directory = "TWICE", .args = {"*.BIN", key}});
    const std::size_t second = session.add({.directory = "TWICE", .args = {"*.BIN", key}});
    const auto results = session.launch();
    EXPECT_EQ(results[first].out, expected_out);
    EXPECT_EQ(results[second].out, expected_out);
    EXPECT_EQ(results[second].status, 0);
    image.check();
}

TEST(dos, matches_go_in_byte_order_of_their_names_and_a_second_run_restores_them)
{
    dos_session session;
    image_state image(session);
    // Put in an order unlike the names', with sizes that make each file's
    // table depend on the files before it.
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"B.DAT", 20000}, {"A0.DAT", 300}, {"Z.TXT", 50}, {"A.DAT", 0}, {"A-X", 7}, {"AB.DAT", block}, {"A", 1}};
    for (const char* folder : {"ONCE", "TWICE"}) {
        for (std::size_t i = 0; i < files.size(); ++i)
            image.put(std::string(folder) + "/" + files[i].first,
                      noise_bytes(files[i].second, static_cast<std::uint32_t>(i + 7)));
    }
    const std::string expected_out =
        image.expect_run_over("ONCE", {"A", "A-X", "A.DAT", "A0.DAT", "AB.DAT", "B.DAT", "Z.TXT"});
    // More names than one pass over the folder keeps in order.
    std::vector<std::string> many;
    for (std::size_t i = 0; i < 150; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%c%zu.M", static_cast<char>('A' + i * 7 % 26), i * 37 % 1000);
        many.push_back(name);
    }
    for (std::size_t i = 0; i < many.size(); ++i)
        image.put("MANY/" + many[i], noise_bytes(i * 5, static_cast<std::uint32_t>(i + 100)));
    std::sort(many.begin(), many.end());
    const std::string many_out = image.expect_run_over("MANY", many);
    const std::size_t first = session.add({.directory = "ONCE", .args = {"*.*", key}});
    session.add({.directory = "TWICE", .args = {"*.*", key}});
    const std::size_t second = session.add({.directory = "TWICE", .args = {"*.*", key}});
    const std::size_t third = session.add({.directory = "MANY", .args = {"*.M", key}});
    const auto results = session.launch();
    EXPECT_EQ(results[first].out, expected_out);
    EXPECT_EQ(results[first].status, 0);
    EXPECT_EQ(results[second].out, expected_out);
    EXPECT_EQ(results[second].status, 0);
    EXPECT_EQ(results[third].out, many_out);
    EXPECT_EQ(results[third].status, 0);
    image.check();
}

TEST(dos, patterns_follow_the_dos_rules)
{
    dos_session session;
    image_state image(session);
    const std::vector<std::string> names = {"X", "B.TXT", "AB.TXT", "A", "C.TT", "ABC.DOC", "A.TAT", "AB", "A.TXT", "B"};
    struct pattern_case {
        std::string pattern;
        std::vector<std::string> matches;  // in byte order
    };
    const std::vector<pattern_case> cases = {
        {"*.*", {"A", "A.TAT", "A.TXT", "AB", "AB.TXT", "ABC.DOC", "B", "B.TXT", "C.TT", "X"}},
        {"*", {"A", "AB", "B", "X"}},  // without an extension only
        {"*.", {"A", "AB", "B", "X"}},
        {"?", {"A", "B", "X"}},
        {"A*.TXT", {"A.TXT", "AB.TXT"}},
        {"a*.txt", {"A.TXT", "AB.TXT"}},
        {"*.T?T", {"A.TAT", "A.TXT", "AB.TXT", "B.TXT"}},
        {"A?.TXT", {"A.TXT", "AB.TXT"}},  // a ? also matches the end of a name
        {"AB", {"AB"}},
        {"B.*", {"B", "B.TXT"}},
    };
    std::vector<std::size_t> runs;
    std::vector<std::string> reports;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::string folder = numbered("P", c);
        for (std::size_t i = 0; i < names.size(); ++i)
            image.put(folder + "/" + names[i], noise_bytes(100 + 37 * i, static_cast<std::uint32_t>(i)));
        reports.push_back(image.expect_run_over(folder, cases[c].matches));
        runs.push_back(session.add({.directory = folder, .args = {cases[c].pattern, key}}));
    }
    const auto results = session.launch();
    for (std::size_t c = 0; c < cases.size(); ++c) {
        EXPECT_EQ(results[runs[c]].out, reports[c]) << cases[c].pattern;
        EXPECT_EQ(results[runs[c]].status, 0) << cases[c].pattern;
    }
    image.check();
}

TEST(dos, attributes_and_directories_decide_what_matches)
{
    dos_session session;
    image_state image(session);
    image.put("ATTR/S.TXT", noise_bytes(40, 1), "+s");
    image.put("ATTR/A.TXT", noise_bytes(50, 2));
    image.put("ATTR/H.TXT", noise_bytes(60, 3), "+h");
    image.put("ATTR/DIR.TXT/IN.TXT", noise_bytes(70, 4));
    image.put("ATTR/ARC.TXT", noise_bytes(80, 5), "+a");
    image.put("ATTR/HS.TXT", noise_bytes(90, 6), "+h +s");
    image.expect_translated({"ATTR/A.TXT", "ATTR/ARC.TXT"});
    image.expect_translated({"ATTR/DIR.TXT/IN.TXT"});
    const std::size_t all = session.add({.directory = "ATTR", .args = {"*.*", key}});
    const std::size_t inside = session.add({.directory = "ATTR", .args = {"DIR.TXT\\*.*", key}});
    const std::size_t hidden = session.add({.directory = "ATTR", .args = {"H*.TXT", key}});
    const std::size_t system = session.add({.directory = "ATTR", .args = {"S.TXT", key}});
    const std::size_t directory = session.add({.directory = "ATTR", .args = {"DIR.*", key}});
    const auto results = session.launch();
    EXPECT_EQ(results[all].out, completed("A.TXT") + completed("ARC.TXT"));
    EXPECT_EQ(results[inside].out, completed("IN.TXT"));
    for (const std::size_t refused : {hidden, system, directory}) {
        EXPECT_EQ(results[refused].out, "File not found." + crlf);
        EXPECT_EQ(results[refused].status, 1);
    }
    image.check();
}

// The prefix ends at the last \, : or /, and the file opened is the one in
// the folder it names: a decoy of the same name elsewhere stays untouched.
TEST(dos, every_prefix_form_opens_the_file_in_the_folder_it_names)
{
    dos_session session;
    image_state image(session);
    const bytes decoy = noise_bytes(333, 9);
    write_file(session.decoy_folder() / "REPORT.TXT", decoy);
    write_file(session.decoy_folder() / "X.DOC", decoy);
    for (const char* path : {"REPORT.TXT", "Q.TXT", "P4/Z.BAK", "P6/W.TXT", "P7/V.TXT"})
        image.put(path, decoy);
    const std::vector<std::pair<std::string, dos_run>> cases = {
        {"DATA/REPORT.TXT", {.drive = "F:", .args = {"C:\\DATA\\*.TXT", key}}},
        {"P2/X.DOC", {.drive = "F:", .setup = {"CD \\P2"}, .args = {"C:*.*", key}}},  // C:'s current folder
        {"P3/Y.DAT", {.directory = "P3", .args = {"*.DAT", key}}},
        {"Z.BAK", {.directory = "P4", .args = {"\\*.BAK", key}}},
        {"P5/Q.TXT", {.args = {"P5/Q.TXT", key}}},
        {"P6/SUB/W.TXT", {.args = {"P6/SUB\\*.TXT", key}}},
        {"P7/SUB/V.TXT", {.directory = "P7", .args = {"SUB/V.*", key}}},
    };
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& path = cases[i].first;
        image.put(path, noise_bytes(500 + i, static_cast<std::uint32_t>(i)));
        image.expect_translated({path});
        runs.push_back(session.add(cases[i].second));
    }
    const auto results = session.launch();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = cases[i].first.substr(cases[i].first.rfind('/') + 1);
        EXPECT_EQ(results[runs[i]].out, completed(name)) << run_label(cases[i].second);
        EXPECT_EQ(results[runs[i]].status, 0) << run_label(cases[i].second);
    }
    EXPECT_EQ(read_file(session.decoy_folder() / "REPORT.TXT"), decoy);
    EXPECT_EQ(read_file(session.decoy_folder() / "X.DOC"), decoy);
    image.check();
}

// Refusals print one line and touch nothing; the limits are taken up to the
// last character they allow.
TEST(dos, refusals_and_length_limits)
{
    dos_session session;
    image_state image(session);
    image.put("R/A.TXT", noise_bytes(100, 1));
    image.put("R/H.TXT", noise_bytes(100, 2), "+h");
    image.put("R/S.SYS", noise_bytes(100, 3), "+s +h");
    session.make_directory("R/SUB.TXT");
    // A directory prefix of 51 characters and one of 52, each holding a file
    // that the search would find.
    const std::string deep = "D1234567/D1234567/D1234567/D1234567/D1234567/";
    image.put(deep + "D123/ABCDEFGH.TXT", noise_bytes(200, 4));
    image.put(deep + "D1234/X.TXT", noise_bytes(200, 5));
    std::string p51 = "/" + deep + "D123/", p52 = "/" + deep + "D1234/";
    for (auto* p : {&p51, &p52})
        std::replace(p->begin(), p->end(), '/', '\\');
    ASSERT_EQ(p51.size(), 51u);
    ASSERT_EQ(p52.size(), 52u);
    const std::string spec63 = p51 + "ABCDEFGH.TXT", spec64 = p51 + "ABCDEFGH*.TXT";
    ASSERT_EQ(spec63.size(), 63u);
    ASSERT_EQ(spec64.size(), 64u);

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "Invalid directive."},
        {{"*.*"}, "Invalid directive."},
        {{"*.*", key, "X"}, "Invalid directive."},
        {{"*.*", "Sec", "ret7"}, "Invalid directive."},
        {{"*.*", "Secret"}, "Invalid key."},
        {{"*.*", "Secret78"}, "Invalid key."},
        {{spec64, key}, "Invalid directive."},
        {{p52 + "*.TXT", key}, "Invalid directive."},
        {{spec64, "Secret"}, "Invalid directive."},  // SPEC is checked before KEY
        {{"NOTHING.*", key}, "File not found."},
        {{"MISSING\\*.*", key}, "File not found."},
        {{"H.TXT", key}, "File not found."},
        {{"*.SYS", key}, "File not found."},
        {{"SUB.*", key}, "File not found."},
        // Devices last: one that is read would wait for the keyboard.
        {{"NUL", key}, "Unable to open file."},
        {{"CON", key}, "Unable to open file."},
        {{"C:\\R\\CON", key}, "Unable to open file."},
    };
    const std::size_t longest = session.add({.directory = "R", .args = {spec63, key}});
    std::vector<dos_run> runs;
    for (const auto& c : cases)
        runs.push_back({.directory = "R", .args = c.first});
    std::vector<std::size_t> indices;
    for (const auto& run : runs)
        indices.push_back(session.add(run));
    image.expect_translated({deep + "D123/ABCDEFGH.TXT"});
    const auto results = session.launch();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[indices[i]].out, cases[i].second + crlf) << run_label(runs[i]);
        EXPECT_EQ(results[indices[i]].status, 1) << run_label(runs[i]);
    }
    EXPECT_EQ(results[longest].out, completed("ABCDEFGH.TXT"));
    EXPECT_EQ(results[longest].status, 0);
    image.check();
}

// DOSBox's FAT driver lets a read-only file be written, and a host file
// that DOSBox cannot write opens all the same: each is refused as DOS
// refuses a read-only one.
TEST(dos, a_file_that_cannot_be_written_stops_the_run_before_it)
{
    dos_session session;
    image_state image(session);
    image.put("RO/A.TXT", noise_bytes(3000, 4));
    image.put("RO/B.TXT", noise_bytes(3000, 5), "+r");
    image.put("RO/C.TXT", noise_bytes(3000, 6));
    image.put("RO/D.TXT", noise_bytes(3000, 7), "+r +a");
    image.expect_translated({"RO/A.TXT"});
    image.expect_translated({"RO/C.TXT"});
    const std::size_t on_image = session.add({.directory = "RO", .args = {"*.TXT", key}});
    const std::size_t alone = session.add({.directory = "RO", .args = {"C.TXT", key}});
    const std::size_t archived = session.add({.directory = "RO", .args = {"D.TXT", key}});
    const auto folder = session.read_only_folder();
    const bytes a = noise_bytes(3000, 1), b = noise_bytes(3000, 2), c = noise_bytes(3000, 3);
    write_file(folder / "A.TXT", a);
    write_file(folder / "B.TXT", b);
    write_file(folder / "C.TXT", c);
    std::filesystem::permissions(folder / "B.TXT", std::filesystem::perms::owner_read | std::filesystem::perms::group_read
                                                       | std::filesystem::perms::others_read);
    const std::size_t run = session.add({.drive = "E:", .args = {"*.TXT", key}});
    const auto results = session.launch();
    EXPECT_EQ(results[on_image].out, completed("A.TXT") + "Unable to open file." + crlf);
    EXPECT_EQ(results[on_image].status, 1);
    EXPECT_EQ(results[alone].out, completed("C.TXT"));
    EXPECT_EQ(results[archived].out, "Unable to open file." + crlf);
    EXPECT_EQ(results[archived].status, 1);
    image.check();
    EXPECT_EQ(results[run].out, completed("A.TXT") + "Unable to open file." + crlf);
    EXPECT_EQ(results[run].status, 1);
    EXPECT_EQ(read_file(folder / "A.TXT"), translate_run(key, {a})[0]);
    EXPECT_EQ(read_file(folder / "B.TXT"), b);
    EXPECT_EQ(read_file(folder / "C.TXT"), c);
}

// The running program's own file is refused under every name that leads to
// it; another copy of it is an ordinary file.
TEST(dos, the_running_program_is_never_translated)
{
    dos_session session;
    image_state image(session);
    const bytes program = read_file(dos_tools_configured().xlat_com);
    image.put("BIN/A.TXT", noise_bytes(700, 1));
    image.put("BIN/XLAT.COM", program);
    image.put("BIN/ZZ.TXT", noise_bytes(700, 2));
    image.put("BIN/COPY/XLAT.COM", program);
    image.expect_translated({"BIN/A.TXT"});
    image.expect_translated({"BIN/COPY/XLAT.COM"});
    const std::string own = "C:\\BIN\\XLAT.COM";
    const std::vector<dos_run> refused = {
        {.directory = "BIN", .args = {"*.*", key}, .program = own},
        {.args = {"bin\\xlat.*", key}, .program = own},
        {.directory = "BIN\\COPY", .args = {"..\\X*.COM", key}, .program = own},
        {.drive = "F:", .args = {"C:\\BIN\\.\\XLAT.COM", key}, .program = own},
        {.directory = "BIN", .args = {"XLAT.COM", key}, .program = "XLAT.COM"},
        {.directory = "BIN", .args = {"X*.*", key}, .program = "c:\\bin\\xlat"},
    };
    std::vector<std::size_t> runs;
    for (const auto& run : refused)
        runs.push_back(session.add(run));
    const std::size_t copy = session.add({.directory = "BIN\\COPY", .args = {"*.COM", key}, .program = own});
    // From the host folder behind D:, as DOSBox users run it.
    const bytes fault_build = read_file(session.program_folder() / "XLATFI.COM");
    const std::size_t mounted = session.add({.drive = "D:", .args = {"XLATFI.*", key}, .fault_build = true});
    const auto results = session.launch();
    EXPECT_EQ(results[mounted].out, "Unable to open file." + crlf);
    EXPECT_EQ(results[mounted].status, 1);
    EXPECT_EQ(read_file(session.program_folder() / "XLATFI.COM"), fault_build);
    EXPECT_EQ(results[runs[0]].out, completed("A.TXT") + "Unable to open file." + crlf);
    EXPECT_EQ(results[runs[0]].status, 1);
    for (std::size_t i = 1; i < refused.size(); ++i) {
        EXPECT_EQ(results[runs[i]].out, "Unable to open file." + crlf) << run_label(refused[i]);
        EXPECT_EQ(results[runs[i]].status, 1) << run_label(refused[i]);
    }
    EXPECT_EQ(results[copy].out, completed("XLAT.COM"));
    EXPECT_EQ(results[copy].status, 0);
    image.check();
}

// The length of the translated start of a file whose rest is untouched, or
// npos when the file is anything else.
std::size_t translated_prefix(const bytes& now, const bytes& original, const bytes& translated)
{
    if (now.size() != original.size())
        return std::string::npos;
    std::size_t at = 0;
    while (at < now.size() && now[at] == translated[at])
        ++at;
    return std::equal(now.begin() + static_cast<std::ptrdiff_t>(at), now.end(),
                      original.begin() + static_cast<std::ptrdiff_t>(at))
               ? at
               : std::string::npos;
}

// The table every host plays (tests/faults.txt), through XLATFI.COM, which
// takes each fault as the table writes it; a call is one block here.
TEST(dos, the_fault_table_ends_as_it_says)
{
    const auto cases = load_fault_table(XLAT_FAULTS, block);
    ASSERT_GE(cases.size(), 20u);
    dos_session session;
    image_state image(session);
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const table_case& c = cases[i];
        const std::string folder = numbered("T", i);
        std::vector<std::string> translated;
        // Put last name first, so that the folder's order is not the run's.
        for (std::size_t f = c.files.size(); f-- > 0;)
            image.put(folder + "/" + c.files[f].name,
                      noise_bytes(static_cast<std::size_t>(c.files[f].size), static_cast<std::uint32_t>(f + 1)));
        for (const table_file& file : c.files) {
            if (c.translates(file.name))
                translated.push_back(folder + "/" + file.name);
        }
        image.expect_translated(translated);
        const std::string fault = c.fault.call == table_fault::call_kind::none ? "" : c.xlatfi();
        runs.push_back(session.add({.directory = folder, .args = {"*.BIN", key}, .fault = fault, .fault_build = true}));
    }
    const auto results = session.launch();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const table_case& c = cases[i];
        SCOPED_TRACE("faults.txt:" + std::to_string(c.line) + " " + c.xlatfi());
        std::string out;
        for (const std::string& line : c.reports())
            out += line + crlf;
        if (!c.message.empty())
            out += c.message + crlf;
        EXPECT_EQ(results[runs[i]].out, out);
        EXPECT_EQ(results[runs[i]].status, c.status);
    }
    image.check();
}

// What only DOS has, through XLATFI.COM's counts of calls, over A.BIN (two
// full blocks and a short one) and B.BIN: seeks, Ctrl-C and critical
// errors; and XLATFI's own refusal.
TEST(dos, injected_faults_stop_the_run_with_each_file_translated_once_or_untouched)
{
    enum class a_state { untouched, translated };
    struct fault_case {
        std::string fault;
        std::string out;  // A's report and B's as {A} and {B}
        a_state a;
        bool b_translated;
    };
    const std::string after_a = completed("A.BIN");
    const std::vector<fault_case> cases = {
        // One seek takes the file's size at the start, one before each
        // block is written back and one after the last; a read or write
        // seeks only when the pointer is elsewhere: to the block read after
        // the first size, and to the block written after each later one.
        {"seek:1:fail", "Unable to read file.", a_state::untouched, false},
        {"seek:2:fail", "Unable to read file.", a_state::untouched, false},
        {"seek:3:fail", "Unable to read file.", a_state::untouched, false},
        {"seek:4:fail", "Unable to write file.", a_state::untouched, false},
        {"seek:5:fail", "Unable to read file.", a_state::untouched, false},
        {"seek:6:fail", "Unable to write file.", a_state::untouched, false},
        {"seek:9:fail", "Unable to read file.", a_state::untouched, false},
        // A file past 2 GiB is refused before a block of it is written
        // back; a later size past it (the file grown, as far as the run
        // knows) changes nothing in the bytes the file held when opened,
        // all of them below 2 GiB, and the last size is as the first.
        {"seek:1:far", "Unable to write file.", a_state::untouched, false},
        {"seek:3:far", after_a + "Translation completed (B.BIN).", a_state::translated, true},
        {"ctrlc:1", after_a + "Translation interrupted.", a_state::translated, false},
        {"ctrlc:2", after_a + "Translation interrupted.", a_state::translated, false},
        {"crit:1", "Unable to write file.", a_state::untouched, false},
        {"crit:2", "Unable to write file.", a_state::untouched, false},
        // A fault of the table's that names no file falls on any file: A.BIN first.
        {"read@100 fail", "Unable to read file.", a_state::untouched, false},
        {"write@0 torn", "Unable to write file.", a_state::untouched, false},
        {"read@100 lost", "XLATFI not understood.", a_state::untouched, false},
        {"open@100 fail", "XLATFI not understood.", a_state::untouched, false},
        {"read@0 full", "XLATFI not understood.", a_state::untouched, false},
    };
    dos_session session;
    const bytes a = noise_bytes(2 * block + 100, 1), b = noise_bytes(500, 2);
    const auto translated = translate_run(key, {a, b});
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string folder = numbered("F", i);
        session.put(folder + "/B.BIN", b);
        session.put(folder + "/A.BIN", a);
        runs.push_back(
            session.add({.directory = folder, .args = {"*.BIN", key}, .fault = cases[i].fault, .fault_build = true}));
    }
    const auto results = session.launch();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fault_case& c = cases[i];
        SCOPED_TRACE(c.fault);
        const std::string folder = numbered("F", i);
        const bool refused = c.out.rfind("XLATFI", 0) == 0;
        EXPECT_EQ(results[runs[i]].out, c.out + crlf);
        // A run that reached B.BIN translated every file.
        EXPECT_EQ(results[runs[i]].status, refused ? 2 : c.b_translated ? 0 : 1);
        const std::size_t prefix = translated_prefix(session.image_file(folder + "/A.BIN"), a, translated[0]);
        EXPECT_EQ(prefix, c.a == a_state::translated ? a.size() : 0u);
        EXPECT_TRUE(session.image_file(folder + "/B.BIN") == (c.b_translated ? translated[1] : b));
    }
    EXPECT_EQ(session.image_files().size(), 2 * cases.size()) << "a file appeared";
}

// More matches than one search keeps in order, so the folder is searched
// again after the first 64; a disk taken out by then must not end the run
// as if every match were done.
TEST(dos, a_folder_lost_between_searches_fails_the_run)
{
    dos_session session;
    image_state image(session);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < 70; ++i) {
        names.push_back(vector_file(i) + ".DAT");
        image.put("LOST/" + names.back(), noise_bytes(10 + i, static_cast<std::uint32_t>(i + 1)));
    }
    const std::string out = image.expect_run_over("LOST", {names.begin(), names.begin() + 64});
    const std::size_t run = session.add({.directory = "LOST", .args = {"*.DAT", key}, .fault = "find:2:fail"});
    const auto results = session.launch();
    EXPECT_EQ(results[run].out, out + "File not found." + crlf);
    EXPECT_EQ(results[run].status, 1);
    image.check();
}

// DOS hands a program's memory to the next one as it is: a program run
// after xlat writes out its whole segment, where no copy of the key may be
// left, whether the run ended well or not.
TEST(dos, no_copy_of_the_key_outlives_the_run)
{
    // MOV AH,3Ch; XOR CX,CX; MOV DX,name; INT 21h; JC end; MOV BX,AX;
    // MOV AH,40h; MOV CX,F000h; XOR DX,DX; INT 21h; MOV AH,3Eh; INT 21h;
    // end: MOV AX,4C00h; INT 21h; name: "D:\MEM.BIN", 0
    const bytes dump = {0xB4, 0x3C, 0x31, 0xC9, 0xBA, 0x1F, 0x01, 0xCD, 0x21, 0x72, 0x0F, 0x89, 0xC3, 0xB4, 0x40,
                        0xB9, 0x00, 0xF0, 0x31, 0xD2, 0xCD, 0x21, 0xB4, 0x3E, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD,
                        0x21, 'D',  ':',  '\\', 'M',  'E',  'M',  '.',  'B',  'I',  'N',  0};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A.TXT", "translated"}, {"NONE.TXT", "no file found"}};
    for (const auto& [spec, label] : cases) {
        SCOPED_TRACE(label);
        dos_session session;
        session.put("A.TXT", noise_bytes(3 * block + 5, 1));
        write_file(session.program_folder() / "DUMP.COM", dump);
        session.add({.args = {spec, key}});
        session.add({.program = "D:\\DUMP.COM"});
        session.launch();
        const bytes memory = read_file(session.program_folder() / "MEM.BIN");
        ASSERT_EQ(memory.size(), 0xF000u);
        const auto at = std::search(memory.begin(), memory.end(), key.begin(), key.end());
        EXPECT_TRUE(at == memory.end()) << "the key at offset " << (at - memory.begin());
    }
}

// The least block XLAT.COM runs in, in paragraphs, as its link map gives
// it (beside XLAT.COM in the dos build); 0 when there is no map.
std::size_t memory_paragraphs()
{
    std::ifstream map(dos_tools_configured().xlat_com.parent_path() / "XLAT.MAP");
    for (std::string line; std::getline(map, line);) {
        std::istringstream words(line);
        std::string value, name;
        if (words >> value >> name && name == "__memory_paragraphs")
            return std::stoul(value, nullptr, 16);
    }
    return 0;
}

// DOS gives a .COM its largest free block, and says in the PSP's word at 2
// where it ends; DOSBox starts every .COM with SP at FFFEh, however small
// the block. A loader stands in for DOS: it reads XLAT.COM into a segment
// of its own, with its command tail, writes the block's end into the PSP
// as DOS would for a block of the size the test gives, and starts it with
// SP at FFFEh. DOSBox's own LOADFIX leaves a small block too.
TEST(dos, a_block_too_small_for_the_data_and_stack_is_not_enough_memory)
{
    const std::size_t need = memory_paragraphs();
    ASSERT_GT(need, 0u) << "no XLAT.MAP beside " << dos_tools_configured().xlat_com;
    ASSERT_LT(need, 0x1000u);
    // MOV BX,1000h; MOV AH,4Ah; INT 21h (its own block to 64 KiB);
    // MOV BX,1000h; MOV AH,48h; INT 21h; JC fail; MOV ES,AX;
    // XOR SI,SI; XOR DI,DI; MOV CX,80h; CLD; REP MOVSW (the PSP);
    // ADD AX,paragraphs; MOV ES:[2],AX (the block's end);
    // MOV DX,name; MOV AX,3D00h; INT 21h; JC fail; MOV BX,AX;
    // PUSH DS; PUSH ES; POP DS; MOV DX,100h; MOV CX,FE00h; MOV AH,3Fh;
    // INT 21h; POP DS; JC fail; MOV AH,3Eh; INT 21h;
    // MOV AX,ES; MOV DS,AX; MOV SS,AX; MOV SP,FFFEh; PUSH AX;
    // MOV AX,100h; PUSH AX; RETF;
    // fail: MOV AX,4C07h; INT 21h; name: "D:\XLAT.COM", 0
    bytes loader = {0xBB, 0x00, 0x10, 0xB4, 0x4A, 0xCD, 0x21, 0xBB, 0x00, 0x10, 0xB4, 0x48, 0xCD, 0x21, 0x72,
                    0x42, 0x8E, 0xC0, 0x31, 0xF6, 0x31, 0xFF, 0xB9, 0x80, 0x00, 0xFC, 0xF3, 0xA5, 0x05, 0x34,
                    0x12, 0x26, 0xA3, 0x02, 0x00, 0xBA, 0x57, 0x01, 0xB8, 0x00, 0x3D, 0xCD, 0x21, 0x72, 0x25,
                    0x89, 0xC3, 0x1E, 0x06, 0x1F, 0xBA, 0x00, 0x01, 0xB9, 0x00, 0xFE, 0xB4, 0x3F, 0xCD, 0x21,
                    0x1F, 0x72, 0x13, 0xB4, 0x3E, 0xCD, 0x21, 0x8C, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0xFE,
                    0xFF, 0x50, 0xB8, 0x00, 0x01, 0x50, 0xCB, 0xB8, 0x07, 0x4C, 0xCD, 0x21, 'D',  ':',  '\\',
                    'X',  'L',  'A',  'T',  '.',  'C',  'O',  'M',  0};
    constexpr std::size_t paragraphs_at = 0x1D;
    ASSERT_EQ(loader[paragraphs_at - 1], 0x05);
    struct block_case {
        std::string name;
        std::size_t paragraphs;
        bool enough;
    };
    const std::vector<block_case> cases = {
        {"LESS", need - 1, false},
        {"HALF", need / 2, false},
        {"EXACT", need, true},
        {"WHOLE", 0x1000, true},
    };
    dos_session session;
    image_state image(session);
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const block_case& c = cases[i];
        image.put(c.name + "/A.TXT", noise_bytes(3 * block + 10, static_cast<std::uint32_t>(i + 1)));
        if (c.enough)
            image.expect_translated({c.name + "/A.TXT"});
        loader[paragraphs_at] = static_cast<std::uint8_t>(c.paragraphs & 0xFF);
        loader[paragraphs_at + 1] = static_cast<std::uint8_t>(c.paragraphs >> 8);
        write_file(session.program_folder() / (c.name + ".COM"), loader);
        runs.push_back(session.add({.directory = c.name, .args = {"A.TXT", key}, .program = "D:\\" + c.name + ".COM"}));
    }
    // About 33 KiB left to the program under DOSBox's shell. DOSBox's
    // LOADFIX hands the program its own name in the command tail too, so
    // only the refusal, which comes first, is looked at.
    image.put("FIX/A.TXT", noise_bytes(3000, 9));
    const std::size_t loadfix = session.add({.directory = "FIX", .args = {"A.TXT", key}, .program = "LOADFIX -600 D:\\XLAT.COM"});
    const auto results = session.launch();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name + ": " + std::to_string(cases[i].paragraphs) + " paragraphs, " + std::to_string(need)
                     + " needed");
        EXPECT_EQ(results[runs[i]].out, cases[i].enough ? completed("A.TXT") : "Not enough memory." + crlf);
        EXPECT_EQ(results[runs[i]].status, cases[i].enough ? 0 : 1);
    }
    // Between LOADFIX's own lines.
    EXPECT_NE(results[loadfix].out.find(crlf + "Not enough memory." + crlf), std::string::npos) << results[loadfix].out;
    EXPECT_EQ(results[loadfix].out.find("Translation"), std::string::npos) << results[loadfix].out;
    image.check();
}

// The manuals state that need as "about N KiB" (its first such figure):
// XLAT.TXT, docs/dos.md and the README's DOS line. Never less than the link
// map's figure, so that a program that grows does not leave them saying
// less, and not far above it.
TEST(dos, the_manuals_state_the_memory_the_program_needs)
{
    const std::size_t need = memory_paragraphs();
    ASSERT_GT(need, 0u) << "no XLAT.MAP beside " << dos_tools_configured().xlat_com;
    const double kib = static_cast<double>(need * 16) / 1024;
    // The source folder, from the fault table's path in it.
    const std::filesystem::path source = std::filesystem::path(XLAT_FAULTS).parent_path().parent_path();
    const std::regex figure(R"(about\s+([0-9]+)\s+KiB)");
    for (const char* manual : {"driver/dos/XLAT.TXT", "docs/dos.md", "README.md"}) {
        const bytes content = read_file(source / manual);
        const std::string text(content.begin(), content.end());
        std::smatch found;
        ASSERT_TRUE(std::regex_search(text, found, figure)) << manual;
        const double stated = std::stod(found[1].str());
        EXPECT_GE(stated + 0.5, kib) << manual << ": " << need * 16 << " bytes needed";
        EXPECT_LE(stated, kib + 10) << manual << ": " << need * 16 << " bytes needed";
    }
}

// KEY -: a line of redirected input (IOCTL says it is no console), or the
// prompt, where XLATFI.COM's Ctrl-C stands for the one a user would press;
// and the usage and version, asked for alone.
TEST(dos, the_key_is_read_for_a_dash_and_help_and_version_answer)
{
    struct key_case {
        std::optional<std::string> input;  // none: the console's prompt
        std::string fault;
        std::string out;  // empty: translated under Secret7
    };
    const std::vector<key_case> cases = {
        {"Secret7\r\n", "", ""},
        {"Secret7\n", "", ""},
        {"Secret7\r\nOther77\r\n", "", ""},
        {"Secret\r\n", "", "Invalid key."},
        {"", "", "Invalid key."},
        {std::nullopt, "prompt:1", "Translation interrupted."},
        {std::nullopt, "prompt:3", "Translation interrupted."},
    };
    dos_session session;
    image_state image(session);
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        runs.push_back(session.add({.directory = one_file_folder(image, i, cases[i].out),
                                    .args = {"*.TXT", "-"},
                                    .fault = cases[i].fault,
                                    .fault_build = !cases[i].fault.empty(),
                                    .input = cases[i].input}));
    }
    // --list names what a run would translate, in its order, touching none.
    image.put("L/B.TXT", noise_bytes(100, 1));
    image.put("L/A.TXT", noise_bytes(100, 2));
    image.put("L/-C.TXT", noise_bytes(100, 3));
    const std::size_t list = session.add({.directory = "L", .args = {"--list", "*.TXT"}});
    const std::size_t dashed = session.add({.directory = "L", .args = {"--list", "--", "-*.TXT"}});
    const std::size_t help = session.add({.args = {"/?"}});
    const std::size_t long_help = session.add({.args = {"--help"}});
    const std::size_t version = session.add({.args = {"--version"}});
    const auto results = session.launch();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        expect_one_file_run(results[runs[i]], cases[i].out);
    }
    EXPECT_EQ(results[list].out, "-C.TXT" + crlf + "A.TXT" + crlf + "B.TXT" + crlf);
    EXPECT_EQ(results[list].status, 0);
    EXPECT_EQ(results[dashed].out, "-C.TXT" + crlf);
    for (const std::size_t run : {help, long_help}) {
        EXPECT_EQ(results[run].out.rfind("Usage: XLAT [--] SPEC KEY" + crlf + "  or:  XLAT --list [--] SPEC" + crlf, 0),
                  0u)
            << results[run].out;
        EXPECT_NE(results[run].out.find("DOC\\XLAT\\XLAT.TXT"), std::string::npos);
        EXPECT_EQ(results[run].status, 0);
    }
    EXPECT_EQ(
        results[version].out.rfind("xlat " XLAT_VERSION + crlf + "Copyright (c) 2026 The xlat developers." + crlf, 0),
        0u)
        << results[version].out;
    EXPECT_EQ(results[version].status, 0);
    image.check();
}

// Keys typed ahead into the BIOS buffer through XLATHOST.COM, as a user at
// the keyboard types them: the prompt takes the key up to Enter, and a
// Ctrl-C there ends the run, whatever was typed before it; so does a
// Ctrl-Break raised while the prompt looks at the keyboard (INT 21h 0Bh)
// for the third time. The key is asked for again: the same keys, or a
// Ctrl-C, come at the fortieth look, well after the first prompt has
// taken its line and thrown away what was left (about ten looks).
TEST(dos, a_ctrl_c_typed_at_the_prompt_ends_the_run)
{
    using press = dos_run::key_press;
    struct prompt_case {
        std::string typed;
        std::string out;  // empty: translated under Secret7
        std::size_t press_at = 40;
        press pressed = press::keys_again;
    };
    const std::vector<prompt_case> cases = {
        {"Secret7\r", ""},
        {"Secret77\b\r", ""},
        {"Secret\x03\r", "Translation interrupted."},  // seven bytes, were 03h one of them
        {"\x03Secret7\r", "Translation interrupted."},
        {"Secret7\x03\r", "Translation interrupted."},
        {"Secret\r", "Invalid key."},
        {"Secret7\r", "Translation interrupted.", 3, press::ctrl_break},
        {"Secret7\r", "Translation interrupted.", 40, press::ctrl_c},  // at the second prompt
    };
    dos_session session;
    image_state image(session);
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        runs.push_back(session.add({.directory = one_file_folder(image, i, cases[i].out),
                                    .args = {"*.TXT", "-"},
                                    .keys = typed_keys(cases[i].typed),
                                    .press_at_open = cases[i].press_at,
                                    .press = cases[i].pressed,
                                    .press_counting = 0x0B}));
    }
    const auto results = session.launch();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        expect_one_file_run(results[runs[i]], cases[i].out);
    }
    image.check();
}

// Ctrl-C typed, or Ctrl-Break raised as the BIOS does (INT 1Bh), while the
// run opens its Nth file of many: that file is finished, the rest left
// untouched. DOSBox's DOS never acts on either, so XLAT.COM looks for them
// itself; and it puts INT 1Bh back on every way out (XLATHOST.COM says
// when it did not).
TEST(dos, ctrl_c_and_ctrl_break_mid_run_finish_the_file_in_hand_and_stop)
{
    using press = dos_run::key_press;
    struct break_case {
        std::size_t at_open;
        press key;
    };
    const std::vector<break_case> cases = {
        {1, press::ctrl_c}, {7, press::ctrl_c}, {1, press::ctrl_break}, {12, press::ctrl_break}, {20, press::ctrl_c}};
    constexpr std::size_t files = 20;
    dos_session session;
    image_state image(session);
    std::vector<std::size_t> runs;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::string folder = numbered("B", c);
        std::vector<std::string> translated;
        for (std::size_t f = 0; f < files; ++f) {
            // An empty file among them, which no read looks at the keyboard for.
            const std::string path = folder + "/" + vector_file(f) + ".BIN";
            image.put(path, noise_bytes(f == 6 ? 0 : block + 1000 * f, static_cast<std::uint32_t>(f + 1)));
            if (f < cases[c].at_open)
                translated.push_back(path);
        }
        image.expect_translated(translated);
        runs.push_back(session.add(
            {.directory = folder, .args = {"*.BIN", key}, .press_at_open = cases[c].at_open, .press = cases[c].key}));
    }
    const auto results = session.launch();
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(std::to_string(cases[c].at_open) + (cases[c].key == press::ctrl_c ? " Ctrl-C" : " Ctrl-Break"));
        std::string out;
        for (std::size_t f = 0; f < cases[c].at_open; ++f)
            out += completed(vector_file(f) + ".BIN");
        EXPECT_EQ(results[runs[c]].out, out + "Translation interrupted." + crlf);
        EXPECT_EQ(results[runs[c]].status, 1);
    }
    image.check();
}

// INT 1Bh, which DOS does not restore when a program ends, is put back
// however the run ends.
TEST(dos, the_ctrl_break_vector_is_put_back_on_every_way_out)
{
    dos_session session;
    image_state image(session);
    image.put("W/A.TXT", noise_bytes(3000, 1));
    image.put("W/B.TXT", noise_bytes(3000, 2), "+r");
    image.expect_translated({"W/A.TXT"});
    const std::vector<std::pair<dos_run, std::string>> cases = {
        {{.directory = "W", .args = {"A.TXT", key}}, completed("A.TXT")},
        {{.directory = "W", .args = {"B.TXT", key}}, "Unable to open file." + crlf},
        {{.directory = "W", .args = {"NONE.TXT", key}}, "File not found." + crlf},
        {{.directory = "W", .args = {"*.TXT", "Secret"}}, "Invalid key." + crlf},
        {{.directory = "W", .args = {"*.TXT", "-"}, .keys = typed_keys("\x03Secret7\r")}, "Translation interrupted." + crlf},
        {{.directory = "W",
          .args = {"*.TXT", "-"},
          .keys = typed_keys("Secret\r"),
          .press_at_open = 40,
          .press = dos_run::key_press::keys_again,
          .press_counting = 0x0B},
         "Invalid key." + crlf},
        {{.directory = "W", .args = {"/?"}}, ""},
        {{.directory = "W", .args = {"*.TXT", key}, .fault = "read@0 lost"}, "XLATFI not understood." + crlf},
    };
    std::vector<std::size_t> runs;
    for (auto run : cases) {
        run.first.hosted = true;
        runs.push_back(session.add(run.first));
    }
    const auto results = session.launch();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(run_label(cases[i].first));
        if (cases[i].second.empty())
            EXPECT_EQ(results[runs[i]].out.find("INT 1Bh"), std::string::npos) << results[runs[i]].out;
        else
            EXPECT_EQ(results[runs[i]].out, cases[i].second);
    }
    image.check();
}

// Beside each failure's line on standard output, one on standard error
// (handle 2, which XLATHOST.COM puts in a file): the file, DOS's error in
// words, and what became of the file. XLATFI.COM's own table words; a run
// that fails nowhere writes nothing there.
TEST(dos, every_failure_says_on_standard_error_which_file_and_why)
{
    struct error_case {
        std::string spec;
        std::string fault;
        std::string out;
        std::string err;  // without the line end
    };
    const std::string left = "; left as it was";
    const std::vector<error_case> cases = {
        {"*.BIN", "", completed("A.BIN") + completed("B.BIN"), ""},
        {"*.BIN", "open fail A.BIN", "Unable to open file." + crlf, "xlat: A.BIN: Access denied" + left},
        {"*.BIN", "read@0 fail A.BIN", "Unable to read file." + crlf, "xlat: A.BIN: Read fault" + left},
        {"*.BIN", "write@20000 fail A.BIN", "Unable to write file." + crlf, "xlat: A.BIN: Write fault" + left},
        {"*.BIN", "write@20000 full A.BIN", "Unable to write file." + crlf, "xlat: A.BIN: Disk full" + left},
        {"*.BIN", "crit:1", "Unable to write file." + crlf, "xlat: A.BIN: Write protect" + left},
        {"*.BIN", "seek:1:far", "Unable to write file." + crlf, "xlat: A.BIN: File too large" + left},
        // A flush that fails is not put back, and says so.
        {"*.BIN", "flush fail A.BIN", "Unable to close file." + crlf,
         "xlat: A.BIN: Write fault; its flush failed, so not put back: up to 32868 of 32868 bytes may be translated"},
        {"R.TXT", "", "Unable to open file." + crlf, "xlat: R.TXT: Access denied" + left},
        {"NUL", "", "Unable to open file." + crlf, "xlat: NUL: Is a device" + left},
    };
    dos_session session;
    const bytes a = noise_bytes(2 * block + 100, 1), b = noise_bytes(500, 2);
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string folder = numbered("E", i);
        session.put(folder + "/A.BIN", a);
        session.put(folder + "/B.BIN", b);
        session.put(folder + "/R.TXT", b, "+r");
        runs.push_back(session.add({.directory = folder,
                                    .args = {cases[i].spec, key},
                                    .fault = cases[i].fault,
                                    .fault_build = true,
                                    .capture_errors = true}));
    }
    const auto results = session.launch();
    const auto translated = translate_run(key, {a, b});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].spec + " " + cases[i].fault);
        const std::string folder = numbered("E", i);
        EXPECT_EQ(results[runs[i]].out, cases[i].out);
        EXPECT_EQ(results[runs[i]].err, cases[i].err.empty() ? "" : cases[i].err + crlf);
        const bool done = cases[i].err.empty();
        const bool a_translated = done || cases[i].err.find("not put back") != std::string::npos;
        EXPECT_TRUE(session.image_file(folder + "/A.BIN") == (a_translated ? translated[0] : a));
        EXPECT_TRUE(session.image_file(folder + "/B.BIN") == (done ? translated[1] : b));
        EXPECT_TRUE(session.image_file(folder + "/R.TXT") == b);
    }
}

}  // namespace
}  // namespace xlat::test
