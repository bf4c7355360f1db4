// The Windows host: wide-character file search and access, names crossing
// as UTF-16 and shown as UTF-8, console control events held as signals are
// on POSIX.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/match_list.h"
#include "driver/path.h"
#include "driver/platform.h"

// The C runtime must not expand wildcards in the command line: the pattern
// is xlat's to match.
extern "C" {
int _dowildcard = 0;
}

namespace xlat::platform {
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

// Paths past MAX_PATH reach the file system only in their \\?\ form.
std::wstring host_path(const std::string& path)
{
    std::wstring wide = widen(path);
    if (wide.empty() || wide.size() < MAX_PATH - 12)
        return wide;
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (got == 0 || got >= size)
        return wide;
    full.resize(got);
    if (full.rfind(L"\\\\?\\", 0) == 0)
        return full;
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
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

match_list matches;

// False when the folder cannot be listed whole.
bool list_matches(const std::string& folder, const char* pattern)
{
    WIN32_FIND_DATAW data;
    // Every long name is listed and matched here: the system's own matching
    // would also take 8.3 short names, so that *.htm found page.html.
    const HANDLE search = FindFirstFileExW(host_path(folder + "*").c_str(), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    const std::string wanted = folded(pattern);
    do {
        if (!is_ordinary(data.dwFileAttributes))
            continue;
        const std::string name = narrow(data.cFileName);
        if (name.empty() || name.size() >= name_capacity)
            continue;
        if (matches_pattern(wanted.c_str(), folded(name).c_str(), false))
            matches.add(name);
    } while (FindNextFileW(search, &data));
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    return complete;
}

volatile LONG interrupt_flag = 0;

BOOL WINAPI on_control(DWORD event)
{
    InterlockedExchange(&interrupt_flag, 1);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Closing the console, logoff and shutdown end the process once this
    // handler returns: keep it from returning, so that the run goes on to
    // the end of the current file (as long as the system waits) and exits.
    Sleep(INFINITE);
    return TRUE;
}

HANDLE as_handle(handle file) { return reinterpret_cast<HANDLE>(file); }

std::vector<std::string> argument_text;
std::vector<char*> argument_pointers;

}  // namespace

char** utf8_arguments(int& argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return argv;
    argument_text.clear();
    for (int i = 0; i < count; ++i)
        argument_text.push_back(narrow(wide[i]));
    LocalFree(wide);
    argument_pointers.clear();
    for (auto& text : argument_text)
        argument_pointers.push_back(text.data());
    argument_pointers.push_back(nullptr);
    argc = count;
    return argument_pointers.data();
}

bool find_first(const char* spec, search_record& found)
{
    const std::size_t prefix = directory_prefix_length(spec);
    return matches.first([&] { return list_matches(std::string(spec, prefix), spec + prefix); }, found);
}

bool find_next(search_record& found) { return matches.next(found); }

handle open_for_update(const char* path)
{
    const std::wstring wide = host_path(path);
    if (wide.empty())
        return invalid_handle;
    // Not through a reparse point; a read-only file refuses write access.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return invalid_handle;
    // Windows itself refuses write access to a read-only file; the check
    // makes hosts that only emulate the attribute (Wine, run as root) agree.
    constexpr DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE
                            | FILE_ATTRIBUTE_READONLY;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)
        || (info.dwFileAttributes & refused) != 0) {
        CloseHandle(file);
        return invalid_handle;
    }
    return reinterpret_cast<handle>(file);
}

std::int64_t read(handle file, void* buffer, std::size_t count)
{
    DWORD got = 0;
    if (!ReadFile(as_handle(file), buffer, static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30)), &got, nullptr))
        return -1;
    return got;
}

std::int64_t write_at(handle file, std::int64_t offset, const void* buffer, std::size_t count)
{
    // On a handle opened for synchronous access this also leaves the file
    // pointer at the end of the bytes written, which is where the next
    // read begins anyway.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD put = 0;
    if (!WriteFile(as_handle(file), buffer, static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30)), &put, &at))
        return -1;
    return put;
}

bool close(handle file) { return CloseHandle(as_handle(file)) != 0; }

bool write_line(const char* text)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const std::string line = std::string(text) + "\r\n";
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        // A console shows UTF-16; a pipe or a file gets UTF-8.
        const std::wstring wide = widen(line);
        DWORD done = 0;
        return !wide.empty() && WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr)
            && done == wide.size();
    }
    std::size_t done = 0;
    while (done < line.size()) {
        DWORD put = 0;
        if (!WriteFile(out, line.data() + done, static_cast<DWORD>(line.size() - done), &put, nullptr) || put == 0)
            return false;
        done += put;
    }
    return true;
}

void hold_interrupts()
{
    InterlockedExchange(&interrupt_flag, 0);
    SetConsoleCtrlHandler(on_control, TRUE);
}

bool interrupt_requested() { return InterlockedCompareExchange(&interrupt_flag, 0, 0) != 0; }

void exit_process(int status) { std::exit(status); }

}  // namespace xlat::platform
