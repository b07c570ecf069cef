// vexa._windowed: the kernels behind vexa.paths and vexa.following.
//
// Tables arrive as row-major (lines, codes) arrays and points as (lines, m)
// arrays, read in place as matrices with one column per line; results leave
// as NumPy arrays over the kernels' storage.
#include "numerics/paths.hpp"
#include "numerics/following.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

template <class T> using Table = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Ids = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Columns = nb::ndarray<const double, nb::ndim<2>, nb::f_contig, nb::device::cpu>;

// An (n, c) table as the c x n matrix over its storage (never written).
template <class E, class T> arma::Mat<E> by_line(const Table<T>& t) {
    static_assert(sizeof(E) == sizeof(T));
    return arma::Mat<E>(reinterpret_cast<E*>(const_cast<T*>(t.data())), t.shape(1), t.shape(0),
                        false, true);
}

vexa::LineIds ids(const Ids& a) {
    return vexa::LineIds(const_cast<std::int64_t*>(a.data()), a.shape(0), false, true);
}

arma::vec vector(const Vector& a) {
    return arma::vec(const_cast<double*>(a.data()), a.shape(0), false, true);
}

// A column-major (k, m) array as the k x m matrix over its storage.
arma::mat columns(const Columns& a) {
    return arma::mat(const_cast<double*>(a.data()), a.shape(0), a.shape(1), false, true);
}

// An array over the storage of `m`, moved into the capsule that owns it.
template <class T, class M, std::size_t N>
nb::ndarray<nb::numpy, T, nb::ndim<N>> adopt(M&& m, const std::size_t (&shape)[N]) {
    static_assert(sizeof(typename M::elem_type) == sizeof(T));
    auto held = std::make_unique<M>(std::move(m));
    nb::capsule owner(held.get(), [](void* p) noexcept { delete static_cast<M*>(p); });
    M* moved = held.release();
    return nb::ndarray<nb::numpy, T, nb::ndim<N>>(reinterpret_cast<T*>(moved->memptr()), N, shape,
                                                  owner);
}

template <class T, class V> auto column(V&& v) {
    const std::size_t shape[1] = {v.n_elem};
    return adopt<T>(std::move(v), shape);
}

// Runs a kernel without the interpreter lock: the kernels touch no Python
// object, and the argument arrays stay referenced by the caller's frame.
template <class Fn> auto unlocked(Fn&& f) {
    nb::gil_scoped_release release;
    return f();
}

} // namespace

void register_paths(nb::module_& m) {
    m.def(
        "running_paths",
        [](const Table<bool>& presence, const Ids& units, std::int64_t n_units, const Ids& segments,
           std::int64_t n_segments, std::int64_t window, const Vector& centre,
           const Columns& loadings, bool reset_by_segment, unsigned threads) {
            arma::mat points = unlocked([&] {
                return vexa::running_paths(by_line<std::uint8_t>(presence), ids(units), n_units,
                                           ids(segments), n_segments, window, vector(centre),
                                           columns(loadings), reset_by_segment, threads);
            });
            const std::size_t shape[2] = {points.n_cols, points.n_rows};
            return adopt<double>(std::move(points), shape);
        },
        "presence"_a, "units"_a, "n_units"_a, "segments"_a, "n_segments"_a, "window"_a, "centre"_a,
        "loadings"_a, "reset_by_segment"_a, "threads"_a,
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
            vexa::FollowingRows r = unlocked([&] {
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
