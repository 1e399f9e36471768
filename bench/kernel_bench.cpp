// kernel_bench: speed of the counting kernels alone, in bytes per second, for
// each kind of content, and the cost of one small file end to end.
//
// count/: the shapes of the portable kernel, the bytes counted in 4096-byte
// calls from a 64 KiB block, so the data is in the cache and only the kernel
// is measured. kernel/: each kernel this processor runs (core/byte_kernel.h)
// on 128 KiB chunks, the size the programs read, in the cache.
// small_file/: one small file from clearing the tables to its entropy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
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
void bm_tables(benchmark::State& state, content kind) {
    alignas(64) static std::uint32_t c[L][256];
    run_block(state, kind, [](const unsigned char* p, std::size_t n) { count_tables<L, W>(c, p, n); });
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

// The kinds of content of the kernel/ benchmarks: content.h's three, and
// two more that reach other paths of the vector kernels.
enum class kind { random, text, skewed, same, runs };

const char* kind_name(kind k) {
    switch (k) {
        case kind::random: return "random";
        case kind::text: return "text";
        case kind::skewed: return "skewed";
        case kind::same: return "same";
        case kind::runs: return "runs";
    }
    return "?";
}

// `n` bytes of kind `k`. skewed: 'a', 'b' or 'c' 7 times in 8, any value
// otherwise; runs: runs of one value 1 to 512 bytes long (a random value
// each), so that whole vectors of one value come and go.
std::vector<unsigned char> bytes_of(kind k, std::size_t n) {
    switch (k) {
        case kind::random: return block_of(content::random, n);
        case kind::text: return block_of(content::text, n);
        case kind::same: return block_of(content::same, n);
        case kind::skewed:
        case kind::runs: break;
    }
    std::vector<unsigned char> bytes(n);
    std::uint64_t state = 88172645463325252u;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (std::size_t i = 0; i < n;) {
        const std::uint64_t r = next();
        if (k == kind::skewed) {
            bytes[i++] = static_cast<unsigned char>(r % 8 != 0 ? 'a' + (r >> 8) % 3 : r >> 16);
            continue;
        }
        const std::size_t length = std::min<std::size_t>(1 + (r >> 8) % 512, n - i);
        std::memset(bytes.data() + i, static_cast<int>(r & 0xff), length);
        i += length;
    }
    return bytes;
}

constexpr std::size_t chunk_size = std::size_t{128} * 1024;

// Kernel `k` counting a 128 KiB chunk per iteration into the tables.
void bm_kernel(benchmark::State& state, count_kernel k, kind what) {
    const auto bytes = bytes_of(what, chunk_size);
    tally_clear(tally);
    for ([[maybe_unused]] auto _ : state) {
        tally_add_with(k, tally, bytes.data(), bytes.size(), sum);
        benchmark::ClobberMemory();
    }
    tally_merge(tally, sum);
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

// One small file of state.range(0) bytes from clearing the tables to its
// entropy, counted with kernel `k`.
void bm_small_kernel(benchmark::State& state, count_kernel k, kind what) {
    const auto bytes = bytes_of(what, static_cast<std::size_t>(state.range(0)));
    tally_clear(tally);
    for ([[maybe_unused]] auto _ : state) {
        std::memset(freq, 0, sizeof freq);
        tally_add_with(k, tally, bytes.data(), bytes.size(), freq);
        tally_merge(tally, freq);
        benchmark::DoNotOptimize(entropy_bits(freq, bytes.size()));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The benchmarks above for one kernel and kind each, as plain functions:
// Google Benchmark keeps each for the whole run.
template <count_kernel K, kind W>
void bm_kernel_of(benchmark::State& state) {
    bm_kernel(state, K, W);
}

template <count_kernel K, kind W>
void bm_small_kernel_of(benchmark::State& state) {
    bm_small_kernel(state, K, W);
}

struct kernel_variant {
    count_kernel kernel;
    kind what;
    void (*fn)(benchmark::State&);
};

template <count_kernel K>
constexpr kernel_variant kernel_variants[] = {
    {K, kind::random, bm_kernel_of<K, kind::random>}, {K, kind::text, bm_kernel_of<K, kind::text>},
    {K, kind::skewed, bm_kernel_of<K, kind::skewed>}, {K, kind::same, bm_kernel_of<K, kind::same>},
    {K, kind::runs, bm_kernel_of<K, kind::runs>},
};

template <count_kernel K>
constexpr kernel_variant small_variants[] = {
    {K, kind::random, bm_small_kernel_of<K, kind::random>},
    {K, kind::text, bm_small_kernel_of<K, kind::text>},
};

struct variant {
    const char* name;
    void (*fn)(benchmark::State&, content);
};

}  // namespace

int main(int argc, char** argv) {
    const variant kernels[] = {
        {"plain", bm_plain},               // one table of 64-bit counters: the baseline
        {"plain32", bm_plain32},           // one table of 32-bit counters
        {"tables1x8", bm_tables<1, 8>},    // one table, 8 bytes per load
        {"tables4x4", bm_tables<4, 4>},    // 4 tables, 4 bytes per load
        {"tables4x8", bm_tables<4, 8>},    // 4 tables, 8 bytes per load
        {"tables8x8", bm_tables<8, 8>},    // 8 tables, 8 bytes per load
        {"tables16x8", bm_tables<16, 8>},  // 16 tables, 8 bytes per load
        {"tables8x1", bm_tables<8, 1>},    // 8 tables, each byte loaded on its own
        {"runs4x8", bm_runs<4>},           // tables4x8, and runs of one value added at once
        {"runs8x8", bm_runs<8>},           // tables8x8, and runs of one value added at once
        {"runs16x8", bm_runs<16>},         // tables16x8, and runs of one value added at once
        {"tally", bm_tally},               // the kernel the programs use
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
    // Each kernel this processor runs; the others are left out, and said so.
    const auto add_kernel = [](const auto& variants, const auto& smalls) {
        const count_kernel k = variants[0].kernel;
        if (!kernel_runs(k, cpu_bits_here())) {
            static_cast<void>(
                std::fprintf(stderr, "kernel_bench: kernel %s cannot run here, left out\n", kernel_name(k)));
            return;
        }
        for (const auto& v : variants) {
            benchmark::RegisterBenchmark((std::string("kernel/") + kernel_name(k) + "/" + kind_name(v.what)).c_str(),
                                         v.fn);
        }
        for (const auto& v : smalls) {
            benchmark::RegisterBenchmark(
                (std::string("small_file/") + kernel_name(k) + "/" + kind_name(v.what)).c_str(), v.fn)
                ->Arg(300)
                ->Arg(512)
                ->Arg(1024)
                ->Arg(1536)
                ->Arg(2047)
                ->Arg(4096)
                ->Arg(16384);
        }
    };
    static_assert(std::size(every_kernel) == 2, "a row of benchmarks for each kernel");
    add_kernel(kernel_variants<count_kernel::portable>, small_variants<count_kernel::portable>);
    add_kernel(kernel_variants<count_kernel::avx512>, small_variants<count_kernel::avx512>);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
