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
#include <new>
#include <vector>

namespace vexa {

// Allocation for matrix storage and result buffers.
// Blocks of `kHugeBlockBytes` or more are aligned to 2 MiB and advised for
// transparent huge pages, so that filling a fresh large matrix costs a few
// faults instead of one per 4 KiB page. (From malloc, a call that frees two
// blocks of a few MiB lets the C library trim its heap, and the next call
// faults every page in again.) Smaller blocks come from malloc.
// A request larger than the machine's physical memory, or (from
// `kGuardBytes` on) larger than the memory available now (see
// `available_memory`), returns nullptr (Armadillo then throws std::bad_alloc)
// instead of being overcommitted and ending the process later.
void* mem_alloc(std::size_t n_bytes) noexcept;
void mem_free(void* p) noexcept;

// Requests below this size are never compared with the available memory:
// reading it costs tens of microseconds, and no such request can decide
// whether the process survives.
constexpr std::size_t kGuardBytes = std::size_t(16) << 20;

// Bytes this process can still obtain: the least of the system's
// MemAvailable, the room left under its cgroup's memory.max and the room left
// under its address-space limit (RLIMIT_AS). SIZE_MAX when none is known.
std::size_t available_memory() noexcept;

// The memory guard of a whole call. `bytes` is everything the call will
// allocate (input copies, workspace, result); when it reaches kGuardBytes and
// exceeds available_memory(), throws std::bad_alloc before anything is
// allocated.
void require_memory(std::size_t bytes);

// Byte count of n elements of T, saturating at SIZE_MAX; sums of such counts
// with `add_bytes` saturate too, so an impossible need stays impossible.
template <class T> constexpr std::size_t bytes_of(std::size_t n) noexcept {
    return n > SIZE_MAX / sizeof(T) ? SIZE_MAX : n * sizeof(T);
}
constexpr std::size_t add_bytes(std::size_t a, std::size_t b) noexcept {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}
template <class... B> constexpr std::size_t add_bytes(std::size_t a, std::size_t b, B... rest) {
    return add_bytes(add_bytes(a, b), rest...);
}

// Allocator for std::vector workspaces: their storage comes from mem_alloc,
// so it passes the same guard as matrix storage.
template <class T> struct guarded_allocator {
    using value_type = T;
    guarded_allocator() = default;
    template <class U> guarded_allocator(const guarded_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        void* p = mem_alloc(bytes_of<T>(n));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { mem_free(p); }
    template <class U> bool operator==(const guarded_allocator<U>&) const noexcept { return true; }
    template <class U> bool operator!=(const guarded_allocator<U>&) const noexcept { return false; }
};
template <class T> using workspace = std::vector<T, guarded_allocator<T>>;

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

// A row-major r x c matrix, read in place. Its storage is, byte for byte,
// the column-major storage of the c x r transpose `t()`: column i of t() is
// row i of the matrix, contiguous. Over caller-owned memory `t()` is a strict
// alias that is only ever read (memory that is not aligned for doubles is
// first copied to aligned storage). Neither copied nor moved, so the alias
// cannot leave the call that made it.
class RowMajorView {
  public:
    RowMajorView(const double* data, arma::uword n_rows, arma::uword n_cols);
    RowMajorView(const RowMajorView&) = delete;
    RowMajorView& operator=(const RowMajorView&) = delete;
    const arma::mat& t() const { return t_; }
    arma::uword n_rows() const { return t_.n_cols; }
    arma::uword n_cols() const { return t_.n_rows; }
    arma::uword n_elem() const { return t_.n_elem; }
    // Row i (contiguous, n_cols() elements).
    const double* row(arma::uword i) const { return t_.memptr() + i * t_.n_rows; }

  private:
    arma::mat t_;
};

// A row-major r x c result held as its c x r transpose `t`, whose storage is
// therefore already in the order NumPy expects.
template <class T> struct RowMajorOf {
    arma::Mat<T> t;
    RowMajorOf() = default;
    // An r x c result, contents not initialized.
    RowMajorOf(arma::uword n_rows, arma::uword n_cols) : t(n_cols, n_rows, arma::fill::none) {}
    arma::uword n_rows() const { return t.n_cols; }
    arma::uword n_cols() const { return t.n_rows; }
    T* row(arma::uword i) { return t.memptr() + i * t.n_rows; }
};
using RowMajor = RowMajorOf<double>;
using RowMajorI64 = RowMajorOf<std::int64_t>;

// All elements of m in column-major order as a row vector, taking over m's
// storage instead of copying it.
inline arma::rowvec into_row(arma::mat&& m) {
    m.reshape(1, m.n_elem); // same element count: keeps the storage
    arma::rowvec r;
    r.steal_mem(m);
    return r;
}
} // namespace vexa
