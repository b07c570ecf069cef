#include "numerics/linalg.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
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

// The number after `key` in a "key: value [kB]" file such as /proc/meminfo,
// scaled by `unit`; SIZE_MAX when the file or the key is missing.
std::size_t read_keyed(const char* path, const char* key, std::size_t unit) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return SIZE_MAX;
    char line[256];
    std::size_t value = SIZE_MAX;
    const std::size_t key_len = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, key_len) == 0) {
            value = std::strtoull(line + key_len, nullptr, 10) * unit;
            break;
        }
    }
    std::fclose(f);
    return value;
}

// The single number in a file such as memory.max; SIZE_MAX for "max" or
// when the file is missing.
std::size_t read_number(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return SIZE_MAX;
    char buf[64] = {};
    const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    if (!ok || buf[0] < '0' || buf[0] > '9') return SIZE_MAX;
    return std::strtoull(buf, nullptr, 10);
}

std::size_t room(std::size_t limit, std::size_t used) {
    if (limit == SIZE_MAX) return SIZE_MAX;
    return used == SIZE_MAX || used >= limit ? 0 : limit - used;
}

} // namespace

std::size_t available_memory() noexcept {
    std::size_t avail = read_keyed("/proc/meminfo", "MemAvailable:", 1024);
    // The cgroup's limit is what the kernel's OOM killer enforces in a
    // container, whatever the machine has free.
    avail = std::min(avail, room(read_number("/sys/fs/cgroup/memory.max"),
                                 read_number("/sys/fs/cgroup/memory.current")));
    // Under an address-space limit, reserving the memory already fails.
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        const std::size_t used = read_keyed("/proc/self/status", "VmSize:", 1024);
        avail = std::min(avail, room(std::size_t(as.rlim_cur), used));
    }
    return avail;
}

void require_memory(std::size_t bytes) {
    if (bytes >= kGuardBytes && (bytes > physical_memory_bytes() || bytes > available_memory()))
        throw std::bad_alloc();
}

void* mem_alloc(std::size_t n_bytes) noexcept {
    if (n_bytes > physical_memory_bytes()) return nullptr;
    if (n_bytes >= kGuardBytes && n_bytes > available_memory()) return nullptr;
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

namespace {

// The c x r transpose of a row-major r x c matrix at `data`.
arma::mat transposed_view(const double* data, arma::uword n_rows, arma::uword n_cols) {
    if (n_rows == 0 || n_cols == 0)
        return arma::mat(n_cols, n_rows); // no pointer into absent storage
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) != 0) {
        // An exporter may hand over unaligned memory: move the bytes to
        // aligned storage before reading doubles.
        arma::mat copy(n_cols, n_rows, arma::fill::none);
        std::memcpy(static_cast<void*>(copy.memptr()), static_cast<const void*>(data),
                    copy.n_elem * sizeof(double));
        return copy;
    }
    // Strict alias, never written: every operation takes the view as const.
    // Returned as a prvalue, so the alias is built in place, never moved.
    return arma::mat(const_cast<double*>(data), n_cols, n_rows, false, true);
}

} // namespace

RowMajorView::RowMajorView(const double* data, arma::uword n_rows, arma::uword n_cols)
    : t_(transposed_view(data, n_rows, n_cols)) {}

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
