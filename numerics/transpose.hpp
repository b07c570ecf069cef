// Transposing copies between row-major (NumPy) and column-major (Armadillo)
// storage of 8-byte elements. Every element's bits are copied unchanged, NaN
// payloads included.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vexa {
namespace detail {

// Tile edge for the transposing copies: a 32 x 32 tile of 8-byte elements
// (8 KiB read, 8 KiB written) stays in L1 while both sides are walked.
constexpr std::size_t kTile = 32;

// Rows s0..s3 at columns j, j + 1 into columns j, j + 1 of the destination
// (column length `ld`), starting at row i: a 4 x 2 block. With SSE2 the
// block moves through registers in 64-bit lanes, so every element's bits are
// copied unchanged (NaN payloads included).
template <class T>
inline void move_4x2(const T* s0, const T* s1, const T* s2, const T* s3, T* d0, std::size_t ld) {
    T* d1 = d0 + ld;
#if defined(__SSE2__)
    const auto load = [](const T* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const auto store = [](T* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
    const __m128i a = load(s0), b = load(s1), c = load(s2), d = load(s3);
    store(d0, _mm_unpacklo_epi64(a, b));
    store(d0 + 2, _mm_unpacklo_epi64(c, d));
    store(d1, _mm_unpackhi_epi64(a, b));
    store(d1 + 2, _mm_unpackhi_epi64(c, d));
#else
    d0[0] = s0[0], d0[1] = s1[0], d0[2] = s2[0], d0[3] = s3[0];
    d1[0] = s0[1], d1[1] = s1[1], d1[2] = s2[1], d1[3] = s3[1];
#endif
}

} // namespace detail

// dst[j * rows + i] = src[i * cols + j]: a rows x cols row-major block copied
// into column-major order (or, read the other way, column-major into
// row-major). Tiled so that neither side is walked with a large stride.
template <class T> void transpose_copy(const T* src, std::size_t rows, std::size_t cols, T* dst) {
    static_assert(sizeof(T) == 8, "8-byte elements");
    if (rows == 1 || cols == 1) {
        std::memcpy(dst, src, rows * cols * sizeof(T));
        return;
    }
    using detail::kTile;
    for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
        const std::size_t i1 = std::min(rows, i0 + kTile);
        for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
            const std::size_t j1 = std::min(cols, j0 + kTile);
            std::size_t i = i0;
            for (; i + 4 <= i1; i += 4) {
                const T* s0 = src + i * cols;
                const T* s1 = s0 + cols;
                const T* s2 = s1 + cols;
                const T* s3 = s2 + cols;
                std::size_t j = j0;
                for (; j + 2 <= j1; j += 2)
                    detail::move_4x2(s0 + j, s1 + j, s2 + j, s3 + j, dst + j * rows + i, rows);
                for (; j < j1; ++j) {
                    T* d0 = dst + j * rows + i;
                    d0[0] = s0[j];
                    d0[1] = s1[j];
                    d0[2] = s2[j];
                    d0[3] = s3[j];
                }
            }
            for (; i < i1; ++i)
                for (std::size_t j = j0; j < j1; ++j) dst[j * rows + i] = src[i * cols + j];
        }
    }
}

} // namespace vexa
