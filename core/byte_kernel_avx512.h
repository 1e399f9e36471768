// The AVX-512 counting kernel's entry point, for core/byte_kernel.cpp only:
// built on x86-64 alone, and run only where choose_kernel() has found the
// instructions and the saved register state it needs.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BYTE_KERNEL_HAS_AVX512 1
#else
#define BYTE_KERNEL_HAS_AVX512 0
#endif

#if BYTE_KERNEL_HAS_AVX512
// count_avx512():
//   Adds the `n` bytes at `p` (any alignment, n may be 0) to the 256
//   counters `c`. The caller keeps every counter below 2^32 - n. Needs
//   AVX-512 F, BW, VBMI, VBMI2 and BITALG, GFNI and POPCNT, and an operating
//   system that saves the ZMM and opmask registers.
void count_avx512(std::uint32_t (&c)[256], const unsigned char* p, std::size_t n);
#endif
