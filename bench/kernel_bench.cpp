// kernel_bench: speed of the counting kernels alone, in bytes per second, for
// each kind of content, and the cost of one small file end to end.
//
// The bytes are counted in 4096-byte calls from a 64 KiB block, the way the
// programs count each chunk they read, so the data is in the cache and only
// the kernel is measured.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/content.h"
#include "bench/kernel_variants.h"
#include "core/byte_kernel.h"
#include "core/histogram.h"

namespace {

constexpr std::size_t block_size = std::size_t{64} * 1024;
constexpr std::size_t call_size = 4096;

// The counts of the small-file benchmarks.
std::uint64_t freq[256];

std::vector<unsigned char> block_of(content kind, std::size_t n) {
    std::vector<unsigned char> bytes(n);
    content_source(kind).fill(bytes.data(), bytes.size());
    return bytes;
}

// Runs `count(p, n)` over the block in call_size pieces for every iteration.
template <typename Count>
void run_block(benchmark::State& state, content kind, Count count) {
    const auto bytes = block_of(kind, block_size);
    for ([[maybe_unused]] auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += call_size) count(bytes.data() + at, call_size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

std::uint64_t sum[256];
std::uint32_t one32[256];
byte_tally tally;

template <int L, int W>
void bm_lanes(benchmark::State& state, content kind) {
    alignas(64) static std::uint32_t c[L][256];
    run_block(state, kind, [](const unsigned char* p, std::size_t n) { count_lanes<L, W>(c, p, n); });
    benchmark::DoNotOptimize(c);
}

template <int L>
void bm_runs(benchmark::State& state, content kind) {
    alignas(64) static std::uint32_t c[L][256];
    run_block(state, kind, [](const unsigned char* p, std::size_t n) { count_runs<L>(c, p, n); });
    benchmark::DoNotOptimize(c);
}

void bm_plain(benchmark::State& state, content kind) {
    run_block(state, kind, [](const unsigned char* p, std::size_t n) { count_plain(p, n, sum); });
    benchmark::DoNotOptimize(sum);
}

void bm_plain32(benchmark::State& state, content kind) {
    run_block(state, kind, [](const unsigned char* p, std::size_t n) { count_plain32(one32, p, n); });
    benchmark::DoNotOptimize(one32);
}

void bm_tally(benchmark::State& state, content kind) {
    tally_clear(tally);
    run_block(state, kind, [](const unsigned char* p, std::size_t n) { tally_add(tally, p, n, sum); });
    tally_merge(tally, sum);
    benchmark::DoNotOptimize(sum);
}

// One 1 KiB file from clearing the tables to its entropy, without the I/O:
// the per-file work that matters when many small files are measured.
constexpr std::size_t small_file = 1024;

void bm_small_plain(benchmark::State& state, content kind) {
    const auto bytes = block_of(kind, small_file);
    for ([[maybe_unused]] auto _ : state) {
        std::memset(freq, 0, sizeof freq);
        count_plain(bytes.data(), bytes.size(), freq);
        benchmark::DoNotOptimize(entropy_bits(freq, bytes.size()));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void bm_small_tally(benchmark::State& state, content kind) {
    const auto bytes = block_of(kind, small_file);
    tally_clear(tally);
    for ([[maybe_unused]] auto _ : state) {
        std::memset(freq, 0, sizeof freq);
        tally_add(tally, bytes.data(), bytes.size(), freq);
        tally_merge(tally, freq);
        benchmark::DoNotOptimize(entropy_bits(freq, bytes.size()));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

struct variant {
    const char* name;
    void (*fn)(benchmark::State&, content);
};

}  // namespace

int main(int argc, char** argv) {
    const variant kernels[] = {
        {"plain", bm_plain},             // one table of 64-bit counters: the baseline
        {"plain32", bm_plain32},         // one table of 32-bit counters
        {"lanes1x8", bm_lanes<1, 8>},    // one table, 8 bytes per load
        {"lanes4x4", bm_lanes<4, 4>},    // 4 tables, 4 bytes per load
        {"lanes4x8", bm_lanes<4, 8>},    // 4 tables, 8 bytes per load
        {"lanes8x8", bm_lanes<8, 8>},    // 8 tables, 8 bytes per load
        {"lanes16x8", bm_lanes<16, 8>},  // 16 tables, 8 bytes per load
        {"lanes8x1", bm_lanes<8, 1>},    // 8 tables, each byte loaded on its own
        {"runs4x8", bm_runs<4>},         // lanes4x8, and runs of one value added at once
        {"runs8x8", bm_runs<8>},         // lanes8x8, and runs of one value added at once
        {"runs16x8", bm_runs<16>},       // lanes16x8, and runs of one value added at once
        {"tally", bm_tally},             // the kernel the programs use
    };
    const variant small[] = {
        {"small_file/plain", bm_small_plain},
        {"small_file/tally", bm_small_tally},
    };
    for (const content kind : {content::random, content::same, content::text}) {
        for (const auto& k : kernels) {
            benchmark::RegisterBenchmark((std::string("count/") + k.name + "/" + content_name(kind)).c_str(), k.fn,
                                         kind);
        }
        for (const auto& k : small) {
            benchmark::RegisterBenchmark((std::string(k.name) + "/" + content_name(kind)).c_str(), k.fn, kind);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
