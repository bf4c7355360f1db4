// XLAT.COM's start-up must run on an 8086 until it has found a 386, so that
// an older machine prints a message instead of hanging. The start-up object
// is disassembled as 8086 code: up to cpu_ok nothing may be an instruction
// that an 8086 lacks, except from cpu_286 to no_386 where nothing may be one
// that a 286 lacks and which the 8086 code never jumps into; no jump leaves
// the check except to cpu_ok.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct instruction {
    unsigned address = 0;
    std::vector<unsigned> bytes;
    std::string text;  // mnemonic and operands as objdump shows them
};

// objdump -d -w lines: "  1c:\t75 0c                \tjne    2a <cpu_ok>".
// Returns the instructions from label from up to (not including) label to.
std::vector<instruction> instructions_between(const std::string& listing, const std::string& from,
                                              const std::string& to, bool& found_both)
{
    std::vector<instruction> out;
    bool inside = false;
    bool saw_end = false;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" <" + from + ">:") != std::string::npos)
            inside = true;
        if (line.find(" <" + to + ">:") != std::string::npos) {
            saw_end = inside;
            break;
        }
        const auto colon = line.find(":\t");
        if (!inside || colon == std::string::npos)
            continue;
        instruction in;
        in.address = static_cast<unsigned>(std::stoul(line.substr(0, colon), nullptr, 16));
        const auto tab = line.find('\t', colon + 2);
        std::istringstream hex(line.substr(colon + 2, tab - colon - 2));
        std::string byte;
        while (hex >> byte)
            in.bytes.push_back(static_cast<unsigned>(std::stoul(byte, nullptr, 16)));
        in.text = tab == std::string::npos ? "" : line.substr(tab + 1);
        out.push_back(in);
    }
    found_both = saw_end;
    return out;
}

bool is_8086_prefix(unsigned b)
{
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0xF0 || b == 0xF2 || b == 0xF3;
}

enum class processor { i8086, i286 };

// Why the processor cannot run the instruction; empty when it can.
std::string cannot_run(const instruction& in, processor cpu)
{
    std::size_t i = 0;
    while (i < in.bytes.size() && is_8086_prefix(in.bytes[i]))
        ++i;
    if (i == in.bytes.size())
        return "prefixes only";
    const unsigned op = in.bytes[i];
    const unsigned next = i + 1 < in.bytes.size() ? in.bytes[i + 1] : 0;
    const unsigned modrm = i + 2 < in.bytes.size() ? in.bytes[i + 2] : 0;
    if (op >= 0x64 && op <= 0x67)
        return "386 prefix";
    // mov to or from a segment register: FS and GS are the 386's.
    if ((op == 0x8C || op == 0x8E) && ((next >> 3) & 7) >= 4)
        return "FS or GS";
    if (cpu == processor::i286) {
        // The 286's own two-byte opcodes are its system instructions
        // (SMSW, LMSW, SGDT, ...); INVLPG is the 486's.
        if (op == 0x0F && !(next == 0x00 || (next == 0x01 && ((modrm >> 3) & 7) != 7)))
            return "two-byte opcode (386 or later)";
        return "";
    }
    if (op == 0x0F)
        return "two-byte opcode (286 or later)";
    if (op >= 0x60 && op <= 0x6F)
        return "186 instruction";
    if (op == 0xC0 || op == 0xC1 || op == 0xC8 || op == 0xC9)
        return "186 instruction";
    if (op == 0xD6 || op == 0xF1)
        return "undocumented opcode";
    return "";
}

// The target of a jump or call, or -1: "je     1e <no_386>".
long jump_target(const instruction& in)
{
    const unsigned op = in.bytes.empty() ? 0 : in.bytes[0];
    const bool jumps = (op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3) || op == 0xE8 || op == 0xE9
                    || op == 0xEB;
    if (!jumps)
        return -1;
    std::istringstream words(in.text);
    std::string mnemonic;
    std::string target;
    words >> mnemonic >> target;
    return static_cast<long>(std::stoul(target, nullptr, 16));
}

std::string disassembly()
{
    const std::string command = std::string(XLAT_OBJDUMP) + " -d -w -m i8086 -j .start " + XLAT_DOS_START_OBJECT;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    std::string out;
    char chunk[4096];
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe))
        out.append(chunk, got);
    pclose(pipe);
    return out;
}

TEST(dos_start, nothing_before_the_386_check_passes_needs_more_than_an_8086_or_a_286)
{
    const std::string listing = disassembly();
    bool found[3] = {};
    const auto first = instructions_between(listing, "_start", "cpu_286", found[0]);
    const auto on_286 = instructions_between(listing, "cpu_286", "no_386", found[1]);
    const auto last = instructions_between(listing, "no_386", "cpu_ok", found[2]);
    ASSERT_TRUE(found[0] && found[1] && found[2]) << listing;
    ASSERT_GE(first.size(), 10u) << listing;
    ASSERT_FALSE(on_286.empty() || last.empty()) << listing;
    const unsigned cpu_286 = on_286.front().address;
    const unsigned no_386 = last.front().address;
    const unsigned cpu_ok = last.back().address + static_cast<unsigned>(last.back().bytes.size());
    const auto where = [](const instruction& in) {
        std::ostringstream out;
        out << std::hex << in.address << ": " << in.text;
        return out.str();
    };
    for (const auto* part : {&first, &last}) {
        for (const auto& in : *part) {
            EXPECT_EQ(cannot_run(in, processor::i8086), "") << where(in);
            const long target = jump_target(in);
            if (target >= 0) {
                const auto to = static_cast<unsigned>(target);
                EXPECT_TRUE(to < cpu_286 || (to >= no_386 && to <= cpu_ok)) << where(in);
            }
        }
    }
    for (const auto& in : on_286) {
        EXPECT_EQ(cannot_run(in, processor::i286), "") << where(in);
        const long target = jump_target(in);
        if (target >= 0) {
            EXPECT_LE(static_cast<unsigned>(target), cpu_ok) << where(in);
        }
    }
}

// The checker itself, on instructions that the start-up could be given by
// mistake.
TEST(dos_start, the_checker_refuses_what_the_processor_lacks)
{
    struct listing_case {
        const char* line;
        bool on_8086;
        bool on_286;
    };
    const listing_case cases[] = {
        {"   0:\t9c                   \tpushf", true, true},
        {"   3:\t25 ff 0f             \tand    $0xfff,%ax", true, true},
        {"  10:\t74 0c                \tje     1e <no_386>", true, true},
        {"  3d:\tf3 aa                \trep stos %al,%es:(%di)", true, true},
        {"  40:\t2e c6 06 00 00 01    \tmovb   $0x1,%cs:0x0", true, true},
        {"  1e:\t0f 01 e0             \tsmsw   %ax", false, true},
        {"   6:\t6a 01                \tpush   $0x1", false, true},
        {"   6:\tc1 e0 04             \tshl    $0x4,%ax", false, true},
        {"   6:\t60                   \tpusha", false, true},
        {"  2c:\t66 0f b7 e4          \tmovzwl %sp,%esp", false, false},
        {"  30:\t66 31 ed             \txor    %ebp,%ebp", false, false},
        {"  10:\t0f 84 00 01          \tje     114 <far>", false, false},
        {"   6:\t0f b6 0e 80 00       \tmovzbw 0x80,%cx", false, false},
        {"   6:\t0f 01 38             \tinvlpg (%bx,%si)", false, false},
        {"   6:\t8e e0                \tmov    %ax,%fs", false, false},
        {"   6:\t67 8b 00             \tmov    (%eax),%ax", false, false},
    };
    for (const auto& c : cases) {
        bool found_both = false;
        const std::string listing = std::string("0 <_start>:\n") + c.line + "\n0 <cpu_ok>:\n";
        const auto got = instructions_between(listing, "_start", "cpu_ok", found_both);
        ASSERT_EQ(got.size(), 1u) << c.line;
        EXPECT_EQ(cannot_run(got[0], processor::i8086).empty(), c.on_8086) << c.line;
        EXPECT_EQ(cannot_run(got[0], processor::i286).empty(), c.on_286) << c.line;
    }
}

}  // namespace
