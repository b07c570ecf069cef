// Code presence: which codes are present on which lines of a table.
//
// Code a is present on line i when its value is finite and > 0; NaN,
// infinities, zero and negative values count as absent (integers: > 0;
// booleans: true). Presence is held one byte per code and line (0 or 1),
// one column per line: a c x n matrix for n lines and c codes, the storage
// of a row-major (n, c) bool array.
#pragma once

#include "numerics/linalg.hpp"

#include <cstdint>

namespace vexa {

// Code presence, one byte per code and line (0 or 1), column per line.
using Presence = arma::Mat<std::uint8_t>;

// Writes the presence of lines first .. last-1 of `codes` (c x n, one
// column per line) to the same columns of `out` (already c x n); other
// columns are left as they are. Threads may fill disjoint runs of lines of
// one `out` at once.
// Domain: first <= last <= codes.n_cols; any number of codes, none included.
// Work: O((last - first) * c), branch-free. Throws nothing.
void line_presence(const arma::mat& codes, arma::uword first, arma::uword last, Presence& out);

// The presence of a column-major (n_lines, n_codes) table of T, the storage
// of a pandas block of one dtype (value of code a on line i at
// values[a * n_lines + i]), as a c x n Presence.
// Domain: T one of bool, the signed and unsigned integers of 8 to 64 bits,
// float and double (instantiated for those only); any shape, empty
// included (`values` is then not read and may be null). `values` need not
// be aligned for T (buffers rebuilt by pickle or Arrow may not be).
// Work: O(n * c) on the calling thread, lines in blocks whose bytes of
// presence stay in cache while the codes are visited one column at a time;
// checks for cancellation (numerics/cancel.hpp) every few milliseconds.
// Errors: `cancelled` when the cancellation hook asks to stop (the partial
// result released); std::bad_alloc.
template <class T>
Presence column_presence(const T* values, arma::uword n_lines, arma::uword n_codes);

} // namespace vexa
