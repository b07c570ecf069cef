/*
 * Exposes pair counting, upper-triangle indexing and network flattening to Python. Each def line
 * instantiates binding<F>::call for one library function, which converts the arguments, runs the
 * function and converts its result.
 */
#include "numerics/adjacency.hpp"
#include "bindings/binding.hpp"
#include "bindings/registry.hpp"

namespace vexa::py {

// Constant-time integer arithmetic: computed with the interpreter lock held.
template <> constexpr bool releases_lock<choose_two> = false;
// Both specializations must stay above register_adjacency: its def calls instantiate
// binding<F>::call, which reads releases_lock<F>, and specializing after that use is ill-formed.
template <> constexpr bool releases_lock<n_connections> = false;

void register_adjacency(nb::module_& m) {
    using namespace nb::literals;
    def<choose_two>(m, "choose_two", "n"_a,
                    "Return n*(n-1)/2 (number of unique pairs in a set of n elements).");
    // Annotations bind to the C++ parameters by position, so their order must follow the
    // signature. Defaults are spelled out here because a function pointer carries none. For n = 4
    // the count is 6, or 10 with diagonal.
    def<n_connections>(
        m, "n_connections", "n"_a, "diagonal"_a = false,
        "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.");
    def<connection_indices>(
        m, "connection_indices", "len"_a, "row"_a = -1, "diagonal"_a = false,
        "Upper-triangle index pairs for an len×len matrix.\n"
        "row=-1: 2×k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices "
        "only\n"
        "diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ...");
    def<code_connections>(
        m, "code_connections", "v"_a,
        "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).");
    // A flat 3*3 network of 9 values folds to 3 sums, or to 6 entries with diagonal.
    def<fold_directed_network>(
        m, "fold_directed_network", "v"_a, "diagonal"_a = false,
        "Fold a directed n*n flat vector to upper-triangle by summing A→B + B→A.\n"
        "diagonal=True keeps each self-connection (A→A) once: A & A, A & B, B & B, ...");
    def<network_to_vector>(m, "network_to_vector", "x"_a, "full"_a = true, "diagonal"_a = false,
                           "Flatten an adjacency matrix to a vector.\n"
                           "full=True: full n*n vector (directed)  full=False: upper-triangle "
                           "only (undirected); diagonal=True includes A & A");
    def<connection_names>(
        m, "connection_names", "v"_a, "diagonal"_a = false,
        "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] → ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
        "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']");
}

} // namespace vexa::py
