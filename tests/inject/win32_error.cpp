// A struck call's words as the Windows layer gives them: the system's
// message for the code, without its closing full stop.
#include "driver/win32/calls.h"
#include "inject/injector.h"

namespace xlat::inject {

void describe_host_error(failure kind, char* text, std::size_t capacity)
{
    if (capacity == 0)
        return;
    const DWORD code = kind == failure::full         ? ERROR_DISK_FULL
                       : kind == failure::denied     ? ERROR_ACCESS_DENIED
                       : kind == failure::read_fault ? ERROR_READ_FAULT
                                                     : ERROR_WRITE_FAULT;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS
                                      | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                  nullptr, code, 0, text, static_cast<DWORD>(capacity), nullptr);
    while (length > 0 && (text[length - 1] == '.' || text[length - 1] == ' ' || text[length - 1] == '\r'
                          || text[length - 1] == '\n'))
        --length;
    text[length < capacity ? length : 0] = '\0';
}

}  // namespace xlat::inject
