#include "numerics/window_ring.hpp"

#include <stdexcept>
#include <string>

namespace vexa {
namespace {

[[noreturn]] void fail_invalid(const char* who, const std::string& what) {
    throw std::invalid_argument(std::string(who) + ": " + what);
}

} // namespace

void check_count(const char* who, const char* name, const LineIds& ids, arma::uword n_lines,
                 std::int64_t count) {
    if (count < 0) fail_invalid(who, std::string(name) + " count is < 0");
    if (ids.n_elem != n_lines)
        fail_invalid(who, std::string(name) + " must hold one id per line (" +
                              std::to_string(n_lines) + "); got " + std::to_string(ids.n_elem));
    // Dense ids from a factorization never outnumber the lines; the check
    // keeps a wrong count from allocating state for nothing.
    if (arma::uword(count) > n_lines)
        fail_invalid(who, std::string("more ") + name + " than lines");
}

void check_ids(const char* who, const char* name, const LineIds& ids, arma::uword n_lines,
               std::int64_t count) {
    check_count(who, name, ids, n_lines, count);
    // An id is valid when neither id nor count-1-id is negative: the sign
    // bit of their OR, gathered over all ids, flags any invalid one.
    // Subtractions and ORs only (unsigned, so nothing overflows), which
    // vectorize, where a compare per id would not on every target.
    const auto top = static_cast<std::uint64_t>(count) - 1;
    std::uint64_t bad = 0;
    for (const std::int64_t id : ids) {
        const auto u = static_cast<std::uint64_t>(id);
        bad |= u | (top - u);
    }
    if ((bad >> 63) == 0) return;
    arma::uword i = 0;
    while (ids[i] >= 0 && ids[i] < count) ++i;
    throw std::out_of_range(std::string(who) + ": " + name + " id out of range (id " +
                            std::to_string(ids[i]) + " at line " + std::to_string(i) +
                            ", expected 0 .. " + std::to_string(count - 1) + ")");
}

WindowRing::WindowRing(const char* who, arma::uword n_lines, arma::uword n_codes,
                       const LineIds& segments, std::int64_t n_segments, std::int64_t window)
    : n_codes_(n_codes), words_(ring::words_of(n_codes)), window_(window) {
    if (window < 0) fail_invalid(who, "window must be >= 0 (0: the whole segment)");
    // Counts are 32-bit: a window never holds more lines than the table.
    if (n_lines >= (arma::uword(1) << 32))
        throw std::length_error(std::string(who) + ": 2^32 lines or more");
    check_count(who, "segments", segments, n_lines, n_segments);
    if (window <= ring::kScanLines) {
        allocate(n_segments, nullptr);
        return;
    }
    // A long window's ring is as long as its segment at most: the lengths
    // are counted, so the ids are checked here, before they index anything.
    check_ids(who, "segments", segments, n_lines, n_segments);
    workspace<std::uint32_t> length(static_cast<std::size_t>(n_segments), 0);
    for (const std::int64_t id : segments) ++length[static_cast<std::size_t>(id)];
    allocate(n_segments, length.data());
}

WindowRing::WindowRing(arma::uword n_codes, std::int64_t window,
                       const std::vector<std::uint64_t>& lengths)
    : n_codes_(n_codes), words_(ring::words_of(n_codes)), window_(window) {
    workspace<std::uint32_t> length(lengths.begin(), lengths.end());
    allocate(static_cast<std::int64_t>(lengths.size()), length.data());
}

void WindowRing::allocate(std::int64_t n_segments, const std::uint32_t* lengths) {
    const auto n_seg = static_cast<std::size_t>(n_segments);
    union_.assign(n_seg * words_, 0);
    if (window_ == 0) return;
    head_.assign(n_seg, 0);
    if (window_ <= ring::kScanLines) {
        ring_.assign(n_seg * std::size_t(window_ - 1) * words_, 0);
        return;
    }
    capacity_.resize(n_seg);
    offset_.resize(n_seg);
    std::uint64_t slots = 0;
    for (std::size_t s = 0; s < n_seg; ++s) {
        capacity_[s] = static_cast<std::uint32_t>(std::min<std::int64_t>(lengths[s], window_));
        offset_[s] = slots;
        slots += capacity_[s];
    }
    ring_.assign(slots * words_, 0);
    counts_.assign(n_seg * n_codes_, 0);
}

} // namespace vexa
