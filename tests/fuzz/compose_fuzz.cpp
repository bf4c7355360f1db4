// Target path composition with hostile file specifications and names,
// within the limits the run loop enforces: the specification fits the
// buffers and its prefix leaves room for the longest name. The result is
// always that prefix and the name, and never overruns the buffer
// (AddressSanitizer watches).
//
// Input: spec NUL name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "driver/path.h"
#include "driver/platform.h"
#include "input.h"

using xlat::platform::name_capacity;
using xlat::platform::path_capacity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto texts = two_texts(data, size);
    if (!texts)
        return 0;
    const auto& [spec, name] = *texts;
    if (spec.empty() || spec.size() >= path_capacity || name.size() >= name_capacity)
        return 0;
    const std::size_t prefix = xlat::directory_prefix_length(spec.c_str());
    if (prefix + name_capacity > path_capacity)
        return 0;

    // The prefix ends at the last separator, and none follows it.
    if (prefix > spec.size() || (prefix > 0 && std::strchr(xlat::platform::separators, spec[prefix - 1]) == nullptr))
        __builtin_trap();
    for (std::size_t i = prefix; i < spec.size(); ++i)
        if (std::strchr(xlat::platform::separators, spec[i]) != nullptr)
            __builtin_trap();

    // Exactly the buffer the run loop has, on the heap so that ASan sees its end.
    const auto target = std::make_unique<char[]>(path_capacity);
    xlat::compose_target_path(spec.c_str(), name.c_str(), target.get());
    if (std::string(target.get()) != spec.substr(0, prefix) + name)
        __builtin_trap();
    return 0;
}
