// The C library functions that the DOS build calls, or that GCC emits calls
// to. Built with -fno-tree-loop-distribute-patterns, so that these loops are
// not turned back into calls of themselves.
#include <cstring>

extern "C" {

// Copies upward from the first byte, an order memmove relies on when the destination lies below an
// overlapping source.
void* memcpy(void* to, const void* from, size_t count)
{
    auto* t = static_cast<unsigned char*>(to);
    const auto* f = static_cast<const unsigned char*>(from);
    while (count-- > 0)
        *t++ = *f++;
    return to;
}

void* memmove(void* to, const void* from, size_t count)
{
    auto* t = static_cast<unsigned char*>(to);
    const auto* f = static_cast<const unsigned char*>(from);
    // Going upward, each source byte is read before the copy overwrites it.
    if (t <= f)
        return memcpy(to, from, count);
    // The test lowers count first, so the body starts at the last byte: 3 bytes moved up by one go
    // as t[2], t[1], t[0], and none is overwritten unread.
    while (count-- > 0)
        t[count] = f[count];
    return to;
}

void* memset(void* to, int value, size_t count)
{
    auto* t = static_cast<volatile unsigned char*>(to);  // a key wipe must not be dropped
    while (count-- > 0)
        *t++ = static_cast<unsigned char>(value);
    return to;
}

// Bytes compare unsigned, so 0x80 ranks above 0x7F; a count of 0 gives 0.
int memcmp(const void* a, const void* b, size_t count)
{
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (; count > 0; --count, ++x, ++y) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
    }
    return 0;
}

void* memchr(const void* text, int c, size_t count)
{
    const auto* t = static_cast<const unsigned char*>(text);
    for (; count > 0; --count, ++t) {
        if (*t == static_cast<unsigned char>(c))
            return const_cast<unsigned char*>(t);
    }
    return nullptr;
}

size_t strlen(const char* text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

// The terminator is copied too, so to needs strlen(from) + 1 bytes.
char* strcpy(char* to, const char* from)
{
    char* t = to;
    while ((*t++ = *from++) != '\0') {
    }
    return to;
}

int strcmp(const char* a, const char* b)
{
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    // Testing x alone for the end is enough: if b ends first, the bytes differ.
    while (*x != 0 && *x == *y) {
        ++x;
        ++y;
    }
    return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

int strncmp(const char* a, const char* b, size_t count)
{
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (; count > 0; --count, ++x, ++y) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
        if (*x == 0)
            return 0;
    }
    return 0;
}

char* strchr(const char* text, int c)
{
    const char wanted = static_cast<char>(c);
    for (;; ++text) {
        // Tested before the end check, so a search for '\0' finds the terminator; take_field
        // therefore rules out '\0' before it calls this.
        if (*text == wanted)
            return const_cast<char*>(text);
        if (*text == '\0')
            return nullptr;
    }
}

// 64-bit division, which GCC leaves to libgcc on a 32-bit target; the
// host's libgcc is 32-bit protected-mode code, so the DOS build has its own.
// Bit by bit: only the run's few decimal numbers need it.
unsigned long long __udivmoddi4(unsigned long long dividend, unsigned long long divisor, unsigned long long* remainder)
{
    unsigned long long quotient = 0;
    unsigned long long rest = 0;
    for (int bit = 63; bit >= 0; --bit) {
        rest = (rest << 1) | ((dividend >> bit) & 1);
        if (rest >= divisor) {
            rest -= divisor;
            quotient |= 1ULL << bit;
        }
    }
    if (remainder != nullptr)
        *remainder = rest;
    return quotient;
}

unsigned long long __udivdi3(unsigned long long dividend, unsigned long long divisor)
{
    return __udivmoddi4(dividend, divisor, nullptr);
}

unsigned long long __umoddi3(unsigned long long dividend, unsigned long long divisor)
{
    unsigned long long remainder;
    __udivmoddi4(dividend, divisor, &remainder);
    return remainder;
}

}  // extern "C"
