// The fast byte counting kernel that every thread of the measurement counts with.
#pragma once

#include <cstddef>
#include <cstdint>

// Counts in progress for one file: `lanes` sub-tables of 32-bit counters.
// The fast kernel spreads neighbouring bytes over the sub-tables, so that a
// run of one byte value does not make every increment wait for the one
// before it. Their sum is folded into a 64-bit table by tally_merge().
// 8 KiB; static in the programs, never on the heap per file.
struct byte_tally {
    static constexpr int lanes = 8;
    alignas(64) std::uint32_t count[lanes][256];
    // Bytes counted since the last merge. No 32-bit counter can exceed it,
    // and tally_add() merges before it would pass 2^32 - 1.
    std::uint64_t pending;
};

// tally_clear():
//   Sets every counter of `t` and its pending count to zero.
void tally_clear(byte_tally& t);

// tally_add():
//   Counts the `n` bytes at `bytes` (any alignment, n may be 0) into `t`,
//   or, when n is small, straight into `sum`: once tally_merge(t, sum) has
//   run, `sum` holds them either way. When the pending count would pass
//   2^32 - 1, the counts so far are first added to `sum` with tally_merge(),
//   so no 32-bit counter ever wraps and inputs of any length stay exact.
//   Nothing is allocated.
void tally_add(byte_tally& t, const unsigned char* bytes, std::size_t n, std::uint64_t (&sum)[256]);

// tally_merge():
//   Adds the counters of `t` into `sum` (sum[v] gains every byte of value v
//   counted since the last merge) and clears `t`, ready for the next file.
void tally_merge(byte_tally& t, std::uint64_t (&sum)[256]);
