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

arma::vec vector(const Vector& a) {
    return arma::vec(const_cast<double*>(a.data()), a.shape(0), false, true);
}

// A Fortran-ordered (k, m) array as the k x m matrix over its storage.
arma::mat columns(const Columns& a) {
    return arma::mat(const_cast<double*>(a.data()), a.shape(0), a.shape(1), false, true);
}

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
            arma::mat points = py::run_unlocked([&] {
                return vexa::running_paths(by_line<std::uint8_t>(presence), ids(units), n_units,
                                           ids(segments), n_segments, window, vector(centre),
                                           columns(loadings), reset_by_segment, threads,
                                           kind(ordered));
            });
            return rows<double>(std::move(points));
        },
        "presence"_a, "units"_a, "n_units"_a, "segments"_a, "n_segments"_a, "window"_a, "centre"_a,
        "loadings"_a, "reset_by_segment"_a, "threads"_a, "ordered"_a = false,
        "(lines, m) float64: each line's running network of its unit, placed by centre and "
        "loadings (connections, m; Fortran order); window 0 = whole segment.");
    m.def(
        "follow_paths",
        [](const Table<double>& points, const Ids& units, std::int64_t n_units, const Ids& segments,
           std::int64_t n_segments, std::optional<Ids> pairs_a, std::optional<Ids> pairs_b,
           int max_lag, std::optional<Table<bool>> presence, std::int64_t window,
           std::optional<Vector> centre, std::optional<Columns> loadings, std::int64_t permutations,
           std::uint64_t seed, unsigned threads) {
            const vexa::LineIds pa = pairs_a ? ids(*pairs_a) : vexa::LineIds();
            const vexa::LineIds pb = pairs_b ? ids(*pairs_b) : vexa::LineIds();
            const bool with_null = presence && centre && loadings;
            const vexa::Presence pr =
                with_null ? by_line<std::uint8_t>(*presence) : vexa::Presence();
            const arma::vec c = with_null ? vector(*centre) : arma::vec();
            const arma::mat l = with_null ? columns(*loadings) : arma::mat();
            const vexa::FollowingNull null{pr, window, c, l, permutations, seed};
            vexa::FollowingRows r = py::run_unlocked([&] {
                return vexa::follow_paths(by_line<double>(points), ids(units), n_units,
                                          ids(segments), n_segments, pairs_a ? &pa : nullptr,
                                          pairs_b ? &pb : nullptr, max_lag,
                                          with_null ? &null : nullptr, threads);
            });
            return nb::make_tuple(column<std::int64_t>(std::move(r.segment)),
                                  column<std::int64_t>(std::move(r.unit_a)),
                                  column<std::int64_t>(std::move(r.unit_b)),
                                  column<std::int64_t>(std::move(r.best_lag)),
                                  column<double>(std::move(r.best_distance)),
                                  column<double>(std::move(r.lag0_distance)),
                                  column<std::int64_t>(std::move(r.n_compared)),
                                  column<double>(std::move(r.p_value)));
        },
        "points"_a, "units"_a, "n_units"_a, "segments"_a, "n_segments"_a, "pairs_a"_a.none(),
        "pairs_b"_a.none(), "max_lag"_a, "presence"_a.none(), "window"_a, "centre"_a.none(),
        "loadings"_a.none(), "permutations"_a, "seed"_a, "threads"_a,
        "(segment, a, b, best_lag, best_distance, lag0_distance, n_compared, p_value) arrays, "
        "one entry per row; presence, centre and loadings (or None) feed the null model.");
}

} // namespace vexa::windowed
