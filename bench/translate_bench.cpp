// Bytes per second of the block translation: the literal form against every
// form of the product that this build and this processor have, in the same
// run. translate_blocks runs on through one file, whose blocks soon start
// from lane states seen before (their draws and plans are then looked up);
// first_blocks starts each block from a lane state not seen before, as the
// first blocks of a file do; in_a_run is translate_blocks with each block
// copied in from 256 MiB of memory and back out, as the page cache's copies
// do in a run, which leaves the caches as a run leaves them. Only the
// translation is timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cipher/internal.h"
#include "support/literal.h"

namespace {

using xlat::translate_fn;

enum class blocks { of_a_long_file, first_of_files, in_a_run };

void translate_blocks(benchmark::State& state, translate_fn translate, blocks which)
{
    const auto owned = std::make_unique<xlat::cipher_state>();
    xlat::cipher_state& cipher = *owned;
    xlat::reset_random(cipher);
    xlat::store_key(cipher, "Bench42");
    xlat::build_translation_table(cipher);
    xlat::reset_key_cursor(cipher);
    std::vector<std::uint8_t> block(xlat::block_size, 0x5A);
    std::vector<std::uint8_t> file(which == blocks::in_a_run ? std::size_t{256} << 20 : 0, 0x5A);
    std::size_t at = 0;
    std::uint64_t start = 0x0123456789ABCDEF;
    for (auto _ : state) {
        if (which == blocks::first_of_files) {  // a few nanoseconds: not worth pausing the clock for
            start = start * 6364136223846793005u + 1442695040888963407u;
            for (std::size_t j = 0; j < sizeof cipher.file.working_key; ++j)
                cipher.file.working_key[j] = static_cast<std::uint8_t>(start >> (8 * j));
        }
        if (which == blocks::in_a_run)
            std::memcpy(block.data(), file.data() + at, block.size());
        const auto began = std::chrono::steady_clock::now();
        translate(cipher, block.data(), xlat::block_size);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        if (which == blocks::in_a_run) {
            std::memcpy(file.data() + at, block.data(), block.size());
            at = (at + block.size()) % file.size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * xlat::block_size);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::pair<blocks, const char*> runs[] = {{blocks::of_a_long_file, "translate_blocks/"},
                                                   {blocks::first_of_files, "first_blocks/"},
                                                   {blocks::in_a_run, "in_a_run/"}};
    const auto add = [](const std::string& name, translate_fn translate, blocks which) {
        benchmark::RegisterBenchmark(name.c_str(), translate_blocks, translate, which)->UseManualTime();
    };
    for (const auto& [which, run] : runs) {
        if (which == blocks::of_a_long_file)
            add(run + std::string("literal"), xlat::test::translate_block_literal, which);
        for (std::size_t i = 0; i < xlat::translation_form_count; ++i) {
            const xlat::translation_form& form = xlat::translation_forms[i];
            if (form.available())
                add(run + std::string(form.name), form.translate, which);
        }
        add(run + std::string("product"), xlat::translate_block, which);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
