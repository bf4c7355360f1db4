// One injected fault in the words of tests/faults.txt, and their reader:
// the one vocabulary of the table, of its parser (support/fault_table) and
// of the injector on every host. Freestanding: XLATFI.COM builds it too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xlat::inject {

// The call a fault falls on: open, read, write, flush, close or list.
enum class call_kind { none, open, read, write, flush, close, list };

// What the call meets:
//   fail    it fails and stores nothing
//   full    (write) it stores what falls before the byte; the next write
//           fails as on a full disk, the writes after that succeed
//   short_  (read, write; short is a keyword) it stops before the byte
//           without an error
//   torn    (write) it stores its first torn_bytes bytes (all of them, if
//           fewer) and then fails whole, as on a full disk
enum class effect_kind { fail, full, short_, torn };

inline constexpr std::size_t torn_bytes = 4096;

// The longest file name a fault names, its zero byte included.
inline constexpr std::size_t fault_name_capacity = 16;

struct fault {
    call_kind call = call_kind::none;
    std::int64_t byte = -1;  // read and write: the byte of the file it falls on
    effect_kind effect = effect_kind::fail;
    char file[fault_name_capacity] = {};  // the file it falls on; empty: any file
};

// "CALL[@BYTE] EFFECT [FILE]", BYTE a decimal number, or "-" for none (the
// table resolves its sums first). False, with into left as none, when text
// is not a fault the table could write.
bool parse_fault(const char* text, fault& into);

}  // namespace xlat::inject
