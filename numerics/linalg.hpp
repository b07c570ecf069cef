// The one way the numerics include Armadillo.
//
// Armadillo is configured here, identically for every translation unit:
//  - warnings off (level 0): the library never writes to stdout or stderr;
//  - bounds and size checks stay on: their exceptions and messages reach callers;
//  - all matrix memory comes from `mem_alloc`/`mem_free` below;
//  - header-only (no runtime wrapper library): BLAS/LAPACK are called directly;
//    a bundled OpenBLAS runs on the calling thread only (linalg.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa {

// Allocation for matrix storage and result buffers.
// Blocks of `kHugeBlockBytes` or more are aligned to 2 MiB and advised for
// transparent huge pages, so that filling a fresh large matrix costs a few
// faults instead of one per 4 KiB page. (From malloc, a call that frees two
// blocks of a few MiB lets the C library trim its heap, and the next call
// faults every page in again.) Smaller blocks come from malloc.
// A request larger than the machine's physical memory returns nullptr
// (Armadillo then throws std::bad_alloc) instead of being overcommitted and
// ending the process later.
void* mem_alloc(std::size_t n_bytes) noexcept;
void mem_free(void* p) noexcept;

constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;
constexpr std::size_t kHugeBlockBytes = std::size_t(2) << 20;

} // namespace vexa

#define ARMA_WARN_LEVEL 0
// With the bundled OpenBLAS, whose routines are named scipy_dgemm_ and so on,
// the build generates blas_prefix.hpp: it maps each name Armadillo calls to
// the prefixed one, and must precede <armadillo>.
#if defined(VEXA_BLAS_PREFIXED)
#include "blas_prefix.hpp"
#endif
#define ARMA_ALIEN_MEM_ALLOC_FUNCTION vexa::mem_alloc
#define ARMA_ALIEN_MEM_FREE_FUNCTION vexa::mem_free
#include <armadillo>

namespace vexa {
// Column-major matrix of signed 64-bit integers (index and count results).
using imat64 = arma::Mat<std::int64_t>;

// All elements of m in column-major order as a row vector, taking over m's
// storage instead of copying it.
inline arma::rowvec into_row(arma::mat&& m) {
    m.reshape(1, m.n_elem); // same element count: keeps the storage
    arma::rowvec r;
    r.steal_mem(m);
    return r;
}
} // namespace vexa
