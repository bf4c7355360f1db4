// The host-neutral table of injected faults (tests/faults.txt), read by the
// native, Wine and DOSBox runners alike. Standard C++ only: the Windows
// runner is built with mingw-w64, without the rest of the support library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inject/fault.h"

namespace xlat::test {

// A fault in the injector's words (inject/fault.h), with its file by name.
struct table_fault {
    using call_kind = inject::call_kind;
    using effect_kind = inject::effect_kind;
    call_kind call = call_kind::none;
    std::int64_t byte = -1;  // the byte of the file it falls on; -1: the call has none
    effect_kind effect = effect_kind::fail;
    std::string file;  // the file it falls on; empty for list and none
};

struct table_file {
    std::string name;
    std::int64_t size;
};

struct table_case {
    int line;             // in the table, for messages
    std::string written;  // the fault as the table writes it, sizes resolved
    table_fault fault;
    bool file_translated;  // how the fault's file ends
    int status;
    std::vector<std::string> translated;  // every file that ends translated
    std::string message;                  // the run's last line; empty: none
    std::vector<table_file> files;        // in run order

    bool translates(const std::string& name) const;
    // The report lines before the message: every translated file before the
    // fault's, in run order (the fault's own too when the run succeeds).
    std::vector<std::string> reports() const;
    // The fault as written, with its file: what every host's injector is
    // armed with (XLATFI's value for XLATFI.COM).
    std::string xlatfi() const;
    inject::fault injected() const;
};

// Every case of the table; chunk is the host's call size in bytes. Throws
// std::runtime_error naming the line that cannot be read.
std::vector<table_case> load_fault_table(const std::string& path, std::int64_t chunk);

}  // namespace xlat::test
