// Adjacency utilities: connection counts, the upper-triangle order,
// connection vectors and connection names.
//
// Upper-triangle order of an n x n matrix: the positions (r, c) with r < c
// (r <= c with the diagonal), by column c, then by row r:
//   (0,1), (0,2), (1,2), (0,3), ...      or with the diagonal
//   (0,0), (0,1), (1,1), (0,2), (1,2), (2,2), ...
// Every undirected connection vector, index array and name list uses it; the
// counts and positions come from the layout of numerics/connections.hpp.
// Directed order: entry r + c*n of a flat n*n vector is element (r, c).
//
// Counts are signed 32-bit: n*(n-1)/2 fits for -65535 <= n <= 65536 and
// n*(n+1)/2 for -65536 <= n <= 65535. The products are formed in 64 bits, so
// every count in that range is exact; a count outside the 32-bit range throws
// std::overflow_error instead of wrapping.
#pragma once

#include "numerics/linalg.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// n*(n-1)/2 for any 32-bit n (negative n included: choose_two(-3) == 6).
// Throws std::overflow_error when the count exceeds 2^31 - 1.
int choose_two(int n);

// n*(n+1)/2 with the diagonal, n*(n-1)/2 without. Same range as choose_two.
int n_connections(int n, bool diagonal);

// Positions of the upper-triangle order of a len x len matrix.
// row == -1: 2 x k matrix, row 0 the row index and row 1 the column index of
// each connection; row == 0: 1 x k row indices; row == 1: 1 x k column
// indices; any other row: 1 x k zeros. A negative len gives k columns of
// zeros (k from the count formula). Throws std::overflow_error when k is out
// of the 32-bit range.
// Built row-major, in the layout the caller receives.
RowMajorI64 connection_indices(int len, int row, bool diagonal);

// Products v[r]*v[c] for every pair r < c, in upper-triangle order.
// Empty for fewer than two elements; std::overflow_error beyond 65536 elements.
arma::rowvec code_connections(const arma::rowvec& v);

// Folds a directed network given in directed order into an undirected
// connection vector: entry (r, c) is M(r, c) + M(c, r); with the diagonal,
// M(i, i) is kept once. n = round(sqrt(L)); a shorter vector is padded with
// zeros, entries past n*n are ignored. Without the diagonal, n <= 1 throws
// std::out_of_range "trimatu_ind(): requested diagonal is out of bounds".
arma::rowvec fold_directed_network(const arma::vec& v, bool diagonal);

// x is read in place, row-major.
// full: all entries of x in column-major (directed) order, any shape.
// !full && diagonal: entries (i, j) with i <= j, column by column, any shape.
// !full && !diagonal: entries (i, j) with i < j of a square x with at least
// two rows, each as x(i, j) + 0.0 (so -0.0 becomes +0.0). A non-square x
// throws std::logic_error "trimatu(): given matrix must be square sized"; a
// 0 x 0 or 1 x 1 x throws std::out_of_range "trimatu(): requested diagonal is
// out of bounds".
// An x without elements gives its empty result (or error) at once.
arma::rowvec network_to_vector(const RowMajorView& x, bool full, bool diagonal);

// The names of connection_names, described rather than built, so that the
// caller can build each name once, in its final form: for_each hands over
// the two parts of every name ("row & column") in upper-triangle order.
struct PairNames {
    static constexpr std::string_view kSeparator = " & ";
    // What holding one name costs besides its characters: the header of a
    // string object and its slot in the list (an upper bound).
    static constexpr std::size_t kBytesPerName = 80;
    std::vector<std::string> names;
    bool diagonal = false;
    std::size_t count = 0; // number of pair names
    // Calls emit(row name, column name) for every position (r, c) of the
    // upper-triangle order.
    template <class Emit> void for_each(Emit&& emit) const {
        for (std::size_t c = 0; c < names.size(); ++c) {
            const std::size_t r_end = diagonal ? c + 1 : c;
            for (std::size_t r = 0; r < r_end; ++r) emit(names[r], names[c]);
        }
    }
    // Bytes of all pair names together (saturating).
    std::size_t total_chars() const;
};

// "A & B" for every position (r, c) of the upper-triangle order, the name of
// the row code first. Names are used as given (duplicates and empty names
// included). std::overflow_error when the count exceeds the 32-bit range;
// std::bad_alloc when the names with kBytesPerName each exceed the available
// memory.
PairNames connection_names(const std::vector<std::string>& names, bool diagonal);

} // namespace vexa
