#include "numerics/presence.hpp"

#include "numerics/cancel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace vexa {
namespace {

template <class T> std::uint8_t present(T x) {
    if constexpr (std::is_floating_point_v<T>)
        return x > T(0) && std::isfinite(x);
    else
        return x > T(0);
}

} // namespace

void line_presence(const arma::mat& codes, arma::uword first, arma::uword last, Presence& out) {
    if (first == last || codes.n_rows == 0) return; // an empty table has no storage to point at
    const double* x = codes.colptr(first);
    std::uint8_t* b = out.colptr(first);
    const arma::uword n = (last - first) * codes.n_rows;
    // A double > 0 and finite has a bit pattern that, read as an unsigned
    // integer, lies in [1, bits of DBL_MAX]: +0 is 0, the sign bit puts
    // negatives (and -NaN) above, +inf and NaN are above DBL_MAX. One unsigned
    // compare per value, without branches, where two floating-point compares
    // would branch on unpredictable data.
    constexpr std::uint64_t kLargestFinite = 0x7fefffffffffffffULL;
    for (arma::uword j = 0; j < n; ++j) {
        std::uint64_t bits;
        std::memcpy(&bits, x + j, sizeof bits);
        b[j] = bits - 1 < kLargestFinite;
    }
}

template <class T>
Presence column_presence(const T* values, arma::uword n_lines, arma::uword n_codes) {
    Presence p(n_codes, n_lines);
    if (p.n_elem == 0) return p;
    constexpr arma::uword block = 4096;
    work_meter meter;
    for (arma::uword first = 0; first < n_lines; first += block) {
        const arma::uword last = std::min(n_lines, first + block);
        for (arma::uword a = 0; a < n_codes; ++a) {
            // Read through bytes: a table handed over by pickle or Arrow may
            // not be aligned for T, and memcpy compiles to a plain load.
            const auto* column =
                reinterpret_cast<const unsigned char*>(values) + a * n_lines * sizeof(T);
            std::uint8_t* out = p.memptr() + a;
            for (arma::uword i = first; i < last; ++i) {
                T x;
                std::memcpy(&x, column + i * sizeof(T), sizeof x);
                out[i * n_codes] = present(x);
            }
        }
        meter.add((last - first) * n_codes);
    }
    return p;
}

template Presence column_presence(const bool*, arma::uword, arma::uword);
template Presence column_presence(const std::int8_t*, arma::uword, arma::uword);
template Presence column_presence(const std::uint8_t*, arma::uword, arma::uword);
template Presence column_presence(const std::int16_t*, arma::uword, arma::uword);
template Presence column_presence(const std::uint16_t*, arma::uword, arma::uword);
template Presence column_presence(const std::int32_t*, arma::uword, arma::uword);
template Presence column_presence(const std::uint32_t*, arma::uword, arma::uword);
template Presence column_presence(const std::int64_t*, arma::uword, arma::uword);
template Presence column_presence(const std::uint64_t*, arma::uword, arma::uword);
template Presence column_presence(const float*, arma::uword, arma::uword);
template Presence column_presence(const double*, arma::uword, arma::uword);

} // namespace vexa
