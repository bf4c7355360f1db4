// The system calls behind the Windows platform layer, reached through a
// table so that tests can inject failures into a real run, as the POSIX
// layer's table does. Only the Windows layer and tests include this.
#pragma once

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

namespace xlat::platform {

struct win32_calls {
    HANDLE(WINAPI* create_file)(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE model);
    // The folder listing and the file's own information.
    BOOL(WINAPI* get_file_information)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID buffer, DWORD size);
    BOOL(WINAPI* read_file)(HANDLE file, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED at);
    // Matches and standard output alike.
    BOOL(WINAPI* write_file)(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD put, LPOVERLAPPED at);
    BOOL(WINAPI* flush_file_buffers)(HANDLE file);
    BOOL(WINAPI* close_handle)(HANDLE file);
    BOOL(WINAPI* set_console_ctrl_handler)(PHANDLER_ROUTINE handler, BOOL add);
    // Ends a write to standard output that a stalled reader holds.
    BOOL(WINAPI* cancel_synchronous_io)(HANDLE thread);
    // What a handle is: a file's size, identity and final path, and its
    // type (a disk file, a pipe, a console).
    BOOL(WINAPI* get_file_size)(HANDLE file, PLARGE_INTEGER size);
    BOOL(WINAPI* get_file_identity)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
    DWORD(WINAPI* get_final_path)(HANDLE file, LPWSTR path, DWORD size, DWORD flags);
    DWORD(WINAPI* get_file_type)(HANDLE file);
    // The run lock: a named mutex per folder, which every xlat run of the
    // machine sees.
    HANDLE(WINAPI* create_mutex)(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCWSTR name);
    DWORD(WINAPI* wait_for_object)(HANDLE object, DWORD milliseconds);
    BOOL(WINAPI* release_mutex)(HANDLE mutex);
    // What make_room needs: the volume's kind and the space it has left.
    BOOL(WINAPI* get_volume_information)(HANDLE file, LPWSTR name, DWORD name_size, LPDWORD serial,
                                         LPDWORD longest_name, LPDWORD flags, LPWSTR file_system,
                                         DWORD file_system_size);
    BOOL(WINAPI* get_disk_free_space)(LPCWSTR folder, PULARGE_INTEGER available, PULARGE_INTEGER total,
                                      PULARGE_INTEGER free);
    // The size of the volume a file is on, in bytes: under Wine the Linux
    // file system's, which tells two mounts apart where the serial cannot.
    BOOL(WINAPI* get_volume_size)(HANDLE file, PULONGLONG size);
    // The system's words for an error code, for the diagnostics.
    DWORD(WINAPI* format_message)(DWORD flags, LPCVOID source, DWORD code, DWORD language, LPWSTR buffer,
                                  DWORD size, va_list* arguments);
    // The access a handle was opened with (standard output's, at start).
    BOOL(WINAPI* get_granted_access)(HANDLE handle, PACCESS_MASK access);
};

// The system's own calls; tests may replace entries and restore them.
extern const win32_calls system_calls;
extern win32_calls calls;

// The console's calls: the key typed without echo, the key's line from
// standard input, and the progress line.
struct win32_console_calls {
    BOOL(WINAPI* get_console_mode)(HANDLE console, LPDWORD mode);
    BOOL(WINAPI* set_console_mode)(HANDLE console, DWORD mode);
    // The key typed is read as key events: Wine cuts short no pending
    // console read for Ctrl-C, and a wait on the input and an event can be.
    BOOL(WINAPI* read_console_input)(HANDLE console, PINPUT_RECORD records, DWORD count, LPDWORD got);
    DWORD(WINAPI* wait_for_objects)(DWORD count, const HANDLE* objects, BOOL all, DWORD milliseconds);
    BOOL(WINAPI* write_console)(HANDLE console, const VOID* text, DWORD count, LPDWORD put, LPVOID reserved);
    BOOL(WINAPI* get_screen_buffer_info)(HANDLE console, PCONSOLE_SCREEN_BUFFER_INFO info);
    BOOL(WINAPI* read_input)(HANDLE input, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED at);
};

extern const win32_console_calls system_console_calls;
extern win32_console_calls console_calls;

// The layer's threads (the flushes in flight, the watch on standard
// output, the diagnostics' and the progress line's writers), the lock,
// conditions and event they share with the run, their pauses and clock.
struct win32_thread_calls {
    HANDLE(WINAPI* create_thread)(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                  LPVOID argument, DWORD flags, LPDWORD id);
    void(WINAPI* acquire)(PSRWLOCK lock);
    void(WINAPI* release)(PSRWLOCK lock);
    BOOL(WINAPI* sleep_on)(PCONDITION_VARIABLE condition, PSRWLOCK lock, DWORD milliseconds, ULONG flags);
    void(WINAPI* wake_one)(PCONDITION_VARIABLE condition);
    void(WINAPI* wake_all)(PCONDITION_VARIABLE condition);
    void(WINAPI* sleep)(DWORD milliseconds);
    ULONGLONG(WINAPI* clock)();
    // The event a console interrupt sets, which ends the key's wait.
    HANDLE(WINAPI* create_event)(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCWSTR name);
    BOOL(WINAPI* set_event)(HANDLE event);
    BOOL(WINAPI* reset_event)(HANDLE event);
    // A real handle of the run's thread, whose writes the watch cancels.
    BOOL(WINAPI* duplicate_handle)(HANDLE from_process, HANDLE handle, HANDLE to_process, LPHANDLE copy,
                                   DWORD access, BOOL inherit, DWORD options);
};

extern const win32_thread_calls system_thread_calls;
extern win32_thread_calls thread_calls;

}  // namespace xlat::platform
