// Bytes per second of the block translation: the literal form against the
// product's forms, in the same run.
#include <benchmark/benchmark.h>

#include <vector>

#include "cipher/cipher.h"
#include "support/literal.h"

namespace {

using translate_fn = void (*)(std::uint8_t*, std::uint32_t);

void translate_blocks(benchmark::State& state, translate_fn translate)
{
    xlat::reset_random();
    xlat::store_key("Bench42");
    xlat::build_translation_table();
    xlat::reset_key_cursor();
    std::vector<std::uint8_t> block(xlat::block_size, 0x5A);
    for (auto _ : state) {
        translate(block.data(), xlat::block_size);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * xlat::block_size);
}

}  // namespace

void sse2(std::uint8_t* block, std::uint32_t length) { xlat::translate_block_sse2(block, length); }
void avx2(std::uint8_t* block, std::uint32_t length) { xlat::translate_block_avx2(block, length); }

BENCHMARK_CAPTURE(translate_blocks, literal, xlat::test::translate_block_literal);
BENCHMARK_CAPTURE(translate_blocks, portable, xlat::translate_block_portable);
BENCHMARK_CAPTURE(translate_blocks, sse2, sse2);
BENCHMARK_CAPTURE(translate_blocks, avx2, avx2);
BENCHMARK_CAPTURE(translate_blocks, product, xlat::translate_block);

BENCHMARK_MAIN();
