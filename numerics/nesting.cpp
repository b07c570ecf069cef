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

bool present(double v) {
    // Non-short-circuit: the scans below stay free of data-dependent branches.
    return (v > 0.0) & (v < std::numeric_limits<double>::infinity());
}

// Adds the counts of one line (n values, contiguous) to the upper triangle
// and diagonal of `co`. The present codes are listed in ascending order
// without branching on the data (every index is stored, the cursor advances
// only past present ones), so every pair is counted once at (smaller,
// larger) and only present entries cost an increment.
void count_line(const double* line, arma::uword n, imat64& co, arma::uword* codes,
                work_meter& meter) {
    arma::uword np = 0;
    for (arma::uword c = 0; c < n; ++c) {
        codes[np] = c;
        np += present(line[c]);
    }
    for (arma::uword b = 0; b < np; ++b) {
        std::int64_t* col = co.colptr(codes[b]);
        for (arma::uword a = 0; a < b; ++a) ++col[codes[a]];
        ++col[codes[b]];
    }
    meter.add(n + np * (np + 1) / 2); // the line's entries and its pairs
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

// Co-occurrence: one read of every entry for presence, line by line (each
// line contiguous in the row-major table), then increments for present
// entries only (p*(p-1)/2 pairs for a line with p present codes); finally
// the lower triangle mirrored from the upper. Duplicates and candidates: O(n^2) scans
// of the counts. Codes i and j are duplicates exactly when
// co(i, j) == co(i, i) == co(j, j) > 0, i.e. when they share all their lines.
NestingCandidates nesting_candidates(const RowMajorView& codes, double threshold, int min_rows) {
    if (!(threshold > 0.0 && threshold <= 1.0)) {
        throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
    }
    if (min_rows < 0) throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");

    const arma::uword n_lines = codes.n_rows(), n = codes.n_cols();
    // A table with no lines can name any number of codes, so n * n counts
    // may not fit in a size in bytes (from 2^32 codes on the element count
    // itself wraps around, leaving a matrix too small for its shape): such a
    // count matrix cannot exist, like one larger than memory.
    if (n > 0 && n > std::numeric_limits<std::size_t>::max() / sizeof(std::int64_t) / n) {
        throw std::bad_alloc();
    }
    // The count matrix and the present codes of one line.
    require_memory(add_bytes(bytes_of<std::int64_t>(n * n), bytes_of<arma::uword>(n)));
    NestingCandidates r;
    r.cooccurrence.t.zeros(n, n);
    imat64& co = r.cooccurrence.t;
    workspace<arma::uword> line_codes(n);
    work_meter meter;
    for (arma::uword l = 0; n > 0 && l < n_lines; ++l)
        count_line(codes.row(l), n, co, line_codes.data(), meter);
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
