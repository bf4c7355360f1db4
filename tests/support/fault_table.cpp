// Reads tests/faults.txt into cases, sizes and offsets resolved for the host.
#include "support/fault_table.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace xlat::test {
namespace {

// Turns the text of a fault table into table_case values, one line at a time. A files line sets
// the current file list, and each accepted five-column line after it becomes a case with its own
// copy of that list, so line order matters. load_fault_table splits the columns and passes the
// first to fault_of, which resolves byte positions through amount with the host's chunk. The
// helpers report bad text by throwing std::invalid_argument, and load_fault_table rethrows it with
// the path and line number.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Empty parts between separators are kept, so a||b gives three parts, but nothing follows a final
// separator: a| gives one part, and empty text gives none.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(trimmed(part));
    return parts;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        found.push_back(word);
    return found;
}

// A sum of terms: 100, 2block, 1chunk.
std::int64_t amount(const std::string& text, std::int64_t chunk)
{
    // With chunk 512, 2block+1chunk+100 gives 32768 + 512 + 100 = 33380.
    std::int64_t total = 0;
    for (const std::string& term : split(text, '+')) {
        std::size_t digits = 0;
        while (digits < term.size() && term[digits] >= '0' && term[digits] <= '9')
            ++digits;
        // Each term must start with a digit, which turns away signs and the empty middle term of
        // 1++2.
        if (digits == 0)
            throw std::invalid_argument(term);
        const std::int64_t number = std::stoll(term.substr(0, digits));
        const std::string unit = term.substr(digits);
        if (unit.empty())
            total += number;
        else if (unit == "block")
            total += number * 16384;
        else if (unit == "chunk")
            total += number * chunk;
        else
            throw std::invalid_argument(term);
    }
    return total;
}

table_fault::call_kind call_named(const std::string& name)
{
    using call = table_fault::call_kind;
    const std::pair<const char*, call> names[] = {{"open", call::open},   {"read", call::read},
                                                  {"write", call::write}, {"flush", call::flush},
                                                  {"close", call::close}, {"list", call::list}};
    for (const auto& [text, kind] : names) {
        if (name == text)
            return kind;
    }
    throw std::invalid_argument(name);
}

// FAULT, with its byte resolved; written gets the fault as XLATFI takes it.
table_fault fault_of(const std::string& text, std::int64_t chunk, std::string& written)
{
    table_fault fault;
    // Without a fault the text stays a lone dash, which xlatfi then returns.
    written.assign(1, '-');
    if (text == "-")
        return fault;
    const auto parts = words(text);
    if (parts.size() != 2)
        throw std::invalid_argument(text);
    const auto at = parts[0].find('@');
    fault.call = call_named(parts[0].substr(0, at));
    const bool by_byte = fault.call == table_fault::call_kind::read || fault.call == table_fault::call_kind::write;
    // read and write must name a byte and the other calls must not, so both "read fail" and
    // "open@5 fail" are rejected.
    if ((at != std::string::npos) != by_byte)
        throw std::invalid_argument(text);
    written = parts[0].substr(0, at);
    if (by_byte) {
        fault.byte = amount(parts[0].substr(at + 1), chunk);
        // The resolved number replaces the sum: "write@1chunk full" becomes "write@512 full" when
        // chunk is 512.
        written.append(1, '@').append(std::to_string(fault.byte));
    }
    // full is accepted for write alone and short for read and write; other pairings reach the last
    // test and throw, while fail keeps the default effect.
    if (parts[1] == "full" && fault.call == table_fault::call_kind::write)
        fault.effect = table_fault::effect_kind::full;
    else if (parts[1] == "short" && by_byte)
        fault.effect = table_fault::effect_kind::cut;
    else if (parts[1] != "fail")
        throw std::invalid_argument(text);
    written.append(1, ' ').append(parts[1]);
    return fault;
}

}  // namespace

bool table_case::translates(const std::string& name) const
{
    return std::find(translated.begin(), translated.end(), name) != translated.end();
}

std::vector<std::string> table_case::reports() const
{
    std::vector<std::string> lines;
    for (const table_file& file : files) {
        // A failed run stops reporting at the fault's file: with A, B and C in order and the fault
        // in B, only A can have a line. With status 0 the loop goes through the whole list.
        if (file.name == fault.file && status != 0)
            break;
        if (translates(file.name))
            lines.push_back(std::string("Translation completed (").append(file.name).append(")."));
    }
    return lines;
}

std::string table_case::xlatfi() const
{
    std::string value = written;
    if (!fault.file.empty())
        value.append(1, ' ').append(fault.file);
    return value;
}

std::vector<table_case> load_fault_table(const std::string& path, std::int64_t chunk)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(std::string(path).append(": cannot be read"));
    std::vector<table_case> cases;
    std::vector<table_file> files;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // Trimming also removes the carriage return of a table saved with CRLF line ends.
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        try {
            if (line.rfind("files ", 0) == 0) {
                files.clear();
                for (const std::string& file : words(line.substr(6))) {
                    const auto equals = file.find('=');
                    if (equals == std::string::npos)
                        throw std::invalid_argument(file);
                    files.push_back({file.substr(0, equals), amount(file.substr(equals + 1), chunk)});
                }
                continue;
            }
            const auto columns = split(line, '|');
            // A missing message must be written as a dash: a line whose fourth | is its last
            // character yields four parts and is rejected.
            if (columns.size() != 5 || files.empty())
                throw std::invalid_argument("five columns after a files line");
            // status and file_translated have no initialiser in table_case; the steps below set
            // both or throw before the case is stored.
            table_case c;
            c.line = number;
            c.files = files;
            c.fault = fault_of(columns[0], chunk, c.written);
            const auto state = words(columns[1]);
            if (columns[1] == "-") {
                c.file_translated = false;
            } else if (state.size() == 2 && (state[1] == "untouched" || state[1] == "translated")) {
                c.fault.file = state[0];
                c.file_translated = state[1] == "translated";
            } else {
                throw std::invalid_argument(columns[1]);
            }
            // A fault on a single file must name that file in the second column, while list and
            // none must leave a dash there.
            const bool needs_file = c.fault.call != table_fault::call_kind::none
                                    && c.fault.call != table_fault::call_kind::list;
            if (needs_file != !c.fault.file.empty())
                throw std::invalid_argument("the fault's file");
            c.status = std::stoi(columns[2]);
            if (columns[3] != "-")
                c.translated = words(columns[3]);
            // The second and fourth columns state the same fact twice: "B untouched" with B among
            // the translated files throws.
            if (!c.fault.file.empty() && c.translates(c.fault.file) != c.file_translated)
                throw std::invalid_argument("the fault's file state and the translated files disagree");
            if (columns[4] != "-")
                c.message = columns[4];
            cases.push_back(c);
        } catch (const std::exception& error) {
            throw std::runtime_error(
                std::string(path).append(1, ':').append(std::to_string(number)).append(": not understood: ").append(error.what()));
        }
    }
    return cases;
}

}  // namespace xlat::test
