// Faults injected into real runs over files in a temporary folder, and into
// report lines written to a pipe: the table every host plays through the
// injector at the host interface, what only Windows does through the
// layer's table of calls. Built with xlat.exe (GoogleTest does not build
// with this toolchain's threads) and run under Wine by windows_test.cpp:
// prints each failed check, and ends with status 1 if any. Its one argument
// is the path of the table every host plays, tests/faults.txt.
#include "driver/win32/calls.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "driver/platform.h"
#include "driver/run.h"
#include "inject/injector.h"
#include "support/fault_table.h"
#include "win32/checks.h"

namespace fs = std::filesystem;
using xlat::platform::calls;
using xlat::platform::system_calls;
using xlat::test::check;
using xlat::test::read_all;
using xlat::test::verdict;
using xlat::test::write_all;

// The next allocation fails once armed: the way out of memory shows itself
// to the layer.
bool fail_next_allocation = false;

void* operator new(std::size_t size)
{
    if (fail_next_allocation) {
        fail_next_allocation = false;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}
// Not inlined: GCC would take the free of a block from this operator new
// for a mismatch.
__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

std::string content_of(std::size_t size, unsigned seed)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return text;
}

struct outcome {
    int status;
    std::string out;
};

// A run of xlat in this process, its standard output sent to a file.
outcome run_xlat(const fs::path& spec, const fs::path& output)
{
    const HANDLE out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    std::string spec_text = spec.string();
    std::string key = "Secret7";
    std::string program = "xlat";
    char* argv[] = {program.data(), spec_text.data(), key.data(), nullptr};
    const int status = xlat::run(3, argv);
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    system_calls.close_handle(out);
    return {status, read_all(output)};
}

// Handles of matches (opened for writing) that were opened and not closed.
std::set<HANDLE> open_matches;

HANDLE WINAPI tracked_create(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                             DWORD disposition, DWORD flags, HANDLE model)
{
    const HANDLE file = system_calls.create_file(path, access, share, security, disposition, flags, model);
    if (file != INVALID_HANDLE_VALUE && (access & GENERIC_WRITE) != 0)
        open_matches.insert(file);
    return file;
}

BOOL WINAPI tracked_close(HANDLE file)
{
    open_matches.erase(file);
    return system_calls.close_handle(file);
}

BOOL WINAPI short_read(HANDLE file, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED at)
{
    return system_calls.read_file(file, buffer, count < 1000 ? count : 1000, got, at);
}

BOOL WINAPI short_write(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD put, LPOVERLAPPED at)
{
    const bool match = at != nullptr;  // standard output is written without an offset
    return system_calls.write_file(file, buffer, match && count > 777 ? 777 : count, put, at);
}

BOOL WINAPI size_unknown(HANDLE, PLARGE_INTEGER)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

BOOL WINAPI identity_unknown(HANDLE, LPBY_HANDLE_FILE_INFORMATION)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

bool is_listing(FILE_INFO_BY_HANDLE_CLASS kind)
{
    return kind == FileIdBothDirectoryInfo || kind == FileIdBothDirectoryRestartInfo;
}

BOOL WINAPI listing_fails(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID buffer, DWORD size)
{
    if (is_listing(kind)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return system_calls.get_file_information(file, kind, buffer, size);
}

// The listing succeeds, and the first allocation after it fails.
BOOL WINAPI listing_runs_out_of_memory(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID buffer, DWORD size)
{
    const BOOL done = system_calls.get_file_information(file, kind, buffer, size);
    if (done && is_listing(kind))
        fail_next_allocation = true;
    return done;
}

// The control handler as the layer hands it to the system, and Ctrl-C
// delivered to it as Windows does: on a thread of its own.
PHANDLER_ROUTINE control_handler = nullptr;

BOOL WINAPI capture_handler(PHANDLER_ROUTINE handler, BOOL)
{
    control_handler = handler;
    return TRUE;
}

DWORD WINAPI press_ctrl_c(LPVOID)
{
    control_handler(CTRL_C_EVENT);
    return 0;
}

HANDLE start_ctrl_c() { return CreateThread(nullptr, 0, press_ctrl_c, nullptr, 0, nullptr); }

void join(HANDLE thread)
{
    WaitForSingleObject(thread, INFINITE);
    system_calls.close_handle(thread);
}

BOOL WINAPI cancel_outside_output(HANDLE)
{
    check(false, "I/O cancelled while no output was written");
    return FALSE;
}

// Ctrl-C while the first block of a file goes back.
BOOL WINAPI ctrl_c_mid_file(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD put, LPOVERLAPPED at)
{
    static bool pressed = false;
    if (at != nullptr && !pressed) {
        pressed = true;
        join(start_ctrl_c());
    }
    return system_calls.write_file(file, buffer, count, put, at);
}

struct fault_case {
    const char* name;
    std::function<void()> inject;
    int status;
    const char* out;       // nullptr: one line, whatever it says
    bool first_translated;  // else every file is left as it was
};

// Standard output a pipe whose reader fills it or stalls, as the calls on
// it show.
HANDLE cancelled = nullptr;
DWORD cancelled_thread = 0;
HANDLE ctrl_c_thread = nullptr;

BOOL WINAPI record_cancel(HANDLE thread)
{
    cancelled_thread = GetThreadId(thread);
    SetEvent(cancelled);
    return TRUE;
}

BOOL WINAPI full_then_drained(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD put, LPOVERLAPPED at)
{
    static int refusals = 0;
    if (++refusals <= 3) {
        *put = 0;
        return TRUE;
    }
    return system_calls.write_file(file, buffer, count, put, at);
}

// Gives up in the end, so that a layer that never does shows as slow, not
// as a hung test.
BOOL WINAPI full_for_good(HANDLE, LPCVOID, DWORD, LPDWORD put, LPOVERLAPPED)
{
    static int refusals = 0;
    *put = 0;
    return ++refusals < 1000;
}

// Blocks until cancelled, with Ctrl-C pressed meanwhile unless it was
// already; after 5 s it takes the bytes after all.
BOOL WINAPI stalled_reader(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD put, LPOVERLAPPED at)
{
    if (!xlat::platform::interrupt_requested())
        ctrl_c_thread = start_ctrl_c();
    if (WaitForSingleObject(cancelled, 5000) == WAIT_OBJECT_0) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    return system_calls.write_file(file, buffer, count, put, at);
}

struct output_case {
    const char* name;
    decltype(xlat::platform::win32_calls::write_file) write_file;
    bool interrupted_first;
    bool written;    // the line arrives whole, and write_output says so
    bool cancelled;  // the write of the main thread is cancelled
};

std::string drain(HANDLE reader)
{
    std::string text;
    char chunk[256];
    DWORD got = 0;
    while (system_calls.read_file(reader, chunk, sizeof chunk, &got, nullptr) && got > 0)
        text.append(chunk, got);
    return text;
}

void check_output_cases()
{
    const std::vector<output_case> cases = {
        {"a full non-blocking pipe that drains", full_then_drained, false, true, false},
        {"a full non-blocking pipe after Ctrl-C", full_for_good, true, false, false},
        {"a stalled reader, then Ctrl-C", stalled_reader, false, false, true},
        {"a stalled reader after Ctrl-C", stalled_reader, true, false, true},
        {"a reader that keeps up after Ctrl-C", system_calls.write_file, true, true, false},
    };
    const std::string line = "Translation completed (a).";
    cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (const auto& c : cases) {
        HANDLE reader = nullptr, writer = nullptr;
        CreatePipe(&reader, &writer, nullptr, 0);
        const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_OUTPUT_HANDLE, writer);
        calls = system_calls;
        calls.set_console_ctrl_handler = capture_handler;
        calls.cancel_synchronous_io = record_cancel;
        xlat::platform::hold_interrupts();
        if (c.interrupted_first)
            join(start_ctrl_c());
        calls.write_file = c.write_file;
        ResetEvent(cancelled);
        cancelled_thread = 0;
        ctrl_c_thread = nullptr;
        const ULONGLONG start = GetTickCount64();
        const bool written = xlat::platform::write_output((line + "\r\n").c_str(), line.size() + 2);
        const ULONGLONG took = GetTickCount64() - start;
        if (ctrl_c_thread != nullptr)
            join(ctrl_c_thread);
        calls = system_calls;
        SetStdHandle(STD_OUTPUT_HANDLE, saved);
        system_calls.close_handle(writer);
        const std::string name = c.name;
        check(written == c.written, name + ": the result");
        check(took < 1000, name + ": at once", std::to_string(took) + " ms");
        check(drain(reader) == (c.written ? line + "\r\n" : ""), name + ": the output");
        check(cancelled_thread == (c.cancelled ? GetCurrentThreadId() : 0), name + ": what is cancelled");
        system_calls.close_handle(reader);
    }
    system_calls.close_handle(cancelled);
}


// A SPEC of the longest path, and a prefix that leaves room for the longest
// name, are taken (and then find nothing: the path is too long for any
// folder here); a byte more of either is refused. No command line can carry
// them (it holds 32767 units in all), so they are run in this process.
void check_limits(const fs::path& root)
{
    using xlat::platform::name_capacity;
    using xlat::platform::path_capacity;
    const std::string longest_prefix = std::string(path_capacity - name_capacity - 1, 'd') + "\\";
    const std::string longest_name(path_capacity - 1 - 2, 'n');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {longest_prefix + "*", "File not found.\r\n"},
        {"d" + longest_prefix + "*", "Invalid directive.\r\n"},
        {"x\\" + longest_name, "File not found.\r\n"},
        {"x\\" + longest_name + "n", "Invalid directive.\r\n"},
    };
    calls = system_calls;
    for (const auto& [spec, message] : cases) {
        const outcome result = run_xlat(spec, root / "out");
        const std::string name = "a SPEC of " + std::to_string(spec.size()) + " bytes, its prefix "
                                 + std::to_string(spec.rfind('\\') + 1);
        check(result.status == 1 && result.out == message, name, result.out);
    }
}

// The table every host plays (tests/faults.txt), through the injector over
// the Windows layer.
using xlat::test::table_case;

// A set of the table's files, as written and as a run without faults
// leaves them.
struct table_set {
    std::string sizes;  // NAME=SIZE ..., what tells one set from the next
    std::vector<std::string> originals, translated;
};

std::string sizes_of(const table_case& c)
{
    std::string sizes;
    for (const auto& file : c.files)
        sizes += file.name + "=" + std::to_string(file.size) + " ";
    return sizes;
}

table_set clean_run(const fs::path& root, const table_case& c)
{
    table_set set{sizes_of(c), {}, {}};
    const fs::path clean = root / ("clean-" + std::to_string(c.line));
    fs::create_directories(clean);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        set.originals.push_back(content_of(static_cast<std::size_t>(c.files[i].size), static_cast<unsigned>(i + 1)));
        write_all(clean / c.files[i].name, set.originals.back());
    }
    calls = system_calls;
    const outcome done = run_xlat(clean / "*", root / "out");
    check(done.status == 0, "a run without faults over " + set.sizes, done.out);
    for (const auto& file : c.files)
        set.translated.push_back(read_all(clean / file.name));
    return set;
}

void play_case(const fs::path& root, const table_case& c, const table_set& set)
{
    const fs::path folder = root / ("table-" + std::to_string(c.line));
    fs::create_directories(folder);
    for (std::size_t i = 0; i < c.files.size(); ++i)
        write_all(folder / c.files[i].name, set.originals[i]);
    calls = system_calls;
    calls.create_file = tracked_create;
    calls.close_handle = tracked_close;
    open_matches.clear();
    xlat::inject::arm(c.injected());
    const outcome result = run_xlat(folder / "*", root / "out");
    xlat::inject::disarm();
    calls = system_calls;
    const std::string name = "faults.txt:" + std::to_string(c.line) + " " + c.xlatfi();
    std::string out;
    for (const std::string& line : c.reports())
        out += line + "\r\n";
    if (!c.message.empty())
        out += c.message + "\r\n";
    check(result.status == c.status, name + ": status", std::to_string(result.status));
    check(result.out == out, name + ": output", result.out);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const bool want = c.translates(c.files[i].name);
        check(read_all(folder / c.files[i].name) == (want ? set.translated[i] : set.originals[i]),
              name + ": " + c.files[i].name + (want ? " translated" : " untouched"));
    }
    check(open_matches.empty(), name + ": every file opened is closed");
}

void play_table(const fs::path& root, const char* table_path)
{
    std::vector<table_case> cases;
    try {
        cases = xlat::test::load_fault_table(table_path, xlat::platform::chunk_blocks * 16384);
    } catch (const std::exception& error) {
        check(false, "the fault table", error.what());
        return;
    }
    check(cases.size() >= 20, "the fault table", std::to_string(cases.size()) + " cases");
    table_set set;
    for (const table_case& c : cases) {
        if (sizes_of(c) != set.sizes)
            set = clean_run(root, c);
        play_case(root, c, set);
    }
}

// The files of the cases of the Windows layer's own calls: a spans three
// blocks, the last one short; b is small.
struct call_files {
    std::string a = content_of(40000, 1);
    std::string b = content_of(300, 2);
    std::string translated;  // a, as a run without faults leaves it
};

call_files clean_call_files(const fs::path& root)
{
    call_files files;
    fs::create_directories(root / "clean");
    write_all(root / "clean" / "a_file_with_a_long_name", files.a);
    calls = system_calls;
    const outcome clean = run_xlat(root / "clean" / "a_*", root / "clean.out");
    check(clean.status == 0, "a run without faults", clean.out);
    files.translated = read_all(root / "clean" / "a_file_with_a_long_name");
    check(files.translated.size() == files.a.size() && files.translated != files.a, "a run without faults translates");
    return files;
}

std::vector<fault_case> call_cases()
{
    return {
        {"short reads and writes", [] { calls.read_file = short_read; calls.write_file = short_write; }, 0,
         nullptr, true},
        // Nothing is read or written where nothing is known of the file.
        {"a size that cannot be had", [] { calls.get_file_size = size_unknown; }, 1, "Unable to read file.\r\n",
         false},
        // The folder listed is looked at the same way.
        {"an identity that cannot be had", [] { calls.get_file_identity = identity_unknown; }, 1,
         "File not found.\r\n", false},
        {"a failed listing", [] { calls.get_file_information = listing_fails; }, 1, nullptr, false},
        {"out of memory while listing", [] { calls.get_file_information = listing_runs_out_of_memory; }, 1,
         nullptr, false},
        {"Ctrl-C while a file is written",
         [] {
             calls.set_console_ctrl_handler = capture_handler;
             calls.cancel_synchronous_io = cancel_outside_output;
             calls.write_file = ctrl_c_mid_file;
         },
         1, "Translation completed (a_file_with_a_long_name).\r\nTranslation interrupted.\r\n", true},
    };
}

void check_output_of(const fault_case& c, const outcome& result)
{
    const std::string name = c.name;
    if (c.out != nullptr)
        check(result.out == c.out, name + ": output", result.out);
    else if (c.status == 0)
        check(result.out == "Translation completed (a_file_with_a_long_name).\r\n"
                                "Translation completed (b_file_with_a_long_name).\r\n",
              name + ": output", result.out);
    else
        check(result.out.size() > 2 && result.out.find("\r\n") == result.out.size() - 2, name + ": one line",
              result.out);
}

void play_call_case(const fs::path& root, const fault_case& c, const call_files& files)
{
    const fs::path folder = root / c.name;
    fs::create_directories(folder);
    write_all(folder / "a_file_with_a_long_name", files.a);
    write_all(folder / "b_file_with_a_long_name", files.b);
    calls = system_calls;
    calls.create_file = tracked_create;
    calls.close_handle = tracked_close;
    open_matches.clear();
    c.inject();
    const outcome result = run_xlat(folder / "*", root / "out");
    calls = system_calls;
    fail_next_allocation = false;
    const std::string name = c.name;
    check(result.status == c.status, name + ": status", std::to_string(result.status));
    check_output_of(c, result);
    check(read_all(folder / "a_file_with_a_long_name") == (c.first_translated ? files.translated : files.a),
          name + ": the first file");
    if (c.status != 0)
        check(read_all(folder / "b_file_with_a_long_name") == files.b, name + ": the second file untouched");
    check(open_matches.empty(), name + ": every file opened is closed");
}

}  // namespace

int main(int argc, char** argv)
{
    const fs::path root = fs::temp_directory_path() / ("xlat-fault-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root);
    fs::create_directories(root);
    // The runs' diagnostics go to a file of their own: standard output holds
    // the checks alone.
    const HANDLE diagnostics = CreateFileW((root / "diagnostics").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                           CREATE_ALWAYS, 0, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, diagnostics);
    const call_files files = clean_call_files(root);
    for (const fault_case& c : call_cases())
        play_call_case(root, c, files);
    check_output_cases();
    check_limits(root);
    if (argc > 1)
        play_table(root, argv[1]);
    else
        check(false, "the fault table's path, the one argument");

    // A search elsewhere lets go of the last folder searched.
    xlat::platform::search_record record;
    xlat::platform::find_first("Z:\\nonexistent-xlat-folder\\*", record);
    std::error_code ignored;
    system_calls.close_handle(diagnostics);
    fs::remove_all(root, ignored);
    return verdict();
}
