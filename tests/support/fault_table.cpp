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

// FAULT, its byte resolved into written (the fault as every host's injector
// reads it), then read in the injector's own words.
table_fault fault_of(const std::string& text, std::int64_t chunk, std::string& written)
{
    table_fault fault;
    written.assign(1, '-');
    if (text == "-")
        return fault;
    const auto parts = words(text);
    if (parts.size() != 2)
        throw std::invalid_argument(text);
    const auto at = parts[0].find('@');
    written = parts[0].substr(0, at);
    if (at != std::string::npos)
        written.append(1, '@').append(std::to_string(amount(parts[0].substr(at + 1), chunk)));
    written.append(1, ' ').append(parts[1]);
    inject::fault read;
    if (!inject::parse_fault(written.c_str(), read))
        throw std::invalid_argument(text);
    fault.call = read.call;
    fault.byte = read.byte;
    fault.effect = read.effect;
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

inject::fault table_case::injected() const
{
    inject::fault armed;
    if (!inject::parse_fault(xlatfi().c_str(), armed))
        throw std::runtime_error(xlatfi().append(": not a fault the injector takes"));
    return armed;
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
            if (columns.size() != 5 || files.empty())
                throw std::invalid_argument("five columns after a files line");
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
            const bool needs_file = c.fault.call != table_fault::call_kind::none
                                    && c.fault.call != table_fault::call_kind::list;
            if (needs_file != !c.fault.file.empty())
                throw std::invalid_argument("the fault's file");
            c.status = std::stoi(columns[2]);
            if (columns[3] != "-")
                c.translated = words(columns[3]);
            if (!c.fault.file.empty() && c.translates(c.fault.file) != c.file_translated)
                throw std::invalid_argument("the fault's file state and the translated files disagree");
            if (columns[4] != "-")
                c.message = columns[4];
            c.injected();  // a file's name too long for it, say
            cases.push_back(c);
        } catch (const std::exception& error) {
            throw std::runtime_error(
                std::string(path).append(1, ':').append(std::to_string(number)).append(": not understood: ").append(error.what()));
        }
    }
    return cases;
}

}  // namespace xlat::test
