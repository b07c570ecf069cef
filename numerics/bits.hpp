// Portable bit intrinsics on 64-bit words: the compiler builtins of GCC and
// Clang, the intrinsics of MSVC. Inline, constant time, no allocation.
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace vexa::bits {

// Index of the lowest set bit of x, 0 .. 63. Domain: x != 0 (the result is
// undefined for 0, as for the builtins).
inline unsigned lowest(std::uint64_t x) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index;
    _BitScanForward64(&index, x);
    return static_cast<unsigned>(index);
#else
    return static_cast<unsigned>(__builtin_ctzll(x));
#endif
}

// Number of set bits of x, 0 .. 64; any x.
inline unsigned count(std::uint64_t x) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    return static_cast<unsigned>(__popcnt64(x));
#else
    return static_cast<unsigned>(__builtin_popcountll(x));
#endif
}

} // namespace vexa::bits
