#include "numerics/linalg.hpp"

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace vexa {
namespace {

std::size_t physical_memory_bytes() {
    static const std::size_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return SIZE_MAX;
        return std::size_t(pages) * std::size_t(page_size);
    }();
    return bytes;
}

} // namespace

void* mem_alloc(std::size_t n_bytes) noexcept {
    if (n_bytes > physical_memory_bytes()) return nullptr;
    if (n_bytes >= kHugeBlockBytes) {
        const std::size_t rounded =
            (n_bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
        void* p = std::aligned_alloc(kHugePageBytes, rounded);
        if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
        return p;
    }
    // malloc's 16-byte alignment is what Armadillo checks for; an aligned
    // allocator here would cost a heap consolidation on many small requests.
    return std::malloc(n_bytes == 0 ? 1 : n_bytes);
}

void mem_free(void* p) noexcept {
    std::free(p);
}

} // namespace vexa

#if defined(VEXA_BLAS_PREFIXED)
// The bundled OpenBLAS runs every call on the calling thread. NumPy brings an
// OpenBLAS of its own, so this is a second copy in the process; its calls here
// are small (products with a few columns, inverses and eigen-decompositions
// of a few rows), and callers run vexa from thread pools, where BLAS worker
// threads only compete with the pool for the same cores. One thread also
// leaves the workers that OpenBLAS starts when it loads asleep. Set once, when
// the extension is loaded; threadpoolctl can still change it.
extern "C" void scipy_openblas_set_num_threads(int);
namespace {
[[maybe_unused]] const bool blas_on_calling_thread = (scipy_openblas_set_num_threads(1), true);
} // namespace
#endif
