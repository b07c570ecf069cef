// vexa._windowed: the kernel behind vexa.windowed_networks, a private
// extension of the vexa package (callers use vexa.windowed_networks, which
// validates and factorizes the labels first).
//
// Tables arrive as row-major (lines, codes) arrays and are read in place as
// matrices with one column per line; a k x m result leaves as an (m, k)
// NumPy array over the same storage. No element is copied either way.
#include "numerics/windowed.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace nb = nanobind;
using namespace nb::literals;

void register_paths(nb::module_& m); // bindings/windowed/paths.cpp

namespace {

template <class T> using Table = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Ids = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// An (n, c) table as the c x n matrix over its storage (never written).
template <class E, class T> arma::Mat<E> by_line(const Table<T>& t) {
    static_assert(sizeof(E) == sizeof(T));
    return arma::Mat<E>(reinterpret_cast<E*>(const_cast<T*>(t.data())), t.shape(1), t.shape(0),
                        false, true);
}

vexa::LineIds ids(const Ids& a) {
    return vexa::LineIds(const_cast<std::int64_t*>(a.data()), a.shape(0), false, true);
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

// A k x m matrix as an (m, k) array.
template <class T, class E> auto rows(arma::Mat<E>&& m) {
    const std::size_t shape[2] = {m.n_cols, m.n_rows};
    return adopt<T>(std::move(m), shape);
}

auto column(vexa::LineIds&& v) {
    const std::size_t shape[1] = {v.n_elem};
    return adopt<std::int64_t>(std::move(v), shape);
}

// (ids, distinct) as a tuple of int64 arrays.
nb::tuple factorized(vexa::Factorized&& f) {
    return nb::make_tuple(column(std::move(f.ids)), column(std::move(f.distinct)));
}

// Runs a kernel without the interpreter lock, so other Python threads run
// meanwhile: the kernels touch no Python object, and the argument arrays stay
// referenced by the caller's frame. The result is wrapped after the lock is
// back.
template <class Fn> auto unlocked(Fn&& f) {
    nb::gil_scoped_release release;
    return f();
}

} // namespace

NB_MODULE(_windowed, m) {
    m.doc() = "Kernel of vexa.windowed_networks (private; call vexa.windowed_networks).";
    nb::set_leak_warnings(false);
    register_paths(m);

    m.def(
        "prepare",
        [](const Table<double>& codes, std::optional<Ids> units, std::optional<Ids> segments,
           unsigned threads) {
            const vexa::LineIds u = units ? ids(*units) : vexa::LineIds();
            const vexa::LineIds s = segments ? ids(*segments) : vexa::LineIds();
            vexa::PreparedTable t = unlocked([&] {
                return vexa::prepare_table(by_line<double>(codes), units ? &u : nullptr,
                                           segments ? &s : nullptr, threads);
            });
            const auto maybe = [](bool given, vexa::Factorized&& f) -> nb::object {
                return given ? nb::object(factorized(std::move(f))) : nb::none();
            };
            return nb::make_tuple(rows<bool>(std::move(t.presence)),
                                  maybe(units.has_value(), std::move(t.units)),
                                  maybe(segments.has_value(), std::move(t.segments)));
        },
        "codes"_a, "units"_a.none(), "segments"_a.none(), "threads"_a,
        "(presence, units, segments): the (lines, codes) bool presence (value finite and > 0) "
        "and, for int64 labels given, their (ids, distinct) factorization; None for labels not "
        "given.");
    m.def(
        "unit_networks",
        [](const Table<bool>& presence, const Ids& units, std::int64_t n_units, const Ids& segments,
           std::int64_t n_segments, std::int64_t window, unsigned threads) {
            return rows<double>(unlocked([&] {
                return vexa::windowed_unit_networks(by_line<std::uint8_t>(presence), ids(units),
                                                    n_units, ids(segments), n_segments, window,
                                                    threads);
            }));
        },
        "presence"_a, "units"_a, "n_units"_a, "segments"_a, "n_segments"_a, "window"_a, "threads"_a,
        "(units, connections) float64: sums of the line vectors per unit; window 0 = whole "
        "segment.");
    m.def(
        "line_networks",
        [](const Table<bool>& presence, const Ids& segments, std::int64_t n_segments,
           std::int64_t window, unsigned threads) {
            return rows<double>(unlocked([&] {
                return vexa::windowed_line_networks(by_line<std::uint8_t>(presence), ids(segments),
                                                    n_segments, window, threads);
            }));
        },
        "presence"_a, "segments"_a, "n_segments"_a, "window"_a, "threads"_a,
        "(lines, connections) float64: the line vectors; window 0 = whole segment.");
}
