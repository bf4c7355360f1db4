// The host-neutral table of injected faults (tests/faults.txt), read by the
// native, Wine and DOSBox runners alike. Standard C++ only: the Windows
// runner is built with mingw-w64, without the rest of the support library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xlat::test {

struct table_fault {
    enum class call_kind { none, open, read, write, flush, close, list };
    enum class effect_kind { fail, full, cut };  // cut: written "short"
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
    // XLATFI's value for XLATFI.COM: the fault as written, with its file.
    std::string xlatfi() const;
};

// Every case of the table; chunk is the host's call size in bytes. Throws
// std::runtime_error naming the line that cannot be read.
std::vector<table_case> load_fault_table(const std::string& path, std::int64_t chunk);

}  // namespace xlat::test
