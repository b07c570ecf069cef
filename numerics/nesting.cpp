#include "numerics/nesting.hpp"

#include "numerics/cancel.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace vexa {
namespace {

// Entries of the table examined per block of lines: bounds the working
// lists to max(kBlockEntries, n) indices whatever the number of lines (a
// block holds at least one line).
constexpr arma::uword kBlockEntries = arma::uword(1) << 18;

bool present(double v) {
    // Non-short-circuit: the scans below stay free of data-dependent branches.
    return (v > 0.0) & (v < std::numeric_limits<double>::infinity());
}

// Working lists of one block of lines, reused from block to block.
struct LineBlock {
    std::vector<std::uint32_t> by_col; // present lines of column c at [c * nl, c * nl + count[c])
    std::vector<arma::uword> count;    // present lines per column
    std::vector<arma::uword> offset;   // start of each line's run in by_line
    std::vector<arma::uword> by_line;  // present codes, line after line, ascending
};

// Lists the present lines of `group` columns (x[q], nl values each) into
// dst[q], without branching on the data: every line index is stored, and the
// cursor advances only past present ones. The columns' cursors are
// independent, so their updates overlap.
template <arma::uword group>
void compact_present(const double* const* x, std::uint32_t* const* dst, arma::uword nl,
                     arma::uword* count) {
    arma::uword k[group] = {};
    for (arma::uword l = 0; l < nl; ++l) {
        for (arma::uword q = 0; q < group; ++q) {
            dst[q][k[q]] = std::uint32_t(l);
            k[q] += present(x[q][l]);
        }
    }
    for (arma::uword q = 0; q < group; ++q) count[q] = k[q];
}

// Adds the counts of lines [l0, l1) (at most kBlockEntries / n of them, so
// fewer than 2^32) to the upper triangle and diagonal of `co`. Each
// column's run of lines is read once, contiguously, and its present lines
// compacted; a counting sort then lists the present codes of every line in
// ascending column order, so every pair is counted once at
// (smaller, larger) and only present entries cost an increment.
void count_lines(const arma::mat& codes, arma::uword l0, arma::uword l1, imat64& co, LineBlock& w,
                 work_meter& meter) {
    const arma::uword nl = l1 - l0, n = codes.n_cols;
    w.by_col.resize(nl * n);
    w.count.resize(n);
    constexpr arma::uword kGroup = 4;
    const double* x[kGroup];
    std::uint32_t* dst[kGroup];
    arma::uword c = 0;
    for (; c < n; c += kGroup) {
        const arma::uword g = std::min(kGroup, n - c);
        for (arma::uword q = 0; q < g; ++q) {
            x[q] = codes.colptr(c + q) + l0;
            dst[q] = w.by_col.data() + (c + q) * nl;
        }
        if (g == kGroup)
            compact_present<kGroup>(x, dst, nl, &w.count[c]);
        else
            for (arma::uword q = 0; q < g; ++q)
                compact_present<1>(x + q, dst + q, nl, &w.count[c + q]);
    }
    // Lines' counts from the compacted lists: only present entries.
    w.offset.assign(nl + 1, 0);
    for (c = 0; c < n; ++c) {
        const std::uint32_t* lines = w.by_col.data() + c * nl;
        for (arma::uword i = 0; i < w.count[c]; ++i) ++w.offset[lines[i] + 1];
    }
    for (arma::uword l = 0; l < nl; ++l) w.offset[l + 1] += w.offset[l];
    w.by_line.resize(w.offset[nl]);
    std::vector<arma::uword> next(w.offset.begin(), w.offset.end() - 1);
    for (c = 0; c < n; ++c) {
        const std::uint32_t* lines = w.by_col.data() + c * nl;
        for (arma::uword i = 0; i < w.count[c]; ++i) w.by_line[next[lines[i]]++] = c;
    }
    for (arma::uword l = 0; l < nl; ++l) {
        const arma::uword* p = w.by_line.data() + w.offset[l];
        const arma::uword np = w.offset[l + 1] - w.offset[l];
        for (arma::uword b = 0; b < np; ++b) {
            std::int64_t* col = co.colptr(p[b]);
            for (arma::uword a = 0; a < b; ++a) ++col[p[a]];
            ++col[p[b]];
        }
        meter.add(np * np / 2);
    }
    meter.add(nl * n);
}

imat64 two_columns(const std::vector<std::int64_t>& first,
                   const std::vector<std::int64_t>& second) {
    imat64 m(first.size(), 2, arma::fill::none);
    if (first.empty()) return m; // no column pointers into an empty matrix
    std::copy(first.begin(), first.end(), m.colptr(0));
    std::copy(second.begin(), second.end(), m.colptr(1));
    return m;
}

} // namespace

// Co-occurrence: one read of every entry for presence, then increments for
// present entries only (p*(p-1)/2 pairs for a line with p present codes),
// blocks of lines at a time; finally the lower
// triangle mirrored from the upper. Duplicates and candidates: O(n^2) scans
// of the counts. Codes i and j are duplicates exactly when
// co(i, j) == co(i, i) == co(j, j) > 0, i.e. when they share all their lines.
NestingCandidates nesting_candidates(const arma::mat& codes, double threshold, int min_rows) {
    if (!(threshold > 0.0 && threshold <= 1.0)) {
        throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
    }
    if (min_rows < 0) throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");

    const arma::uword n_lines = codes.n_rows, n = codes.n_cols;
    // A table with no lines can name any number of codes, so n * n counts
    // may not fit in a size in bytes (from 2^32 codes on the element count
    // itself wraps around, leaving a matrix too small for its shape): such a
    // count matrix cannot exist, like one larger than memory.
    if (n > 0 && n > std::numeric_limits<std::size_t>::max() / sizeof(std::int64_t) / n) {
        throw std::bad_alloc();
    }
    NestingCandidates r;
    r.cooccurrence.zeros(n, n);
    imat64& co = r.cooccurrence;

    const arma::uword block_lines =
        std::max<arma::uword>(1, kBlockEntries / std::max<arma::uword>(n, 1));
    LineBlock work;
    work_meter meter;
    for (arma::uword l0 = 0; n > 0 && l0 < n_lines; l0 += block_lines) {
        count_lines(codes, l0, std::min(n_lines, l0 + block_lines), co, work, meter);
    }
    for (arma::uword c = 0; c < n; ++c) {
        for (arma::uword row = 0; row < c; ++row) co(c, row) = co(row, c);
    }

    const auto duplicate = [&co](arma::uword i, arma::uword j) {
        return co(i, i) > 0 && co(i, j) == co(i, i) && co(i, j) == co(j, j);
    };

    std::vector<std::int64_t> dup_i, dup_j;
    for (arma::uword i = 0; i < n; ++i) {
        meter.add(n);
        for (arma::uword j = i + 1; j < n; ++j) {
            if (duplicate(i, j)) {
                dup_i.push_back(std::int64_t(i));
                dup_j.push_back(std::int64_t(j));
            }
        }
    }

    // min_rows 0 acts as 1: a sub must occur at all.
    const std::int64_t min_count = std::max<std::int64_t>(min_rows, 1);
    std::vector<std::int64_t> subs, parents;
    std::vector<double> containment;
    for (arma::uword s = 0; s < n; ++s) {
        const std::int64_t c = co(s, s);
        if (c < min_count) continue;
        meter.add(n);
        for (arma::uword p = 0; p < n; ++p) {
            if (p == s || duplicate(s, p)) continue;
            const std::int64_t e = co(s, p);
            const double f = double(e) / double(c);
            // The parent must also occur on a line without the sub.
            if (f >= threshold && co(p, p) > e) {
                subs.push_back(std::int64_t(s));
                parents.push_back(std::int64_t(p));
                containment.push_back(f);
            }
        }
    }

    r.pairs = two_columns(subs, parents);
    r.containment = arma::vec(containment);
    r.duplicates = two_columns(dup_i, dup_j);
    return r;
}

} // namespace vexa
