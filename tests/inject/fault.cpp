// Reads one fault as tests/faults.txt writes it.
#include "inject/fault.h"

#include <cstring>

namespace xlat::inject {
namespace {

struct call_name {
    const char* word;
    call_kind call;
};

constexpr call_name call_names[] = {{"open", call_kind::open},   {"read", call_kind::read},
                                    {"write", call_kind::write}, {"flush", call_kind::flush},
                                    {"close", call_kind::close}, {"list", call_kind::list}};

struct effect_name {
    const char* word;
    effect_kind effect;
};

constexpr effect_name effect_names[] = {{"fail", effect_kind::fail},
                                        {"full", effect_kind::full},
                                        {"short", effect_kind::short_},
                                        {"torn", effect_kind::torn}};

// The next word of text, up to a space, into word; text moves past it and
// the spaces after it.
bool take_word(const char*& text, char* word, std::size_t capacity)
{
    std::size_t length = 0;
    while (*text != '\0' && *text != ' ' && *text != '@') {
        if (length + 1 >= capacity)
            return false;
        word[length++] = *text++;
    }
    word[length] = '\0';
    return length > 0;
}

void skip_spaces(const char*& text)
{
    while (*text == ' ')
        ++text;
}

bool take_number(const char*& text, std::int64_t& number)
{
    number = 0;
    const char* start = text;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (number > 100000000000LL)
            return false;
        number = number * 10 + (*text - '0');
    }
    return text != start;
}

bool by_byte(call_kind call) { return call == call_kind::read || call == call_kind::write; }

// The effects each call can meet.
bool meets(call_kind call, effect_kind effect)
{
    switch (effect) {
    case effect_kind::fail: return true;
    case effect_kind::short_: return by_byte(call);
    case effect_kind::full:
    case effect_kind::torn: return call == call_kind::write;
    }
    return false;
}

bool read_fault(const char* text, fault& into)
{
    char word[8];
    if (!take_word(text, word, sizeof word))
        return false;
    for (const call_name& name : call_names) {
        if (std::strcmp(name.word, word) == 0)
            into.call = name.call;
    }
    if (into.call == call_kind::none || (*text == '@') != by_byte(into.call))
        return false;
    if (*text == '@' && !take_number(++text, into.byte))
        return false;
    if (*text != ' ')
        return false;
    skip_spaces(text);
    if (!take_word(text, word, sizeof word))
        return false;
    bool known = false;
    for (const effect_name& name : effect_names) {
        if (std::strcmp(name.word, word) == 0) {
            into.effect = name.effect;
            known = true;
        }
    }
    if (!known || !meets(into.call, into.effect))
        return false;
    skip_spaces(text);
    // list is the folder's: it names no file.
    if (*text != '\0' && (into.call == call_kind::list || !take_word(text, into.file, sizeof into.file)))
        return false;
    skip_spaces(text);
    return *text == '\0';
}

}  // namespace

bool parse_fault(const char* text, fault& into)
{
    into = fault{};
    if (std::strcmp(text, "-") == 0)
        return true;
    if (read_fault(text, into))
        return true;
    into = fault{};
    return false;
}

}  // namespace xlat::inject
