// The Windows host: wide-character file search and access, names crossing
// as UTF-16 and shown as UTF-8, console control events held as signals are
// on POSIX.
#include "driver/win32/calls.h"

#include <winternl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "driver/match_list.h"
#include "driver/path.h"
#include "driver/pattern.h"
#include "driver/platform.h"

// The C runtime must not expand wildcards in the command line: the pattern
// is xlat's to match.
extern "C" {
int _dowildcard = 0;

// The C runtime's own split of the wide command line. Shell32's would load
// user32, and a console program that has loaded it is no longer told of a
// logoff or a shutdown, which would then end it part-way through a file.
struct wide_startup_info {
    int new_mode;
};
int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand_wildcards,
                           wide_startup_info* info);
}

namespace xlat::platform {

const win32_calls system_calls = {::CreateFileW, ::GetFileInformationByHandleEx, ::ReadFile, ::WriteFile,
                                  ::FlushFileBuffers, ::CloseHandle, ::SetConsoleCtrlHandler,
                                  ::CancelSynchronousIo, ::GetFileSizeEx, ::GetFileInformationByHandle,
                                  ::GetFinalPathNameByHandleW, ::GetFileType};
win32_calls calls = system_calls;

namespace {

std::wstring widen(const std::string& text)
{
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    if (size == 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         wide.data(), size) != size)
        return {};
    return wide;
}

// Empty when the name holds no valid UTF-16 (a lone surrogate, say).
std::string narrow(const std::wstring& wide)
{
    if (wide.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (size == 0 || WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                         text.data(), size, nullptr, nullptr) != size)
        return {};
    return text;
}

std::wstring with_separator(std::wstring path)
{
    if (!path.empty() && path.back() != L'\\')
        path += L'\\';
    return path;
}

// The searched folder as one \\?\ path ending in a backslash, so that a
// found name appended to it reaches the file system as it is: no trailing
// dot or space dropped, no device name, no length limit. Empty on failure.
std::wstring folder_path(const std::string& prefix)
{
    std::wstring wide = prefix.empty() ? std::wstring(L".") : widen(prefix);
    if (wide.empty())
        return {};
    // A \\?\ prefix is the system's own form: taken as it is.
    if (wide.rfind(L"\\\\?\\", 0) != 0) {
        const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
        if (size == 0)
            return {};
        std::wstring full(size, L'\0');
        const DWORD got = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
        if (got == 0 || got >= size)
            return {};
        full.resize(got);
        if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0)
            wide = L"\\\\?\\" + full.substr(4);
        else if (full.rfind(L"\\\\", 0) == 0)
            wide = L"\\\\?\\UNC\\" + full.substr(2);
        else
            wide = L"\\\\?\\" + full;
    }
    return with_separator(wide);
}

// The path that the system itself gives an open file or folder, in form:
// VOLUME_NAME_DOS, or VOLUME_NAME_NT for a volume without a drive letter.
std::wstring final_path(HANDLE file, DWORD form)
{
    const DWORD size = calls.get_final_path(file, nullptr, 0, form | FILE_NAME_NORMALIZED);
    if (size == 0)
        return {};
    std::wstring path(size, L'\0');
    const DWORD got = calls.get_final_path(file, path.data(), size, form | FILE_NAME_NORMALIZED);
    if (got == 0 || got >= size)
        return {};
    path.resize(got);
    return path;
}

alignas(8) unsigned char name_buffer[sizeof(FILE_NAME_INFO) + 32768 * sizeof(WCHAR)];

// The path on its volume, without the volume: where the final path cannot
// be had (Wine gives none past 260 characters).
std::wstring path_on_volume(HANDLE file)
{
    if (!calls.get_file_information(file, FileNameInfo, name_buffer, sizeof name_buffer))
        return {};
    const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(name_buffer);
    return std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR));
}

std::wstring without_trailing_dots_and_spaces(std::wstring name)
{
    while (!name.empty() && (name.back() == L'.' || name.back() == L' '))
        name.pop_back();
    return name;
}

// Names compare as the file system compares them: without regard to case.
std::string folded(const std::string& text)
{
    std::wstring wide = widen(text);
    if (wide.empty())
        return text;
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()), wide.data(),
                  static_cast<int>(wide.size()), nullptr, nullptr, 0);
    return narrow(wide);
}

bool is_ordinary(DWORD attributes)
{
    constexpr DWORD excluded = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
                             | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
    return (attributes & excluded) == 0;
}

// A name Windows allows (Wine lists Linux names as they are): no control
// character and none of \ / : * ? " < > |. Appended to the folder, such a
// name would name a file elsewhere or a stream of another file, or fail to
// open.
bool is_windows_name(const std::wstring& name)
{
    const auto forbidden = [](wchar_t c) { return c < 0x20 || std::wcschr(L"\\/:*?\"<>|", c) != nullptr; };
    return name != L"." && name != L".." && std::none_of(name.begin(), name.end(), forbidden);
}

// The name as UTF-8, where it holds no valid UTF-16 (a lone surrogate) with
// U+FFFD in its place: what it is matched as.
std::string shown_name(const std::wstring& wide)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                            nullptr);
    return text;
}

struct identity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;  // 0: unknown
};

identity identity_in(const BY_HANDLE_FILE_INFORMATION& info)
{
    return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// The volume's serial number and the 64-bit file number, as the folder
// listing gives them. FILE_ID_INFO where the older call is refused: Wine
// answers only that for the standard handles it makes from its own.
identity identity_of(HANDLE file)
{
    if (calls.get_file_type(file) != FILE_TYPE_DISK)
        return {};
    BY_HANDLE_FILE_INFORMATION info;
    if (calls.get_file_identity(file, &info))
        return identity_in(info);
    FILE_ID_INFO id;
    if (!calls.get_file_information(file, FileIdInfo, &id, sizeof id))
        return {};
    std::uint64_t number = 0;
    std::memcpy(&number, id.FileId.Identifier, sizeof number);
    return {id.VolumeSerialNumber & 0xFFFFFFFFu, number};
}

// The folder of the current search: its \\?\ path for opening the matches,
// the system's names for it (each ending in a backslash) for checking them,
// and a handle that keeps it from being renamed or removed until the next
// search.
struct searched_folder {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring path;
    std::wstring final;  // empty where the system gives none
    DWORD form = VOLUME_NAME_DOS;
    std::wstring on_volume;
    std::uint64_t volume = 0;
};

searched_folder folder;
match_list matches;
alignas(8) unsigned char listing[64 * 1024];

void forget_folder()
{
    if (folder.handle != INVALID_HANDLE_VALUE)
        calls.close_handle(folder.handle);
    folder = {};
}

bool open_folder(const std::string& prefix)
{
    forget_folder();
    folder.path = folder_path(prefix);
    if (folder.path.empty())
        return false;
    folder.handle = calls.create_file(folder.path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder.handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!calls.get_file_identity(folder.handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return false;
    folder.volume = info.dwVolumeSerialNumber;
    folder.final = final_path(folder.handle, folder.form);
    if (folder.final.empty()) {
        folder.form = VOLUME_NAME_NT;
        folder.final = final_path(folder.handle, folder.form);
    }
    folder.final = with_separator(folder.final);
    folder.on_volume = with_separator(path_on_volume(folder.handle));
    return !folder.final.empty() || !folder.on_volume.empty();
}

// A listed file's link count, looked up by its name: 0 when it has gone
// since the folder was read, -1 when it cannot be had.
long long link_count(const std::string& name)
{
    const std::wstring path = folder.path + widen(name);
    const HANDLE file = calls.create_file(path.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                          nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = calls.get_file_identity(file, &info) != 0;
    calls.close_handle(file);
    return known ? info.nNumberOfLinks : -1;
}

struct listed_match {
    std::string name;
    std::uint64_t file;
};

// False when the folder cannot be listed whole, or when a match cannot be
// opened under the name listed: a name Windows forbids, one without valid
// UTF-16, or one too long to hold. Passed over, it would change the
// keystream of every file after it.
bool list_matches(const std::string& prefix, const char* pattern)
{
    if (!open_folder(prefix))
        return false;
    // Standard output's own file is passed over: it would be translated and
    // then grow by the report, so that no later run restores what follows.
    const identity output = identity_of(GetStdHandle(STD_OUTPUT_HANDLE));
    const std::string wanted = folded(pattern);
    // Every long name is listed and matched here: the system's own matching
    // would also take 8.3 short names, so that *.htm found page.html.
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    bool empty = true;
    std::vector<listed_match> found;
    while (calls.get_file_information(folder.handle, request, listing, sizeof listing)) {
        request = FileIdBothDirectoryInfo;
        empty = false;
        for (std::size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing + at);
            const std::wstring wide(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
            // 0 or all ones: the file system has no 64-bit number for it.
            auto file = static_cast<std::uint64_t>(entry->FileId.QuadPart);
            if (file == ~std::uint64_t{0})
                file = 0;
            // Wine gives no volume for a standard handle it made from its
            // own: the file number alone decides then.
            const bool is_output = file != 0 && output.file == file
                                && (output.volume == folder.volume || output.volume == 0);
            if (is_ordinary(entry->FileAttributes) && !is_output) {
                const std::string name = narrow(wide);
                if (matches_pattern(wanted.c_str(), folded(name.empty() ? shown_name(wide) : name).c_str())) {
                    if (name.empty() || name.size() >= name_capacity || !is_windows_name(wide))
                        return false;
                    found.push_back({name, file});
                }
            }
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    const DWORD end = GetLastError();
    // An empty root folder (no "." or "..") has no first entry at all.
    if (end != ERROR_NO_MORE_FILES && !(empty && end == ERROR_FILE_NOT_FOUND))
        return false;
    // The listing gives no link count. Names under one number are one file
    // only when the file has more than one link: Wine gives the Linux inode
    // number, which some FUSE file systems give every file.
    std::vector<std::uint64_t> numbers;
    for (const auto& match : found)
        if (match.file != 0)
            numbers.push_back(match.file);
    std::sort(numbers.begin(), numbers.end());
    for (const auto& match : found) {
        const auto same = std::equal_range(numbers.begin(), numbers.end(), match.file);
        long long links = 0;  // unknown, and needed only where numbers repeat
        if (match.file != 0 && same.second - same.first > 1) {
            links = link_count(match.name);
            if (links < 0)
                return false;
            if (links == 0)
                continue;
        }
        matches.add(match.name, match.file == 0 ? 0 : folder.volume, match.file, 0,
                    static_cast<std::uint64_t>(links));
    }
    return true;
}

// path names the file found in the folder named folder_path.
bool names_found_file(const std::wstring& path, const std::wstring& folder_path, const std::wstring& name,
                      const search_record& found)
{
    if (folder_path.empty() || path.size() <= folder_path.size()
        || path.compare(0, folder_path.size(), folder_path) != 0)
        return false;
    const std::wstring last = path.substr(folder_path.size());
    if (last == name)
        return true;
    // Wine cannot name a file whose name ends in a dot or a space, and
    // drops them from the path it gives; the identity still shows that this
    // is the file found.
    return found.identity[1] != 0 && last == without_trailing_dots_and_spaces(name);
}

// The handle is the file that the search found, in the searched folder,
// under the found name, and not through a link.
bool is_found_file(HANDLE file, const std::wstring& name, const search_record& found)
{
    constexpr DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE
                            | FILE_ATTRIBUTE_READONLY;
    BY_HANDLE_FILE_INFORMATION info;
    if (calls.get_file_type(file) != FILE_TYPE_DISK || !calls.get_file_identity(file, &info)
        || (info.dwFileAttributes & refused) != 0)
        return false;
    const identity opened = identity_in(info);
    if (found.identity[1] != 0 && (opened.volume != found.identity[0] || opened.file != found.identity[1]))
        return false;
    const std::wstring path = folder.final.empty() ? std::wstring() : final_path(file, folder.form);
    if (!path.empty())
        return names_found_file(path, folder.final, name, found);
    // Wine gives no final path for some names (CON, past 260 characters).
    return names_found_file(path_on_volume(file), folder.on_volume, name, found);
}

volatile LONG interrupt_flag = 0;

// A write to standard output that a stalled reader could hold forever is
// marked under this lock. Once an interrupt is held, a watch on a thread of
// its own cancels such a write after a grace period (a reader that keeps up
// takes a line at once), and never other I/O of the main thread, such as a
// file being translated.
SRWLOCK output_lock = SRWLOCK_INIT;
bool output_writing = false;
ULONGLONG output_began = 0;
// A real handle: GetCurrentThread() would name the watch's own thread.
HANDLE main_thread = nullptr;
constexpr ULONGLONG output_grace_ms = 100;
volatile LONG watch_started = 0;

// Polled: a write that has not reached the system yet has nothing to
// cancel, and would go on to block.
DWORD WINAPI watch_output(LPVOID)
{
    for (;;) {
        if (interrupt_requested()) {
            AcquireSRWLockExclusive(&output_lock);
            if (output_writing && GetTickCount64() - output_began >= output_grace_ms)
                calls.cancel_synchronous_io(main_thread);
            ReleaseSRWLockExclusive(&output_lock);
        }
        Sleep(1);
    }
}

void start_watch()
{
    if (InterlockedCompareExchange(&watch_started, 1, 0) != 0)
        return;
    const HANDLE watch = CreateThread(nullptr, 0, watch_output, nullptr, 0, nullptr);
    if (watch != nullptr)
        CloseHandle(watch);
}

BOOL WINAPI on_control(DWORD event)
{
    InterlockedExchange(&interrupt_flag, 1);
    start_watch();
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Closing the console, logoff and shutdown end the process once this
    // handler returns: keep it from returning, so that the run goes on to
    // the end of the current file (as long as the system waits) and exits.
    Sleep(INFINITE);
    return TRUE;
}

HANDLE as_handle(handle file) { return reinterpret_cast<HANDLE>(file); }

// At most 1 GiB a call: a DWORD holds the count.
DWORD call_size(std::size_t count) { return static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30)); }

// A disk file never waits on a reader.
bool may_stall(HANDLE out) { return calls.get_file_type(out) != FILE_TYPE_DISK; }

void begin_output_write()
{
    AcquireSRWLockExclusive(&output_lock);
    output_writing = true;
    output_began = GetTickCount64();
    ReleaseSRWLockExclusive(&output_lock);
}

void end_output_write()
{
    AcquireSRWLockExclusive(&output_lock);
    output_writing = false;
    ReleaseSRWLockExclusive(&output_lock);
}

// The bytes the output took; -1 when it has gone or an interrupt ended the
// write.
std::int64_t write_some(HANDLE out, const char* data, std::size_t count, bool cancellable)
{
    if (cancellable)
        begin_output_write();
    DWORD put = 0;
    const BOOL written = calls.write_file(out, data, call_size(count), &put, nullptr);
    if (cancellable)
        end_output_write();
    return written ? std::int64_t{put} : -1;
}

void wait_for_frames();

// The line whole; false when the output has gone.
bool write_text(const std::string& line)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        wait_for_frames();
        // A console shows UTF-16; a pipe or a file gets UTF-8.
        const std::wstring wide = widen(line);
        DWORD done = 0;
        return !wide.empty() && WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr)
            && done == wide.size();
    }
    const bool cancellable = may_stall(out);
    std::size_t done = 0;
    while (done < line.size()) {
        const std::int64_t put = write_some(out, line.data() + done, line.size() - done, cancellable);
        if (put < 0)
            return false;
        // A full non-blocking pipe takes nothing until its reader catches up.
        if (put == 0) {
            if (interrupt_requested())
                return false;
            Sleep(1);
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

std::vector<std::string> argument_text;
std::vector<char*> argument_pointers;
// The system's and the C runtime's copies of the command line, for
// wipe_key_copies.
wchar_t** wide_arguments = nullptr;
int wide_count = 0;
char** narrow_arguments = nullptr;
int narrow_count = 0;

// Closed, or open without write access: no report could ever be written.
bool can_take_reports(HANDLE output)
{
    if (output == nullptr || output == INVALID_HANDLE_VALUE)
        return false;
    SetLastError(NO_ERROR);
    const DWORD type = calls.get_file_type(output);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return false;
    // A console's handle tells nothing of its access on older systems.
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE)
        return true;
    using query_object = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<query_object>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    PUBLIC_OBJECT_BASIC_INFORMATION basic;
    if (query == nullptr || query(output, ObjectBasicInformation, &basic, sizeof basic, nullptr) < 0)
        return true;
    return (basic.GrantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}


}  // namespace

namespace {

// Blanks the command line after the program's own name, in place, where
// other programs of the user read it (a process list): the key is in it.
template <class C>
void blank_after_program(C* line)
{
    if (line == nullptr)
        return;
    C* at = line;
    if (*at == '"') {
        for (++at; *at != '\0' && *at != '"'; ++at) {
        }
        if (*at == '"')
            ++at;
    } else {
        for (; *at != '\0' && *at != ' ' && *at != '\t'; ++at) {
        }
    }
    for (; *at != '\0'; ++at)
        *at = ' ';
}

template <class C>
void wipe(C* text)
{
    if (text != nullptr)
        SecureZeroMemory(text, std::char_traits<C>::length(text) * sizeof *text);
}

}  // namespace

char** start(int& argc, char** argv)
{
    // With no output no report can reach anyone: the run ends untouched.
    if (!can_take_reports(GetStdHandle(STD_OUTPUT_HANDLE)))
        exit_process(1);
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    wide_startup_info info = {0};
    if (__wgetmainargs(&count, &wide, &environment, 0, &info) != 0 || wide == nullptr)
        exit_process(1);
    try {
        argument_text.clear();
        for (int i = 0; i < count; ++i)
            argument_text.push_back(narrow(wide[i]));
        argument_pointers.clear();
        for (auto& text : argument_text)
            argument_pointers.push_back(text.data());
        argument_pointers.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        exit_process(1);  // nothing may reach standard error
    }
    wide_arguments = wide;
    wide_count = count;
    narrow_arguments = argv;
    narrow_count = argc;
    argc = count;
    return argument_pointers.data();
}

// The run wipes its own copy of the key once read; these are the system's
// and the C runtime's (its own, and the copy main was given).
void wipe_key_copies()
{
    for (int i = 2; i < wide_count; ++i)
        wipe(wide_arguments[i]);
    char** runtime = __argv;
    for (int i = 2; i < narrow_count; ++i) {
        wipe(narrow_arguments[i]);
        if (runtime != nullptr && runtime[i] != narrow_arguments[i])
            wipe(runtime[i]);
    }
    blank_after_program(GetCommandLineW());
    blank_after_program(GetCommandLineA());
}

search_result find_first(const char* spec, search_record& found)
{
    const std::size_t prefix = directory_prefix_length(spec);
    try {
        return matches.first([&] { return list_matches(std::string(spec, prefix), spec + prefix); }, found);
    } catch (const std::bad_alloc&) {
        // A folder too large to hold: the run stops before any file.
        matches.clear();
        return search_result::failed;
    }
}

search_result find_next(search_record& found) { return matches.next(found); }

// The composed path is not used: the file is opened through the folder that
// was searched, under the name exactly as the search returned it.
handle open_for_update(const search_record& found, file_facts& facts)
{
    try {
        const std::wstring name = widen(found.name);
        if (name.empty() || folder.path.empty())
            return invalid_handle;
        const std::wstring path = folder.path + name;
        // No other writer while the file is rewritten: a second run on it is
        // refused. Not through a reparse point; a read-only file refuses
        // write access.
        const HANDLE file = calls.create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                              nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return invalid_handle;
        // The read-only check also makes hosts that only emulate the
        // attribute (Wine, run as root) agree with Windows.
        bool found_file = false;
        try {
            found_file = is_found_file(file, name, found);
        } catch (const std::bad_alloc&) {
        }
        if (!found_file) {
            calls.close_handle(file);
            return invalid_handle;
        }
        // An NTFS sparse file's holes are filled by the writes themselves.
        facts = {file_size(reinterpret_cast<handle>(file)), false};
        return reinterpret_cast<handle>(file);
    } catch (const std::bad_alloc&) {
        return invalid_handle;
    }
}

// Never asked: no file is reported with holes.
bool make_room(handle, const file_facts&) { return true; }

bool still_found(handle, const search_record&) { return true; }

void end_search() {}

bool folder_holds(const char*) { return false; }

void describe_failure(char* text, std::size_t capacity)
{
    if (capacity > 0)
        text[0] = '\0';
}

bool write_diagnostic(const char*, std::size_t) { return true; }

OVERLAPPED at_offset(std::int64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return at;
}

std::int64_t read_at(handle file, std::int64_t offset, void* buffer, std::size_t count)
{
    OVERLAPPED at = at_offset(offset);
    DWORD got = 0;
    if (!calls.read_file(as_handle(file), buffer, call_size(count), &got, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}

std::int64_t write_at(handle file, std::int64_t offset, const void* buffer, std::size_t count)
{
    OVERLAPPED at = at_offset(offset);
    DWORD put = 0;
    if (!calls.write_file(as_handle(file), buffer, call_size(count), &put, &at))
        return -1;
    return put;
}

std::int64_t file_size(handle file)
{
    LARGE_INTEGER size;
    return calls.get_file_size(as_handle(file), &size) ? size.QuadPart : -1;
}

bool sync(handle file) { return calls.flush_file_buffers(as_handle(file)) != 0; }

// Windows sets no file-size limit on a process.
std::int64_t write_limit() { return INT64_MAX; }

bool close(handle file) { return calls.close_handle(as_handle(file)) != 0; }

bool write_output(const char* line, std::size_t length)
{
    try {
        return write_text(std::string(line, length));
    } catch (const std::bad_alloc&) {
        return false;
    }
}


void hold_interrupts()
{
    InterlockedExchange(&interrupt_flag, 0);
    AcquireSRWLockExclusive(&output_lock);
    if (main_thread != nullptr)
        CloseHandle(main_thread);
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        main_thread = nullptr;
    ReleaseSRWLockExclusive(&output_lock);
    calls.set_console_ctrl_handler(on_control, TRUE);
}

bool interrupt_requested() { return InterlockedCompareExchange(&interrupt_flag, 0, 0) != 0; }

// The console handler stays: the process ends with the run.
void release_interrupts() {}

void exit_process(int status) { std::exit(status); }

}  // namespace xlat::platform

// The console.
namespace xlat::platform {

const win32_console_calls system_console_calls = {::GetConsoleMode, ::SetConsoleMode,
                                                  ::ReadConsoleW,   ::WriteConsoleW,
                                                  ::GetConsoleScreenBufferInfo, ::ReadFile};
win32_console_calls console_calls = system_console_calls;

namespace {

HANDLE open_console(const wchar_t* name)
{
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

void write_console_text(HANDLE out, const wchar_t* text)
{
    DWORD put = 0;
    if (out != INVALID_HANDLE_VALUE)
        console_calls.write_console(out, text, static_cast<DWORD>(std::wcslen(text)), &put, nullptr);
}

// Windows runs a console control handler on a thread of its own: a read
// that Ctrl-C ended may return before the handler has noted it.
bool interrupted_soon()
{
    for (int tries = 0; tries < 50 && !interrupt_requested(); ++tries)
        Sleep(10);
    return interrupt_requested();
}

// The line as typed, UTF-16: room for the key and its CR LF; a longer line
// is read to its end and its rest dropped.
constexpr std::size_t key_line_room = 16;
wchar_t typed[key_line_room];
wchar_t typed_chunk[16];

void wipe_typed()
{
    SecureZeroMemory(typed, sizeof typed);
    SecureZeroMemory(typed_chunk, sizeof typed_chunk);
}

line_read read_console_line(HANDLE in, char* line, std::size_t capacity, std::size_t& length)
{
    std::size_t kept = 0;
    bool longer = false;
    line_read result = line_read::none;
    for (bool ended = false; !ended;) {
        DWORD got = 0;
        const BOOL read = console_calls.read_console(in, typed_chunk, 16, &got, nullptr);
        if (interrupt_requested() || ((!read || got == 0) && interrupted_soon())) {
            wipe_typed();
            return line_read::interrupted;
        }
        if (!read || got == 0)
            break;
        result = line_read::read;
        for (DWORD i = 0; i < got && !ended; ++i) {
            ended = typed_chunk[i] == L'\n';
            if (ended)
                break;
            if (kept < key_line_room)
                typed[kept++] = typed_chunk[i];
            else
                longer = true;
        }
    }
    // The key is the UTF-8 of what was typed, as for the argument.
    const int size = kept == 0 ? 0
                               : WideCharToMultiByte(CP_UTF8, 0, typed, static_cast<int>(kept), nullptr, 0,
                                                     nullptr, nullptr);
    length = static_cast<std::size_t>(size);
    if (longer || length > capacity)
        length = capacity + 1;
    else if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, typed, static_cast<int>(kept), line, size, nullptr, nullptr);
    wipe_typed();
    return result;
}

}  // namespace

bool input_is_terminal()
{
    DWORD mode = 0;
    return console_calls.get_console_mode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

line_read read_hidden_line(const char* prompt, char* line, std::size_t capacity, std::size_t& length)
{
    length = 0;
    // The console itself: standard output may be redirected, and must stay
    // the reports alone.
    const HANDLE in = open_console(L"CONIN$");
    const HANDLE out = open_console(L"CONOUT$");
    line_read result = line_read::none;
    DWORD was = 0;
    if (in != INVALID_HANDLE_VALUE && console_calls.get_console_mode(in, &was)) {
        const DWORD hidden = (was & ~DWORD{ENABLE_ECHO_INPUT}) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
        if (console_calls.set_console_mode(in, hidden)) {
            try {
                write_console_text(out, widen(prompt).c_str());
            } catch (const std::bad_alloc&) {
            }
            result = read_console_line(in, line, capacity, length);
            console_calls.set_console_mode(in, was);
        }
    }
    // The line end typed was not echoed.
    write_console_text(out, L"\r\n");
    for (const HANDLE console : {in, out})
        if (console != INVALID_HANDLE_VALUE)
            CloseHandle(console);
    return result;
}

line_read read_input_line(char* line, std::size_t capacity, std::size_t& length)
{
    // Bytes as they are, taken as UTF-8; past the key's room nothing is kept.
    static char spare;
    length = 0;
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    line_read result = line_read::none;
    for (;;) {
        char* byte = length < capacity ? line + length : &spare;
        DWORD got = 0;
        if (!console_calls.read_input(in, byte, 1, &got, nullptr) || got == 0)
            break;
        result = line_read::read;
        if (*byte == '\n') {
            *byte = '\0';
            break;
        }
        if (++length > capacity)
            break;
    }
    SecureZeroMemory(&spare, sizeof spare);
    return interrupt_requested() ? line_read::interrupted : result;
}

bool output_is_terminal()
{
    DWORD mode = 0;
    return console_calls.get_console_mode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int output_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!console_calls.get_screen_buffer_info(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

std::int64_t monotonic_ms() { return static_cast<std::int64_t>(GetTickCount64()); }

namespace {

// Frames go to the console from a thread of their own: a console that is
// paused (a selection being made in it) holds a write, and must not hold
// the run. A frame that finds the thread busy is dropped.
SRWLOCK frame_lock = SRWLOCK_INIT;
CONDITION_VARIABLE frame_waiting = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE frame_written = CONDITION_VARIABLE_INIT;
constexpr int frame_room = 1024;
wchar_t frame[frame_room];
DWORD frame_length = 0;  // handed over, not yet taken
bool frame_writing = false;
bool frame_thread = false;

DWORD WINAPI write_frames(LPVOID)
{
    static wchar_t taken[frame_room];
    for (;;) {
        AcquireSRWLockExclusive(&frame_lock);
        while (frame_length == 0)
            SleepConditionVariableSRW(&frame_waiting, &frame_lock, INFINITE, 0);
        const DWORD length = frame_length;
        std::memcpy(taken, frame, length * sizeof *frame);
        frame_length = 0;
        frame_writing = true;
        ReleaseSRWLockExclusive(&frame_lock);
        DWORD put = 0;
        console_calls.write_console(GetStdHandle(STD_OUTPUT_HANDLE), taken, length, &put, nullptr);
        AcquireSRWLockExclusive(&frame_lock);
        frame_writing = false;
        WakeAllConditionVariable(&frame_written);
        ReleaseSRWLockExclusive(&frame_lock);
    }
}

// A frame handed over goes out before the next report, so that it cannot
// land on the report.
void wait_for_frames()
{
    AcquireSRWLockExclusive(&frame_lock);
    while (frame_writing || frame_length != 0)
        SleepConditionVariableSRW(&frame_written, &frame_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&frame_lock);
}

}  // namespace

bool write_terminal(const char* text, std::size_t length)
{
    static wchar_t wide[frame_room];
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide, frame_room);
    if (size <= 0)
        return false;
    AcquireSRWLockExclusive(&frame_lock);
    if (!frame_thread) {
        const HANDLE thread = CreateThread(nullptr, 0, write_frames, nullptr, 0, nullptr);
        frame_thread = thread != nullptr;
        if (thread != nullptr)
            CloseHandle(thread);
    }
    const bool taken = frame_thread && !frame_writing && frame_length == 0;
    if (taken) {
        std::memcpy(frame, wide, static_cast<std::size_t>(size) * sizeof *frame);
        frame_length = static_cast<DWORD>(size);
        WakeConditionVariable(&frame_waiting);
    }
    ReleaseSRWLockExclusive(&frame_lock);
    return taken;
}

}  // namespace xlat::platform
