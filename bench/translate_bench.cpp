// Bytes per second of the block translation: the literal form against every
// form of the product that this build and this processor have, in the same
// run. translate_blocks runs on through one file, whose blocks soon start
// from lane states seen before (their draws are then looked up);
// first_blocks starts each block from a lane state not seen before, as the
// first blocks of a file do.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "support/literal.h"

namespace {

using translate_fn = void (*)(std::uint8_t*, std::uint32_t);
using simd_fn = bool (*)(std::uint8_t*, std::uint32_t);

// In a long file (each block starting from where the last left the key), or
// from a key state not seen before at every block.
void translate_blocks(benchmark::State& state, translate_fn translate, bool new_states)
{
    xlat::reset_random();
    xlat::store_key("Bench42");
    xlat::build_translation_table();
    xlat::reset_key_cursor();
    std::vector<std::uint8_t> block(xlat::block_size, 0x5A);
    std::uint64_t start = 0x0123456789ABCDEF;
    for (auto _ : state) {
        if (new_states) {  // a few nanoseconds: not worth pausing the clock for
            start = start * 6364136223846793005u + 1442695040888963407u;
            for (std::size_t j = 0; j < sizeof xlat::cipher.working_key; ++j)
                xlat::cipher.working_key[j] = static_cast<std::uint8_t>(start >> (8 * j));
        }
        translate(block.data(), xlat::block_size);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * xlat::block_size);
}

template <simd_fn form>
void simd(std::uint8_t* block, std::uint32_t length)
{
    form(block, length);
}

struct simd_form {
    const char* name;
    simd_fn probe;
    translate_fn translate;
};

}  // namespace

int main(int argc, char** argv)
{
    const simd_form forms[] = {{"sse2", xlat::translate_block_sse2, simd<xlat::translate_block_sse2>},
                               {"avx2", xlat::translate_block_avx2, simd<xlat::translate_block_avx2>},
                               {"neon", xlat::translate_block_neon, simd<xlat::translate_block_neon>}};
    for (const bool new_states : {false, true}) {
        const std::string run = new_states ? "first_blocks/" : "translate_blocks/";
        if (!new_states) {
            benchmark::RegisterBenchmark((run + "literal").c_str(), translate_blocks,
                                         xlat::test::translate_block_literal, false);
            benchmark::RegisterBenchmark((run + "compact").c_str(), translate_blocks, xlat::translate_block_compact,
                                         false);
        }
        benchmark::RegisterBenchmark((run + "portable").c_str(), translate_blocks, xlat::translate_block_portable,
                                     new_states);
        for (const simd_form& f : forms) {
            std::uint8_t probe = 0;
            if (f.probe(&probe, 0))
                benchmark::RegisterBenchmark((run + f.name).c_str(), translate_blocks, f.translate, new_states);
        }
        benchmark::RegisterBenchmark((run + "product").c_str(), translate_blocks, xlat::translate_block, new_states);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
