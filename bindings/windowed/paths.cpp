// vexa._windowed: the kernels behind vexa.paths and vexa.following. Array
// conventions: see module.hpp; points arrive as (lines, m) arrays, read as
// m x n matrices, and loadings as Fortran-ordered (connections, m) arrays.
#include "bindings/windowed/module.hpp"

#include "numerics/following.hpp"
#include "numerics/paths.hpp"

#include <nanobind/stl/optional.h>

#include <cstdint>
#include <optional>

namespace nb = nanobind;
using namespace nb::literals;

namespace vexa::windowed {
namespace {

using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Columns = nb::ndarray<const double, nb::ndim<2>, nb::f_contig, nb::device::cpu>;

// The column count 1 matters only when misaligned data is copied; the aligned view is built from
// the length alone. A view borrows the array's memory, so the array must outlive the vector.
arma::vec vector(const Vector& a) {
    return view_or_copy<arma::vec>(a.data(), a.shape(0), 1);
}

// A Fortran-ordered (k, m) array as the k x m matrix over its storage.
arma::mat columns(const Columns& a) {
    // Unlike by_line, the shape is not swapped: Fortran order already is Armadillo's column-major
    // order. For a (6, 2) array, column 1 starts at element 6 in both.
    return view_or_copy<arma::mat>(a.data(), a.shape(0), a.shape(1));
}

// The length is read before the move, since moving may leave `v` empty. `v` is moved from even if
// an lvalue is passed, so callers hand over only vectors they are done with. T must have the size
// of the element type, which adopt asserts.
template <class T, class V> auto column(V&& v) {
    const std::size_t shape[1] = {v.n_elem};
    return adopt<T>(std::move(v), shape);
}

} // namespace

void bind_paths(nb::module_& m) {
    m.def(
        "running_paths",
        [](const Table<bool>& presence, const Ids& units, std::int64_t n_units, const Ids& segments,
           std::int64_t n_segments, std::int64_t window, const Vector& centre,
           const Columns& loadings, bool reset_by_segment, unsigned threads, bool ordered) {
            // The views are built inside the lambda and last until the kernel returns. Presence is
            // read with one column per line, while loadings keep their (connections, m) shape.
            arma::mat points = py::run_unlocked([&] {
                return vexa::running_paths(by_line<std::uint8_t>(presence), ids(units), n_units,
                                           ids(segments), n_segments, window, vector(centre),
                                           columns(loadings), reset_by_segment, threads,
                                           kind(ordered));
            });
            // The kernel returns one column per line, m x lines, so 100 lines placed in 2
            // dimensions come as 2 x 100 and leave as (100, 2).
            return rows<double>(std::move(points));
        },
        "presence"_a, "units"_a, "n_units"_a, "segments"_a, "n_segments"_a, "window"_a, "centre"_a,
        "loadings"_a, "reset_by_segment"_a, "threads"_a, "ordered"_a = false,
        "(lines, m) float64: each line's running network of its unit, placed by centre and "
        "loadings (connections, m; Fortran order); window 0 = whole segment.");
    m.def(
        "follow",
        [](const Table<bool>& presence, const Ids& units, std::int64_t n_units, const Ids& segments,
           std::int64_t n_segments, std::int64_t window, std::optional<Ids> pairs_a,
           std::optional<Ids> pairs_b, std::optional<Vector> centre,
           std::optional<Columns> loadings, std::optional<Table<double>> points, int statistic,
           bool by_pair, std::int64_t max_lag, std::int64_t min_pairs, std::int64_t permutations,
           std::int64_t stop_after, std::uint64_t seed, unsigned threads, bool ordered) {
            // These locals must live until follow returns, because it is given the addresses of
            // `pa`, `pb` and `pts`. An argument left as None becomes an empty vector or matrix
            // here.
            const vexa::LineIds pa = pairs_a ? ids(*pairs_a) : vexa::LineIds();
            const vexa::LineIds pb = pairs_b ? ids(*pairs_b) : vexa::LineIds();
            const vexa::Presence pr = by_line<std::uint8_t>(presence);
            const vexa::LineIds u = ids(units), s = ids(segments);
            const arma::vec c = centre ? vector(*centre) : arma::vec();
            const arma::mat l = loadings ? columns(*loadings) : arma::mat();
            // Points arrive row-major as (lines, m) and so go through by_line, giving one column
            // per line; the Fortran-ordered loadings above go through columns instead.
            const arma::mat pts = points ? by_line<double>(*points) : arma::mat();
            // The braces fill the table by position, so their order must follow the declaration of
            // FollowingTable. Absent points are marked by a null pointer, while an absent centre
            // or loadings are passed on as empty.
            const vexa::FollowingTable table{
                pr,           u, n_units, s, n_segments, window, c, l, points ? &pts : nullptr,
                kind(ordered)};
            vexa::FollowingSpec spec;
            // The number is cast as it stands, so the codes in the docstring below and the values
            // of the enum must be kept in step.
            spec.statistic = static_cast<vexa::FollowStatistic>(statistic);
            spec.by_pair = by_pair;
            spec.max_lag = max_lag;
            spec.min_pairs = min_pairs;
            spec.permutations = permutations;
            spec.stop_after = stop_after;
            spec.seed = seed;
            // Only the kernel runs unlocked; the dict is built after it has returned, because
            // creating Python objects needs the interpreter lock.
            vexa::FollowingRows r = py::run_unlocked([&] {
                return vexa::follow(table, pairs_a ? &pa : nullptr, pairs_b ? &pb : nullptr, spec,
                                    threads);
            });
            // Each member of `r` is moved into its array exactly once and is not read again. The
            // template argument names the dtype: int64 for ids, lags and counts, double for
            // distances and p-values.
            nb::dict out;
            out["segment"] = column<std::int64_t>(std::move(r.segment));
            out["a"] = column<std::int64_t>(std::move(r.unit_a));
            out["b"] = column<std::int64_t>(std::move(r.unit_b));
            out["best_lag"] = column<std::int64_t>(std::move(r.best_lag));
            out["best_distance"] = column<double>(std::move(r.best_distance));
            out["lag0_distance"] = column<double>(std::move(r.lag0_distance));
            out["n_compared"] = column<std::int64_t>(std::move(r.n_compared));
            out["n_segments"] = column<std::int64_t>(std::move(r.n_segments));
            out["p_value"] = column<double>(std::move(r.p_value));
            out["draws"] = column<std::int64_t>(std::move(r.draws));
            // The three matrices hold one column per result row and one matrix row per lag, so
            // rows turns them into (rows, lags) arrays that line up with the columns above.
            out["curve"] = rows<double>(std::move(r.curve));
            out["lo"] = rows<double>(std::move(r.lo));
            out["hi"] = rows<double>(std::move(r.hi));
            // A plain value, not an array per result row.
            out["lag_span"] = r.lag_span;
            return out;
        },
        "presence"_a, "units"_a, "n_units"_a, "segments"_a, "n_segments"_a, "window"_a,
        "pairs_a"_a.none(), "pairs_b"_a.none(), "centre"_a.none(), "loadings"_a.none(),
        "points"_a.none(), "statistic"_a, "by_pair"_a, "max_lag"_a, "min_pairs"_a, "permutations"_a,
        "stop_after"_a, "seed"_a, "threads"_a,
        "dict of per-row arrays (segment, a, b, best_lag, best_distance, lag0_distance, "
        "n_compared, n_segments, p_value, draws) and the (rows, lags) curve, lo and hi; "
        "statistic 0 rows, 1 lines, 2 path.");
    m.def(
        "permutation_indices",
        [](std::uint64_t seed, std::int64_t segment, std::int64_t a, std::int64_t b, std::int64_t n,
           std::int64_t draws) {
            // The kernel's matrix has one column per draw: with n = 4 and draws = 10 it is 4 x 10
            // and leaves as (10, 4), each array row being one order of the lines.
            return rows<std::int64_t>(vexa::permutation_indices(seed, segment, a, b, n, draws));
        },
        "seed"_a, "segment"_a, "a"_a, "b"_a, "n"_a, "draws"_a,
        "(draws, n) int64: the null's orders of a's n lines in a segment, draw by draw.");
}

} // namespace vexa::windowed
