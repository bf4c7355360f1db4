// The Windows layer's own operations, called in this process under Wine:
// the run lock held by another process and let go, the file lock beside it,
// make_room, still_found, folder_holds, describe_failure and
// write_diagnostic, with the system's answers replaced through the table of
// calls where Wine cannot give them (a block-cloning volume, a sparse file,
// a message in another language).
// Built with xlat.exe and run by windows_test.cpp: prints each failed check,
// and ends with status 1 if any. Run as "hold FOLDER READY RELEASE DONE", it
// is the other process: it holds FOLDER's lock until told to let go.
#include "driver/win32/calls.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "driver/platform.h"
#include "win32/checks.h"

#if !defined(FILE_SUPPORTS_BLOCK_REFCOUNTING)
// Defined only where the toolchain's headers lack this volume flag, so that theirs is kept when
// they have it.
#define FILE_SUPPORTS_BLOCK_REFCOUNTING 0x08000000
#endif

namespace fs = std::filesystem;
namespace platform = xlat::platform;
using platform::calls;
using platform::search_result;
using platform::system_calls;
using xlat::test::check;
using xlat::test::read_all;
using xlat::test::verdict;
using xlat::test::write_all;

namespace {

// Words longer than 127 bytes come back cut, since describe_failure keeps to the size it is given,
// the closing zero included.
std::string described()
{
    char words[128];
    platform::describe_failure(words, sizeof words);
    return words;
}

// The record is dropped, so this suits checks that need the answer alone. A search that finds
// something still holds its folder afterwards, until end_search or the next search lets go.
search_result search(const fs::path& spec)
{
    platform::search_record found;
    return platform::find_first(spec.string().c_str(), found);
}

// The other process: holds the folder until RELEASE, lets go, says DONE,
// and stays until it is ended.
int hold(const char* spec, const wchar_t* ready, const wchar_t* release, const wchar_t* done)
{
    platform::search_record found;
    const search_result result = platform::find_first(spec, found);
    // Set before the result is looked at, so that a failed search does not leave the parent
    // waiting its full 20 s. The failure then shows in the parent's next check, which finds the
    // folder free instead of held.
    SetEvent(OpenEventW(EVENT_MODIFY_STATE, FALSE, ready));
    if (result != search_result::found)
        return 1;
    WaitForSingleObject(OpenEventW(SYNCHRONIZE, FALSE, release), INFINITE);
    platform::end_search();
    SetEvent(OpenEventW(EVENT_MODIFY_STATE, FALSE, done));
    // The process must outlive end_search: were it to exit here, the system would free the lock
    // anyway, and the parent could not tell which of the two let go.
    Sleep(INFINITE);
    return 0;
}

// The process part starts zeroed, so its handles are null when CreateProcessW fails. The events
// have no value until start_holder creates them, and end_holder closes all five handles.
struct holder {
    PROCESS_INFORMATION process{};
    HANDLE ready, release, done;
};

// Runs this same program again as "hold", and returns once the child has signalled ready or 20 s
// have passed. No handles are inherited, so the child opens the three events by the names on its
// command line.
holder start_holder(const fs::path& spec, int round)
{
    holder h;
    // The process id keeps test programs running side by side apart, and the round keeps one
    // holder's events from the next's: process 1234 in round 2 uses xlat-layer-test-1234-2-ready
    // and its two fellows.
    const std::wstring base = L"xlat-layer-test-" + std::to_wstring(GetCurrentProcessId()) + L"-"
                            + std::to_wstring(round) + L"-";
    // All three are manual-reset and start unset: once set they stay so, and a wait that begins
    // after the signal still passes.
    h.ready = CreateEventW(nullptr, TRUE, FALSE, (base + L"ready").c_str());
    h.release = CreateEventW(nullptr, TRUE, FALSE, (base + L"release").c_str());
    h.done = CreateEventW(nullptr, TRUE, FALSE, (base + L"done").c_str());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The program's path and the SPEC are quoted because either may hold spaces; the event names
    // hold none. CreateProcessW may write into its command line, which is why it is handed a
    // string of its own and not a constant.
    std::wstring line = L"\"" + std::wstring(self) + L"\" hold \"" + spec.wstring() + L"\" " + base + L"ready " + base
                      + L"release " + base + L"done";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &h.process))
        check(false, "the holding process starts");
    else
        check(WaitForSingleObject(h.ready, 20000) == WAIT_OBJECT_0, "the holding process holds");
    return h;
}

// Waits until the process is gone before closing the handles, as TerminateProcess returns before
// the end is complete. It also serves a holder that was ended earlier: the wait then returns at
// once.
void end_holder(holder& h)
{
    TerminateProcess(h.process.hProcess, 0);
    WaitForSingleObject(h.process.hProcess, 20000);
    for (const HANDLE handle : {h.process.hProcess, h.process.hThread, h.ready, h.release, h.done})
        CloseHandle(handle);
}

// Another process holds the folder: refused by any spelling, this process's
// own searches elsewhere untouched; taken once it lets go by end_search, or
// once it is ended holding it.
void check_run_lock(const fs::path& root)
{
    const fs::path folder = root / "held";
    fs::create_directories(folder);
    fs::create_directories(root / "other");
    write_all(folder / "a.txt", "a");
    write_all(root / "other" / "a.txt", "a");
    calls = system_calls;

    holder first = start_holder(folder / "*", 1);
    check(search(folder / "a.txt") == search_result::held, "a held folder is refused");
    check(described() == "another xlat run is translating this folder", "a held folder's words", described());
    // held\..\HELD is the same folder, since Windows ignores case here, so the lock has to follow
    // the folder itself and not the text of its path.
    check(search(root / "held" / ".." / "HELD" / "*.TXT") == search_result::held,
          "a held folder is refused by another spelling");
    check(search(root / "other" / "*") == search_result::found, "another folder is not held");
    platform::end_search();
    SetEvent(first.release);
    check(WaitForSingleObject(first.done, 20000) == WAIT_OBJECT_0, "the holding process lets go");
    check(search(folder / "*") == search_result::found, "a folder let go of by end_search is taken");
    // A second search in this process lets go of the first.
    check(search(folder / "*") == search_result::found, "a search again in this process");
    platform::end_search();
    end_holder(first);

    holder second = start_holder(folder / "*", 2);
    check(search(folder / "*") == search_result::held, "held again");
    // Here the holder never reaches end_search. The wait matters: the system lets go of a
    // process's handles only as it ends, so a search made right after TerminateProcess could still
    // find the folder held.
    TerminateProcess(second.process.hProcess, 9);
    WaitForSingleObject(second.process.hProcess, 20000);
    check(search(folder / "*") == search_result::found, "a folder whose holder was ended is taken");
    platform::end_search();
    end_holder(second);
}

// What the replaced calls answer.
DWORD volume_flags = 0;
// The space some_free_space reports; each case of check_make_room sets it twice, to just enough
// and to a byte less.
ULONGLONG free_bytes = 0;
// Turns the changes of sparse_or_not on and off; while false, that function passes the system's
// answers through.
bool sparse = false;

// Only the flags are filled in; the volume's name, serial number and file system name stay as the
// caller left them.
BOOL WINAPI some_volume(HANDLE, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD flags, LPWSTR, DWORD)
{
    *flags = volume_flags;
    return TRUE;
}

// Only the first figure, the bytes available to the caller, is filled in; the two totals are left
// alone.
BOOL WINAPI some_free_space(LPCWSTR, PULARGE_INTEGER available, PULARGE_INTEGER, PULARGE_INTEGER)
{
    available->QuadPart = free_bytes;
    return TRUE;
}

// A sparse file with nothing allocated.
BOOL WINAPI sparse_or_not(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID buffer, DWORD size)
{
    // The real answer comes first and only single fields are changed after it, so the file's size
    // and times stay true.
    const BOOL done = system_calls.get_file_information(file, kind, buffer, size);
    if (done && sparse && kind == FileBasicInfo)
        static_cast<FILE_BASIC_INFO*>(buffer)->FileAttributes |= FILE_ATTRIBUTE_SPARSE_FILE;
    // With nothing allocated, the whole size still has to be found on the disk: for the 1 MiB
    // file, all 1048576 bytes.
    if (done && sparse && kind == FileStandardInfo)
        static_cast<FILE_STANDARD_INFO*>(buffer)->AllocationSize.QuadPart = 0;
    return done;
}

void check_make_room(const fs::path& root)
{
    const fs::path folder = root / "room";
    fs::create_directories(folder);
    constexpr std::int64_t size = 1 << 20;
    write_all(folder / "f", std::string(size, 'x'));
    calls = system_calls;
    platform::search_record found;
    check(platform::find_first((folder / "f").string().c_str(), found) == search_result::found, "make_room's file");
    platform::file_facts facts;
    const platform::handle file = platform::open_for_update(found, facts);
    check(file != platform::invalid_handle && facts.size == size, "make_room's file opens");
    check(platform::make_room(file, facts), "an ordinary volume needs no room");

    // Replaced only after the open, so that facts holds the real file's answers, and what the
    // cases vary reaches make_room through these calls alone.
    calls.get_volume_information = some_volume;
    calls.get_disk_free_space = some_free_space;
    calls.get_file_information = sparse_or_not;
    // 8 MiB. It must equal the margin make_room adds: the cases test the limit to the byte, so a
    // change on either side alone fails them.
    constexpr std::int64_t margin = std::int64_t{8} << 20;
    struct room_case {
        const char* name;
        DWORD flags;
        bool sparse;
        std::int64_t needed;
    };
    // With size 1048576, size / 64 is 16384 and the margin 8388608. Cloning needs 9453568 bytes,
    // the sparse file 9437184, and both together 10502144, as the file's size then counts twice.
    const room_case cases[] = {
        {"a block-cloning volume", FILE_SUPPORTS_BLOCK_REFCOUNTING, false, size + size / 64 + margin},
        {"a sparse file", 0, true, size + margin},
        {"a sparse file on a block-cloning volume", FILE_SUPPORTS_BLOCK_REFCOUNTING, true,
         2 * size + size / 64 + margin},
    };
    for (const auto& c : cases) {
        volume_flags = c.flags;
        sparse = c.sparse;
        free_bytes = static_cast<ULONGLONG>(c.needed);
        check(platform::make_room(file, facts), std::string(c.name) + " with room enough");
        // With the check above this pins the limit from both sides: the exact need passes and one
        // byte less is refused.
        free_bytes = static_cast<ULONGLONG>(c.needed - 1);
        check(!platform::make_room(file, facts), std::string(c.name) + " a byte short");
        check(!described().empty() && described().back() != '.', std::string(c.name) + ": its words", described());
    }
    sparse = false;
    calls = system_calls;
    check(platform::close(file), "make_room's file closes");
    check(read_all(folder / "f") == std::string(size, 'x'), "make_room writes nothing");
    platform::end_search();
}

// The name's look-up leads to another file of the folder: one renamed over
// the name since the open.
std::wstring swapped_to;

HANDLE WINAPI renamed_over(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                           DWORD flags, HANDLE model)
{
    // The look-up of the name is told from other opens by its access, exactly
    // FILE_READ_ATTRIBUTES. Only that one is sent to swapped_to, so no file is really renamed; if
    // the layer looked names up with other access, the swap would not take place.
    const std::wstring wanted = access == FILE_READ_ATTRIBUTES ? swapped_to : std::wstring(path);
    return system_calls.create_file(wanted.c_str(), access, share, security, disposition, flags, model);
}

void check_still_found(const fs::path& root)
{
    const fs::path folder = root / "still";
    fs::create_directories(folder);
    write_all(folder / "f", "the file");
    write_all(folder / "g", "another");
    calls = system_calls;
    platform::search_record found;
    check(platform::find_first((folder / "f").string().c_str(), found) == search_result::found, "still_found's file");
    platform::file_facts facts;
    const platform::handle file = platform::open_for_update(found, facts);
    // The same open file is asked about three times: with the real calls, with the name leading to
    // g, and with it leading nowhere.
    check(platform::still_found(file, found), "an untouched name still leads to the file");
    calls.create_file = renamed_over;
    swapped_to = (folder / "g").wstring();
    check(!platform::still_found(file, found), "a name renamed over leads elsewhere");
    check(described() == "another program renamed another file over it", "the words for it", described());
    // No file of this name was written, so the look-up itself fails, where before it succeeded and
    // reached the wrong file. The words are then not fixed, and only their presence is checked.
    swapped_to = (folder / "gone").wstring();
    check(!platform::still_found(file, found), "a name that leads nowhere");
    check(!described().empty(), "the words for a name gone");
    calls = system_calls;
    platform::close(file);
    platform::end_search();
}

// The file lock stays beside the run lock, for programs that hold a file
// themselves: a file that another handle keeps from writers fails to open.
void check_file_lock(const fs::path& root)
{
    const fs::path folder = root / "locked";
    fs::create_directories(folder);
    write_all(folder / "f", "held");
    calls = system_calls;
    struct other_handle {
        const char* name;
        DWORD access;
        DWORD share;
    };
    // The two are refused for opposite reasons. The writer shares everything, but the layer's own
    // open does not let others write; the reader does not share writing, which the layer asks for.
    const other_handle cases[] = {
        {"a writer", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
        {"a reader that lets nobody write", GENERIC_READ, FILE_SHARE_READ},
    };
    for (const auto& c : cases) {
        const HANDLE other = CreateFileW((folder / "f").c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
        platform::search_record found;
        check(platform::find_first((folder / "f").string().c_str(), found) == search_result::found,
              std::string(c.name) + ": the search");
        platform::file_facts facts;
        const platform::handle file = platform::open_for_update(found, facts);
        check(file == platform::invalid_handle, std::string(c.name) + " keeps the file from the run");
        check(!described().empty(), std::string(c.name) + ": the words", described());
        // Reached only when the check above has failed; closing the file keeps that failure from
        // spreading to the next case.
        if (file != platform::invalid_handle)
            platform::close(file);
        platform::end_search();
        // Closed before the next round, or the writer of the first case would still be there to
        // refuse the open in the second.
        CloseHandle(other);
    }
    check(read_all(folder / "f") == "held", "a held file is left as it was");
}

void check_folder_holds(const fs::path& root)
{
    const fs::path folder = root / "holds";
    fs::create_directories(folder / "sub");
    write_all(folder / "todo.md", "x");
    write_all(root / "outside.md", "x");
    calls = system_calls;
    // folder_holds takes no folder: it answers for the one last searched, so a search has to come
    // first.
    check(search(folder / "*.md") == search_result::found, "folder_holds's search");
    const std::pair<const char*, bool> cases[] = {
        {"todo.md", true},         {"TODO.MD", true},           {"sub", true}, {"missing", false},
        {"..\\outside.md", false}, {"sub\\..\\todo.md", false}, {"", false},
    };
    for (const auto& [name, holds] : cases)
        check(platform::folder_holds(name) == holds, std::string("folder_holds(") + name + ")");
    platform::end_search();
    check(!platform::folder_holds("todo.md"), "folder_holds after the search ended");
}

// What some_message answers; null stands for a code the system has no words for, which
// FormatMessageW reports by returning 0.
const wchar_t* message_text = nullptr;

DWORD WINAPI some_message(DWORD, LPCVOID, DWORD, DWORD, LPWSTR buffer, DWORD size, va_list*)
{
    if (message_text == nullptr)
        return 0;
    // The size counts wide characters, not bytes, and the length returned leaves out the closing
    // zero, as FormatMessageW's does.
    const std::size_t length = std::wcslen(message_text);
    std::wmemcpy(buffer, message_text, std::min<std::size_t>(length + 1, size));
    return static_cast<DWORD>(length);
}

// The system's words for a failure of the layer: without the closing period
// and line end, as UTF-8, cut only where a character begins.
void check_describe_failure(const fs::path& root)
{
    calls = system_calls;
    platform::search_record found;
    check(platform::find_first((root / "no such folder" / "*").string().c_str(), found) == search_result::failed,
          "a missing folder fails the search");
    const std::string words = described();
    check(!words.empty() && words.back() != '.' && words.find_first_of("\r\n") == std::string::npos,
          "the system's words for a missing folder", words);
    // Replaced after the search has failed, so the failure described is still the missing folder's
    // and only its words change.
    calls.format_message = some_message;
    message_text = L"Acc\u00e8s refus\u00e9.\r\n";
    check(described() == "Acc\xc3\xa8s refus\xc3\xa9", "words in UTF-8 without the period and line end", described());
    char cut[6];
    // In UTF-8 the è takes two bytes after the three of "Acc". A buffer of 5 has room for 4 bytes
    // and the closing zero, which would split it, so it is dropped whole; a buffer of 6 holds all
    // 5 bytes.
    platform::describe_failure(cut, 5);
    check(std::string(cut) == "Acc", "words cut before a character", cut);
    platform::describe_failure(cut, 6);
    check(std::string(cut) == "Acc\xc3\xa8", "words cut after a character", cut);
    message_text = nullptr;
    // Without words the text falls back on one that begins "Windows error "; rfind from position 0
    // matches only at the start.
    check(described().rfind("Windows error ", 0) == 0, "a code without words", described());
    calls = system_calls;
    platform::end_search();
}

// Standard error: a file gets the bytes as they are; a pipe that nobody
// reads holds no call for long, and once one line is held takes no more.
void check_write_diagnostic(const fs::path& root)
{
    calls = system_calls;
    const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    const fs::path path = root / "err.txt";
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, file);
    const std::string line = "xlat: \xc3\xa9.txt: Access denied; left as it was\r\n";
    check(platform::write_diagnostic(line.data(), line.size()), "a line to a file");
    CloseHandle(file);
    check(read_all(path) == line, "the line's bytes in the file", read_all(path));

    HANDLE reader = nullptr, writer = nullptr;
    CreatePipe(&reader, &writer, nullptr, 4096);
    SetStdHandle(STD_ERROR_HANDLE, writer);
    // 4002 bytes a line against a pipe of about 4096: the first fits, and the second finds some 94
    // bytes free and cannot be finished while nobody reads.
    const std::string long_line = std::string(4000, 'x') + "\r\n";
    const ULONGLONG start = GetTickCount64();
    int written = 0, refused = 0;
    for (int i = 0; i < 100; ++i)
        (platform::write_diagnostic(long_line.data(), long_line.size()) ? written : refused) += 1;
    const ULONGLONG took = GetTickCount64() - start;
    // The bounds leave room for a few lines to get through, as the system may give the pipe more
    // space than was asked for.
    check(refused > 90 && written >= 1, "a full pipe takes no more lines",
          std::to_string(written) + " written, " + std::to_string(refused) + " refused");
    // A wait of a second on each refused line would add up to more than 90 s, so this passes only
    // if the lines after the held one are refused without waiting.
    check(took < 5000, "a full pipe holds the run a second at most", std::to_string(took) + " ms");
    SetStdHandle(STD_ERROR_HANDLE, saved);
    // The reader gone, the held write ends, and the next line is written.
    CloseHandle(reader);
    // Gives the held write time to fail on the broken pipe before its handle is closed.
    Sleep(200);
    CloseHandle(writer);
    SetStdHandle(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE);
    check(!platform::write_diagnostic(line.data(), line.size()), "no standard error");
    SetStdHandle(STD_ERROR_HANDLE, saved);
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes before any folder is made: the child must only hold the lock, not run the checks and
    // start holders of its own.
    if (argc == 6 && std::strcmp(argv[1], "hold") == 0) {
        const auto wide = [](const char* text) { return fs::path(text).wstring(); };
        // The wide strings are temporaries that last until hold returns, so the pointers stay
        // valid throughout.
        return hold(argv[2], wide(argv[3]).c_str(), wide(argv[4]).c_str(), wide(argv[5]).c_str());
    }
    // The process id gives each run its own folder; the removal clears what an earlier process
    // with the same id may have left.
    const fs::path root = fs::temp_directory_path() / ("xlat-layer-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root);
    fs::create_directories(root);
    check_run_lock(root);
    check_make_room(root);
    check_still_found(root);
    check_file_lock(root);
    check_folder_holds(root);
    check_describe_failure(root);
    check_write_diagnostic(root);
    calls = system_calls;
    std::error_code ignored;
    // Takes an error code so that a file that cannot be removed does not throw: the exit status
    // rests on the checks alone.
    fs::remove_all(root, ignored);
    return verdict();
}
