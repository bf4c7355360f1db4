// The Windows host: wide-character file search and access, names crossing
// as UTF-16 and shown as UTF-8, console control events held as signals are
// on POSIX.
#include "driver/win32/calls.h"
#include "driver/win32/layer.h"

#include <winternl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cipher/wipe.h"
#include "driver/key_line.h"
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

namespace {

// NtQueryVolumeInformationFile's FileFsSizeInformation: Wine answers it
// for every handle, the standard handles it makes from its own included.
BOOL WINAPI system_volume_size(HANDLE file, PULONGLONG size)
{
    struct fs_size {
        LARGE_INTEGER total_units;
        LARGE_INTEGER available_units;
        ULONG sectors_per_unit;
        ULONG bytes_per_sector;
    };
    using query_volume = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);
    static const auto query = reinterpret_cast<query_volume>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryVolumeInformationFile")));
    constexpr int file_fs_size_information = 3;
    IO_STATUS_BLOCK status;
    fs_size info;
    if (query == nullptr || query(file, &status, &info, sizeof info, file_fs_size_information) < 0)
        return FALSE;
    *size = static_cast<ULONGLONG>(info.total_units.QuadPart) * info.sectors_per_unit * info.bytes_per_sector;
    return TRUE;
}

// ntdll's NtQueryObject, found at run time as the volume's size is.
BOOL WINAPI system_granted_access(HANDLE handle, PACCESS_MASK access)
{
    using query_object = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<query_object>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    PUBLIC_OBJECT_BASIC_INFORMATION basic;
    if (query == nullptr || query(handle, ObjectBasicInformation, &basic, sizeof basic, nullptr) < 0)
        return FALSE;
    *access = basic.GrantedAccess;
    return TRUE;
}

}  // namespace

const win32_calls system_calls = {::CreateFileW, ::GetFileInformationByHandleEx, ::ReadFile, ::WriteFile,
                                  ::FlushFileBuffers, ::CloseHandle, ::SetConsoleCtrlHandler,
                                  ::CancelSynchronousIo, ::GetFileSizeEx, ::GetFileInformationByHandle,
                                  ::GetFinalPathNameByHandleW, ::GetFileType, ::CreateMutexW,
                                  ::WaitForSingleObject, ::ReleaseMutex, ::GetVolumeInformationByHandleW,
                                  ::GetDiskFreeSpaceExW, system_volume_size, ::FormatMessageW,
                                  system_granted_access};
win32_calls calls = system_calls;

namespace {

// The layer's latest failure, for describe_failure: the system's code as
// the failing call left it (later calls overwrite the system's own), or
// the layer's words where no call failed.
DWORD failure_code = 0;
const char* failure_words = nullptr;

// Each returns false, for the failing call's caller to pass on.
bool note_code(DWORD code)
{
    failure_code = code;
    failure_words = nullptr;
    return false;
}

bool note_error() { return note_code(GetLastError()); }

bool note_refusal(const char* words)
{
    failure_words = words;
    return false;
}

constexpr char held_words[] = "another xlat run is translating this folder";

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
    std::uint64_t file = 0;
    ULONGLONG volume_size = 0;  // 0: unknown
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
        return note_code(ERROR_PATH_NOT_FOUND);
    folder.handle = calls.create_file(folder.path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder.handle == INVALID_HANDLE_VALUE)
        return note_error();
    BY_HANDLE_FILE_INFORMATION info;
    if (!calls.get_file_identity(folder.handle, &info))
        return note_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return note_code(ERROR_DIRECTORY);
    folder.volume = info.dwVolumeSerialNumber;
    folder.file = identity_in(info).file;
    if (!calls.get_volume_size(folder.handle, &folder.volume_size))
        folder.volume_size = 0;
    folder.final = final_path(folder.handle, folder.form);
    if (folder.final.empty()) {
        folder.form = VOLUME_NAME_NT;
        folder.final = final_path(folder.handle, folder.form);
    }
    folder.final = with_separator(folder.final);
    folder.on_volume = with_separator(path_on_volume(folder.handle));
    return !folder.final.empty() || !folder.on_volume.empty() || note_error();
}

// The run lock: a mutex named after the listed folder, held from before the
// listing until end_search, so that a second xlat run over any file of the
// folder is refused, whichever starts first. A named object, where a folder
// opened without sharing would also refuse Explorer and other programs.
// Global\: a run of another session (a scheduled task) sees it too.
HANDLE run_lock = nullptr;

void let_go_of_folder()
{
    if (run_lock == nullptr)
        return;
    calls.release_mutex(run_lock);
    calls.close_handle(run_lock);
    run_lock = nullptr;
}

void append_hex(std::wstring& to, std::uint64_t value)
{
    for (int shift = 60; shift >= 0; shift -= 4)
        to += L"0123456789abcdef"[(value >> shift) & 0xF];
}

// FNV-1a, over UTF-16 units.
std::uint64_t path_hash(const std::wstring& path)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const wchar_t unit : path) {
        hash ^= static_cast<std::uint16_t>(unit);
        hash *= 0x100000001b3u;
    }
    return hash;
}

// The folder's volume serial and file ID, and its final path as well: Wine
// gives every Linux mount one serial, and the roots of two tmpfs or FUSE
// mounts one number. The final path follows links, and a folder that a run
// holds open cannot be renamed on Windows.
std::wstring lock_name()
{
    std::uint64_t volume = folder.volume, high = 0, low = folder.file;
    FILE_ID_INFO id;
    if (calls.get_file_information(folder.handle, FileIdInfo, &id, sizeof id)) {
        volume = id.VolumeSerialNumber;
        std::memcpy(&low, id.FileId.Identifier, sizeof low);
        std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
    }
    std::wstring name = L"Global\\xlat-run-";
    append_hex(name, volume);
    name += L'-';
    append_hex(name, high);
    append_hex(name, low);
    name += L'-';
    append_hex(name, path_hash(folder.final.empty() ? folder.on_volume : folder.final));
    return name;
}

// False when another run holds the folder. A lock that cannot be had at all
// (a mutex of that name another user made is held by that user's run)
// leaves the folder to the file locks, as before.
bool hold_folder()
{
    const HANDLE mutex = calls.create_mutex(nullptr, FALSE, lock_name().c_str());
    if (mutex == nullptr)
        return GetLastError() != ERROR_ACCESS_DENIED || note_refusal(held_words);
    // Abandoned: a run that ended without letting go (killed) holds nothing.
    const DWORD waited = calls.wait_for_object(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        run_lock = mutex;
        return true;
    }
    calls.close_handle(mutex);
    return note_refusal(held_words);
}

// A file the run itself writes to (standard output's, standard error's):
// never a match, or the run's own lines would change its size under the
// keystream. Wine gives every Linux mount one volume serial, so that a file
// of another mount can share its number (a tmpfs, FUSE or ntfs-3g file is
// often number 2): the size of the volume tells two mounts apart too, and a
// file of one link is also told by its path where the system gives one
// (Wine gives none for a standard handle it made from its own). One of more
// links is passed over by its identity alone, under any of its names.
struct own_file {
    identity id;
    ULONGLONG volume_size = 0;  // 0: unknown
    std::wstring path;          // empty: the identity alone decides
};

own_file own_file_of(DWORD standard)
{
    own_file own;
    const HANDLE file = GetStdHandle(standard);
    own.id = identity_of(file);
    if (own.id.file == 0)
        return own;
    if (!calls.get_volume_size(file, &own.volume_size))
        own.volume_size = 0;
    FILE_STANDARD_INFO info;
    if (!folder.final.empty() && calls.get_file_information(file, FileStandardInfo, &info, sizeof info)
        && info.NumberOfLinks <= 1)
        own.path = final_path(file, folder.form);
    return own;
}

bool same_path(const std::wstring& a, const std::wstring& b)
{
    const auto equal = [](const std::wstring& x, const std::wstring& y) {
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE)
            == CSTR_EQUAL;
    };
    // Wine drops a trailing dot or space from the paths it gives.
    return equal(a, b) || equal(without_trailing_dots_and_spaces(a), without_trailing_dots_and_spaces(b));
}

// Wine gives no volume for a standard handle it made from its own: the
// number, and the path where it has one, decide then.
bool is_own(const own_file& own, std::uint64_t file, const std::wstring& name)
{
    if (file == 0 || own.id.file != file || (own.id.volume != folder.volume && own.id.volume != 0))
        return false;
    if (own.volume_size != 0 && folder.volume_size != 0 && own.volume_size != folder.volume_size)
        return false;
    return own.path.empty() || same_path(own.path, folder.final + name);
}

// A name of the listed folder, opened to be looked at only: any other
// program may go on reading, writing, renaming or deleting it.
HANDLE open_to_look_at(const std::wstring& name)
{
    const std::wstring path = folder.path + name;
    return calls.create_file(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
}

constexpr long long gone = -2;

// A listed file's link count, looked up by its name (0 where the file
// system says 0, as some FUSE file systems do): gone when it has gone since
// the folder was read, -1 when it cannot be had.
long long link_count(const std::string& name)
{
    const HANDLE file = open_to_look_at(widen(name));
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? gone : (note_error(), -1);
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = calls.get_file_identity(file, &info) != 0 || note_error();
    calls.close_handle(file);
    return known ? info.nNumberOfLinks : -1;
}

struct listed_match {
    std::string name;
    std::uint64_t file;
};

// The listing gives no link count: it is looked up where numbers repeat.
// Names under one number are one file when any of them has more than one
// link (a link made while the folder was listed shows on the later look
// only); a count of 0 or 1 means no hard link (Wine gives the Linux inode
// number, which some FUSE file systems give every file, with 0 links). Each
// name of a number gets the number's largest count, so that the match list
// keeps them apart or together as one.
bool add_matches(const std::vector<listed_match>& found)
{
    std::vector<std::uint64_t> numbers;
    for (const auto& match : found)
        if (match.file != 0)
            numbers.push_back(match.file);
    std::sort(numbers.begin(), numbers.end());
    std::vector<long long> links(found.size(), 0);  // 0: unknown, and needed only where numbers repeat
    std::map<std::uint64_t, long long> most;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto same = std::equal_range(numbers.begin(), numbers.end(), found[i].file);
        if (found[i].file == 0 || same.second - same.first < 2)
            continue;
        links[i] = link_count(found[i].name);
        if (links[i] == -1)
            return false;
        most[found[i].file] = std::max(most[found[i].file], links[i]);
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (links[i] == gone)
            continue;
        const auto known = most.find(found[i].file);
        const std::uint64_t count
            = known == most.end() ? 0 : known->second > 1 ? static_cast<std::uint64_t>(known->second) : 1;
        matches.add(found[i].name, found[i].file == 0 ? 0 : folder.volume, found[i].file, 0, count);
    }
    return true;
}

// What a listing is matched against: the folded pattern, and the files of
// standard output and standard error, passed over (the first would be
// translated and then grow by the report, so that no later run restores
// what follows; the diagnostics grow the second likewise).
struct listing_filter {
    std::string wanted;
    own_file output;
    own_file error;
    own_file key;  // the file standard input gave the key from, if it did
};

// The key came from standard input, whose file is then no match: translated,
// it would take the key with it.
bool key_from_input = false;

// 0 or all ones: the file system has no 64-bit number for it.
std::uint64_t file_number(const FILE_ID_BOTH_DIR_INFO& entry)
{
    const auto file = static_cast<std::uint64_t>(entry.FileId.QuadPart);
    return file == ~std::uint64_t{0} ? 0 : file;
}

// A listed entry that matches joins found. False when it cannot be opened
// under the name listed: a name Windows forbids, one without valid UTF-16,
// or one too long to hold.
bool take_entry(const FILE_ID_BOTH_DIR_INFO& entry, const listing_filter& filter, std::vector<listed_match>& found)
{
    const std::wstring wide(entry.FileName, entry.FileNameLength / sizeof(WCHAR));
    const std::uint64_t file = file_number(entry);
    if (!is_ordinary(entry.FileAttributes) || is_own(filter.output, file, wide) || is_own(filter.error, file, wide)
        || is_own(filter.key, file, wide))
        return true;
    const std::string name = narrow(wide);
    if (!matches_pattern(filter.wanted.c_str(), folded(name.empty() ? shown_name(wide) : name).c_str()))
        return true;
    if (name.empty() || name.size() >= name_capacity || !is_windows_name(wide))
        return note_refusal("a name in the folder cannot be opened on Windows");
    found.push_back({name, file});
    return true;
}

// The entries of one block of the listing, each after the other.
bool take_entries(const unsigned char* block, const listing_filter& filter, std::vector<listed_match>& found)
{
    for (std::size_t at = 0;;) {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(block + at);
        if (!take_entry(*entry, filter, found))
            return false;
        if (entry->NextEntryOffset == 0)
            return true;
        at += entry->NextEntryOffset;
    }
}

// False when the folder cannot be listed whole, or when a match cannot be
// opened under the name listed. Passed over, it would change the keystream
// of every file after it.
bool list_matches(const char* pattern)
{
    const listing_filter filter = {folded(pattern), own_file_of(STD_OUTPUT_HANDLE), own_file_of(STD_ERROR_HANDLE),
                                   key_from_input ? own_file_of(STD_INPUT_HANDLE) : own_file{}};
    // Every long name is listed and matched here: the system's own matching
    // would also take 8.3 short names, so that *.htm found page.html.
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    bool empty = true;
    std::vector<listed_match> found;
    while (calls.get_file_information(folder.handle, request, listing, sizeof listing)) {
        request = FileIdBothDirectoryInfo;
        empty = false;
        if (!take_entries(listing, filter, found))
            return false;
    }
    const DWORD end = GetLastError();
    // An empty root folder (no "." or "..") has no first entry at all.
    if (end != ERROR_NO_MORE_FILES && !(empty && end == ERROR_FILE_NOT_FOUND))
        return note_code(end);
    return add_matches(found);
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
    if (calls.get_file_type(file) != FILE_TYPE_DISK)
        return note_refusal("another program put a device in its place");
    if (!calls.get_file_identity(file, &info))
        return note_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        return note_code(ERROR_ACCESS_DENIED);
    constexpr char replaced[] = "another program put another file in its place";
    if ((info.dwFileAttributes & refused) != 0)
        return note_refusal(replaced);
    const identity opened = identity_in(info);
    if (found.identity[1] != 0 && (opened.volume != found.identity[0] || opened.file != found.identity[1]))
        return note_refusal(replaced);
    const std::wstring path = folder.final.empty() ? std::wstring() : final_path(file, folder.form);
    // Wine gives no final path for some names (CON, past 260 characters).
    const bool named = !path.empty() ? names_found_file(path, folder.final, name, found)
                                     : names_found_file(path_on_volume(file), folder.on_volume, name, found);
    return named || note_refusal(replaced);
}

volatile LONG interrupt_flag = 0;
// Set with the flag, for a wait to end on: the prompt's.
HANDLE interrupt_event = nullptr;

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
            thread_calls.acquire(&output_lock);
            if (output_writing && thread_calls.clock() - output_began >= output_grace_ms)
                calls.cancel_synchronous_io(main_thread);
            thread_calls.release(&output_lock);
        }
        thread_calls.sleep(1);
    }
}

void start_watch()
{
    if (InterlockedCompareExchange(&watch_started, 1, 0) != 0)
        return;
    const HANDLE watch = thread_calls.create_thread(nullptr, 0, watch_output, nullptr, 0, nullptr);
    if (watch != nullptr)
        calls.close_handle(watch);
}

BOOL WINAPI on_control(DWORD event)
{
    InterlockedExchange(&interrupt_flag, 1);
    if (interrupt_event != nullptr)
        thread_calls.set_event(interrupt_event);
    start_watch();
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Closing the console, logoff and shutdown end the process once this
    // handler returns: keep it from returning, so that the run goes on to
    // the end of the current file (as long as the system waits) and exits.
    thread_calls.sleep(INFINITE);
    return TRUE;
}

HANDLE as_handle(handle file) { return reinterpret_cast<HANDLE>(file); }

// At most 1 GiB a call: a DWORD holds the count.
DWORD call_size(std::size_t count) { return static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30)); }

// A disk file never waits on a reader.
bool may_stall(HANDLE out) { return calls.get_file_type(out) != FILE_TYPE_DISK; }

void begin_output_write()
{
    thread_calls.acquire(&output_lock);
    output_writing = true;
    output_began = thread_calls.clock();
    thread_calls.release(&output_lock);
}

void end_output_write()
{
    thread_calls.acquire(&output_lock);
    output_writing = false;
    thread_calls.release(&output_lock);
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
    if (console_calls.get_console_mode(out, &mode)) {
        wait_for_frames();
        // A console shows UTF-16; a pipe or a file gets UTF-8.
        const std::wstring wide = widen(line);
        DWORD done = 0;
        return !wide.empty()
            && console_calls.write_console(out, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr)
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
            thread_calls.sleep(1);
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
    ACCESS_MASK access = 0;
    if (!calls.get_granted_access(output, &access))
        return true;
    return (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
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
        xlat::wipe(text, std::char_traits<C>::length(text) * sizeof *text);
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
    end_search();
    failure_code = 0;
    failure_words = nullptr;
    try {
        if (!open_folder(std::string(spec, prefix))) {
            forget_folder();
            return search_result::failed;
        }
        if (!hold_folder()) {
            forget_folder();
            return search_result::held;
        }
        const search_result result = matches.first([&] { return list_matches(spec + prefix); }, found);
        if (result == search_result::failed && failure_words == nullptr && failure_code == 0)
            note_code(ERROR_NOT_ENOUGH_MEMORY);
        return result;
    } catch (const std::bad_alloc&) {
        // A folder too large to hold: the run stops before any file.
        matches.clear();
        note_code(ERROR_NOT_ENOUGH_MEMORY);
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
        if (name.empty() || folder.path.empty()) {
            note_code(ERROR_FILE_NOT_FOUND);
            return invalid_handle;
        }
        const std::wstring path = folder.path + name;
        // No other writer while the file is rewritten: a second run on it is
        // refused. Not through a reparse point; a read-only file refuses
        // write access.
        const HANDLE file = calls.create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                              nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            note_error();
            return invalid_handle;
        }
        // The read-only check also makes hosts that only emulate the
        // attribute (Wine, run as root) agree with Windows.
        bool found_file = false;
        try {
            found_file = is_found_file(file, name, found);
        } catch (const std::bad_alloc&) {
            note_code(ERROR_NOT_ENOUGH_MEMORY);
        }
        if (!found_file) {
            calls.close_handle(file);
            return invalid_handle;
        }
        // An NTFS sparse file's holes are filled by the writes themselves.
        facts = {file_size(reinterpret_cast<handle>(file)), false};
        return reinterpret_cast<handle>(file);
    } catch (const std::bad_alloc&) {
        note_code(ERROR_NOT_ENOUGH_MEMORY);
        return invalid_handle;
    }
}

#if !defined(FILE_SUPPORTS_BLOCK_REFCOUNTING)
#define FILE_SUPPORTS_BLOCK_REFCOUNTING 0x08000000
#endif

namespace {

// A volume that can share a file's clusters with another file (ReFS's block
// cloning, with its integrity streams) writes a shared or checked cluster
// written back to new space: room for the whole file again is needed, as
// the POSIX layer asks of btrfs, plus a 64th and 8 MiB for the file
// system's own records. NTFS writes in place. Wine says nothing of the
// Linux file system behind a drive, so there the first failing write puts
// the file back.
bool copies_on_write(HANDLE file)
{
    DWORD flags = 0;
    return calls.get_volume_information(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)
        && (flags & FILE_SUPPORTS_BLOCK_REFCOUNTING) != 0;
}

// The bytes the file takes on the disk, short of its size: the holes of a
// sparse file, and what compression saves (translated bytes do not
// compress), which the writes themselves would need.
std::int64_t missing_space(HANDLE file, std::int64_t size)
{
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!calls.get_file_information(file, FileBasicInfo, &basic, sizeof basic)
        || (basic.FileAttributes & (FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED)) == 0
        || !calls.get_file_information(file, FileStandardInfo, &standard, sizeof standard))
        return 0;
    return std::max<std::int64_t>(0, size - standard.AllocationSize.QuadPart);
}

}  // namespace

// Nothing is allocated: Windows gives a sparse file no space without
// writing it. The free space is checked instead, before the first write.
bool make_room(handle file, const file_facts& facts)
{
    const HANDLE open = as_handle(file);
    std::int64_t needed = missing_space(open, facts.size);
    if (copies_on_write(open))
        needed += facts.size + facts.size / 64;
    if (needed == 0)
        return true;
    needed += std::int64_t{8} << 20;
    ULARGE_INTEGER available;
    // Where the free space cannot be had, the first failing write puts the
    // file back.
    if (!calls.get_disk_free_space(folder.path.c_str(), &available, nullptr, nullptr)
        || available.QuadPart >= static_cast<std::uint64_t>(needed))
        return true;
    return note_code(ERROR_DISK_FULL);
}



// The name found, opened again to be looked at only, leads to the file open:
// the same volume and file number.
bool still_found(handle file, const search_record& found)
{
    try {
        const HANDLE now = open_to_look_at(widen(found.name));
        if (now == INVALID_HANDLE_VALUE)
            return note_error();
        const identity named = identity_of(now);
        calls.close_handle(now);
        const identity open = identity_of(as_handle(file));
        if (named.file == 0 || open.file == 0)
            return true;  // nothing to tell them apart by
        return (named.volume == open.volume && named.file == open.file)
            || note_refusal("another program renamed another file over it");
    } catch (const std::bad_alloc&) {
        return true;
    }
}

void end_search()
{
    let_go_of_folder();
    forget_folder();
    matches.clear();
}

// A name of the folder, not a path: a name with a separator names no file
// of it.
bool folder_holds(const char* name)
{
    try {
        const std::wstring wide = widen(name);
        if (folder.handle == INVALID_HANDLE_VALUE || wide.empty() || !is_windows_name(wide))
            return false;
        const HANDLE file = open_to_look_at(wide);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        // Any entry: a shell expands a wildcard to folders and links too.
        calls.close_handle(file);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

// UTF-8 of at most capacity - 1 bytes, cut where a character begins.
void copy_cut(char* text, std::size_t capacity, const char* from, std::size_t length)
{
    if (length >= capacity) {
        length = capacity - 1;
        while (length > 0 && (static_cast<unsigned char>(from[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(text, from, length);
    text[length] = '\0';
}

}  // namespace

// FormatMessage's text, without its closing period and line end, as UTF-8;
// the code's number where the system has no text for it.
void describe_failure(char* text, std::size_t capacity)
{
    if (capacity == 0)
        return;
    if (failure_words != nullptr) {
        copy_cut(text, capacity, failure_words, std::strlen(failure_words));
        return;
    }
    try {
        wchar_t words[512];
        const DWORD got = calls.format_message(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS
                                                   | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                               nullptr, failure_code, 0, words, 512, nullptr);
        std::wstring wide(words, got < 512 ? got : 0);
        while (!wide.empty() && (wide.back() == L'.' || wide.back() == L' ' || wide.back() == L'\r' || wide.back() == L'\n'))
            wide.pop_back();
        std::string shown = wide.empty() ? "Windows error " + std::to_string(failure_code) : shown_name(wide);
        copy_cut(text, capacity, shown.data(), shown.size());
    } catch (const std::bad_alloc&) {
        text[0] = '\0';
    }
}

namespace {

// Standard error is written on a thread of its own, so that a reader that
// takes nothing (a pipe nobody reads, a console paused by a selection)
// cannot hold the run: the run waits a second at most, no more once an
// interrupt is held, and writes nothing more to standard error while that
// write is still held.
SRWLOCK diagnostic_lock = SRWLOCK_INIT;
CONDITION_VARIABLE diagnostic_handed = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE diagnostic_done = CONDITION_VARIABLE_INIT;
// Not a string: a write still held at the exit goes on reading it.
char diagnostic_line[path_capacity + 1024];
std::size_t diagnostic_length = 0;
bool diagnostic_waiting = false;  // handed over, not yet written
bool diagnostic_busy = false;     // handed over or being written
bool diagnostic_written = false;
bool diagnostic_thread = false;

// A console shows UTF-16; a pipe or a file gets the bytes as they are.
bool write_whole(HANDLE out, const std::string_view line)
{
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return false;
    DWORD mode = 0;
    if (console_calls.get_console_mode(out, &mode)) {
        const std::wstring wide = widen(std::string(line));
        DWORD done = 0;
        return !wide.empty() && console_calls.write_console(out, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr)
            && done == wide.size();
    }
    std::size_t done = 0;
    for (int idle = 0; done < line.size() && idle < 10000;) {
        DWORD put = 0;
        if (!calls.write_file(out, line.data() + done, call_size(line.size() - done), &put, nullptr))
            return false;
        // A full non-blocking pipe takes nothing until its reader catches up.
        if (put == 0) {
            ++idle;
            thread_calls.sleep(1);
        }
        done += put;
    }
    return done == line.size();
}

DWORD WINAPI write_diagnostics(LPVOID)
{
    for (;;) {
        thread_calls.acquire(&diagnostic_lock);
        while (!diagnostic_waiting)
            thread_calls.sleep_on(&diagnostic_handed, &diagnostic_lock, INFINITE, 0);
        diagnostic_waiting = false;
        thread_calls.release(&diagnostic_lock);
        // The line stays as it is until the write ends: nothing else is
        // handed over while this one is busy. A frame still being written
        // goes first, on this thread, which the run waits on a second at
        // most.
        wait_for_frames();
        bool written = false;
        try {
            written = write_whole(GetStdHandle(STD_ERROR_HANDLE), std::string_view(diagnostic_line, diagnostic_length));
        } catch (const std::bad_alloc&) {
        }
        thread_calls.acquire(&diagnostic_lock);
        diagnostic_written = written;
        diagnostic_busy = false;
        thread_calls.wake_all(&diagnostic_done);
        thread_calls.release(&diagnostic_lock);
    }
}

}  // namespace

bool write_diagnostic(const char* line, std::size_t length)
{
    thread_calls.acquire(&diagnostic_lock);
    bool written = false;
    try {
        if (!diagnostic_thread) {
            const HANDLE thread = thread_calls.create_thread(nullptr, 0, write_diagnostics, nullptr, 0, nullptr);
            diagnostic_thread = thread != nullptr;
            if (thread != nullptr)
                calls.close_handle(thread);
        }
        if (diagnostic_thread && !diagnostic_busy && length <= sizeof diagnostic_line) {
            std::memcpy(diagnostic_line, line, length);
            diagnostic_length = length;
            diagnostic_busy = diagnostic_waiting = true;
            thread_calls.wake_one(&diagnostic_handed);
            const ULONGLONG start = thread_calls.clock();
            const ULONGLONG limit = interrupt_requested() ? output_grace_ms : 1000;
            while (diagnostic_busy) {
                const ULONGLONG spent = thread_calls.clock() - start;
                if (spent >= limit)
                    break;
                thread_calls.sleep_on(&diagnostic_done, &diagnostic_lock, static_cast<DWORD>(limit - spent), 0);
            }
            written = !diagnostic_busy && diagnostic_written;
        }
    } catch (const std::bad_alloc&) {
    }
    thread_calls.release(&diagnostic_lock);
    return written;
}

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
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : (note_error(), -1);
    return got;
}

std::int64_t write_at(handle file, std::int64_t offset, const void* buffer, std::size_t count)
{
    OVERLAPPED at = at_offset(offset);
    DWORD put = 0;
    if (!calls.write_file(as_handle(file), buffer, call_size(count), &put, &at))
        return note_error(), -1;
    return put;
}

// No stamp: the run opens a file sharing it for reading only, so no other
// program writes it while it is in flight.
bool look_at_file(handle file, file_look& look)
{
    look = {file_size(file), 0};
    return look.size >= 0;
}

std::int64_t file_size(handle file)
{
    LARGE_INTEGER size;
    return calls.get_file_size(as_handle(file), &size) ? size.QuadPart : (note_error(), -1);
}

bool sync(handle file) { return calls.flush_file_buffers(as_handle(file)) != 0 || note_error(); }

// Windows sets no file-size limit on a process.
std::int64_t write_limit() { return INT64_MAX; }

bool close(handle file) { return calls.close_handle(as_handle(file)) != 0 || note_error(); }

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
    if (interrupt_event == nullptr)
        interrupt_event = thread_calls.create_event(nullptr, TRUE, FALSE, nullptr);
    else
        thread_calls.reset_event(interrupt_event);
    thread_calls.acquire(&output_lock);
    if (main_thread != nullptr)
        calls.close_handle(main_thread);
    if (!thread_calls.duplicate_handle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        main_thread = nullptr;
    thread_calls.release(&output_lock);
    calls.set_console_ctrl_handler(on_control, TRUE);
}

bool interrupt_requested() { return InterlockedCompareExchange(&interrupt_flag, 0, 0) != 0; }

// The console handler stays: the process ends with the run.
void release_interrupts() {}

void exit_process(int status) { std::exit(status); }

}  // namespace xlat::platform

// The console.
namespace xlat::platform {

const win32_console_calls system_console_calls = {::GetConsoleMode,    ::SetConsoleMode,
                                                  ::ReadConsoleInputW, ::WaitForMultipleObjects,
                                                  ::WriteConsoleW,     ::GetConsoleScreenBufferInfo,
                                                  ::ReadFile};
win32_console_calls console_calls = system_console_calls;

namespace {

HANDLE open_console(const wchar_t* name)
{
    return calls.create_file(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
}

void write_console_text(HANDLE out, const wchar_t* text)
{
    DWORD put = 0;
    if (out != INVALID_HANDLE_VALUE)
        console_calls.write_console(out, text, static_cast<DWORD>(std::wcslen(text)), &put, nullptr);
}

// The line as typed, UTF-16: room for the key and its CR LF; a longer line
// is read to its end and its rest dropped.
constexpr std::size_t key_line_room = 16;
wchar_t typed[key_line_room];
INPUT_RECORD typed_events[16];

void wipe_typed()
{
    xlat::wipe(typed, sizeof typed);
    xlat::wipe(typed_events, sizeof typed_events);
}

enum class typed_key { character, erase, end, interrupt, none };

// Ctrl-C comes as a control event while processed input is on; as the
// character itself otherwise. A character typed as Alt and its code, or
// pasted where the keyboard has no key for it, comes with Alt let go.
typed_key key_of(const INPUT_RECORD& event, wchar_t& character)
{
    if (event.EventType != KEY_EVENT)
        return typed_key::none;
    const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
    if (!key.bKeyDown && key.wVirtualKeyCode != VK_MENU)
        return typed_key::none;
    character = key.uChar.UnicodeChar;
    switch (character) {
    case 0:
        return typed_key::none;
    case L'\r':
    case L'\n':
        return typed_key::end;
    case L'\b':
    case 0x7F:
        return typed_key::erase;
    case 0x03:
        return typed_key::interrupt;
    default:
        return typed_key::character;
    }
}

// Key by key, waiting on the input and the interrupt event at once: Wine
// cuts short no pending console read for Ctrl-C, so that a line read would
// wait for Enter. Erase takes back the last unit typed; a key repeated
// counts each time.
line_read read_console_line(HANDLE in, char* line, std::size_t capacity, std::size_t& length)
{
    std::size_t kept = 0;
    std::size_t whole = 0;  // units typed, those past the room too
    bool ended = false;
    while (!ended) {
        const HANDLE waited[] = {interrupt_event, in};
        const DWORD woke = console_calls.wait_for_objects(interrupt_event != nullptr ? 2 : 1,
                                                          interrupt_event != nullptr ? waited : waited + 1, FALSE,
                                                          INFINITE);
        if (interrupt_requested()) {
            wipe_typed();
            return line_read::interrupted;
        }
        DWORD got = 0;
        if (woke == WAIT_FAILED || !console_calls.read_console_input(in, typed_events, 16, &got)) {
            wipe_typed();
            return line_read::none;
        }
        for (DWORD i = 0; i < got && !ended; ++i) {
            wchar_t character = 0;
            const typed_key key = key_of(typed_events[i], character);
            const WORD repeat = std::max<WORD>(1, typed_events[i].Event.KeyEvent.wRepeatCount);
            for (WORD r = 0; r < repeat && !ended; ++r) {
                if (key == typed_key::interrupt) {
                    InterlockedExchange(&interrupt_flag, 1);
                    wipe_typed();
                    return line_read::interrupted;
                }
                ended = key == typed_key::end;
                if (key == typed_key::erase && whole > 0) {
                    --whole;
                    kept = std::min(kept, whole);
                } else if (key == typed_key::character) {
                    if (kept < key_line_room && kept == whole)
                        typed[kept++] = character;
                    ++whole;
                }
            }
        }
    }
    // The key is the UTF-8 of what was typed, as for the argument.
    const int size = kept == 0 ? 0
                               : WideCharToMultiByte(CP_UTF8, 0, typed, static_cast<int>(kept), nullptr, 0,
                                                     nullptr, nullptr);
    length = static_cast<std::size_t>(size);
    if (whole > kept || length > capacity)
        length = capacity + 1;
    else if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, typed, static_cast<int>(kept), line, size, nullptr, nullptr);
    wipe_typed();
    return line_read::read;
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
        // Key events, no echo; Ctrl-C a control event.
        const DWORD hidden = (was & ~DWORD{ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_MOUSE_INPUT
                                           | ENABLE_WINDOW_INPUT})
                           | ENABLE_PROCESSED_INPUT;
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
            calls.close_handle(console);
    return result;
}

namespace {

// Standard input's bytes as they are, taken as UTF-8.
key_input next_input_byte(void* in, char& byte)
{
    DWORD got = 0;
    if (!console_calls.read_input(static_cast<HANDLE>(in), &byte, 1, &got, nullptr) || got == 0)
        return key_input::ended;
    return byte == '\n' ? key_input::line_end : key_input::byte;
}

}  // namespace

line_read read_input_line(char* line, std::size_t capacity, std::size_t& length)
{
    key_from_input = true;
    const line_read result =
        read_key_line(next_input_byte, GetStdHandle(STD_INPUT_HANDLE), line, capacity, length, false);
    return interrupt_requested() ? line_read::interrupted : result;
}

bool error_is_terminal()
{
    DWORD mode = 0;
    return console_calls.get_console_mode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int error_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!console_calls.get_screen_buffer_info(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

std::int64_t monotonic_ms() { return static_cast<std::int64_t>(thread_calls.clock()); }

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
        thread_calls.acquire(&frame_lock);
        while (frame_length == 0)
            thread_calls.sleep_on(&frame_waiting, &frame_lock, INFINITE, 0);
        const DWORD length = frame_length;
        std::memcpy(taken, frame, length * sizeof *frame);
        frame_length = 0;
        frame_writing = true;
        thread_calls.release(&frame_lock);
        DWORD put = 0;
        console_calls.write_console(GetStdHandle(STD_ERROR_HANDLE), taken, length, &put, nullptr);
        thread_calls.acquire(&frame_lock);
        frame_writing = false;
        thread_calls.wake_all(&frame_written);
        thread_calls.release(&frame_lock);
    }
}

// A frame handed over goes out before the next report or line on standard
// error (a frame's blank among them), so that it cannot land on either.
void wait_for_frames()
{
    thread_calls.acquire(&frame_lock);
    while (frame_writing || frame_length != 0)
        thread_calls.sleep_on(&frame_written, &frame_lock, INFINITE, 0);
    thread_calls.release(&frame_lock);
}

}  // namespace

bool write_error_terminal(const char* text, std::size_t length)
{
    static wchar_t wide[frame_room];
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide, frame_room);
    if (size <= 0)
        return false;
    thread_calls.acquire(&frame_lock);
    if (!frame_thread) {
        const HANDLE thread = thread_calls.create_thread(nullptr, 0, write_frames, nullptr, 0, nullptr);
        frame_thread = thread != nullptr;
        if (thread != nullptr)
            calls.close_handle(thread);
    }
    const bool taken = frame_thread && !frame_writing && frame_length == 0;
    if (taken) {
        std::memcpy(frame, wide, static_cast<std::size_t>(size) * sizeof *frame);
        frame_length = static_cast<DWORD>(size);
        thread_calls.wake_one(&frame_waiting);
    }
    thread_calls.release(&frame_lock);
    return taken;
}

bool note_failure(unsigned long code) { return note_code(static_cast<DWORD>(code)); }

}  // namespace xlat::platform
