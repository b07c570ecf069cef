// vexa._windowed: the kernel behind vexa.windowed_networks, a private
// extension of the vexa package (callers use vexa.windowed_networks, which
// validates and factorizes the labels first). Array conventions: see
// module.hpp.
#include "bindings/windowed/module.hpp"

#include "numerics/windowed.hpp"

#include <nanobind/stl/optional.h>

#include <cstdint>
#include <optional>

namespace nb = nanobind;
using namespace nb::literals;

namespace vexa::windowed {
namespace {

// (ids, distinct) as a tuple of int64 arrays.
nb::tuple factorized(vexa::Factorized&& f) {
    // Both members are moved from, so `f` must not be read afterwards: the arrays take over its
    // storage instead of copying it.
    return nb::make_tuple(id_column(std::move(f.ids)), id_column(std::move(f.distinct)));
}

// The presence of a column-major (lines, codes) table of one real dtype, as
// a row-major (lines, codes) bool array (numerics/presence.hpp).
template <class T>
auto column_presence(
    const nb::ndarray<const T, nb::ndim<2>, nb::f_contig, nb::device::cpu>& table) {
    // Pointer and shape are read up front, so the unlocked lambda works on plain values. The
    // `table` argument keeps the memory alive until the call returns.
    const T* values = table.data();
    const std::size_t n = table.shape(0), c = table.shape(1);
    // rows swaps the dimensions, so the kernel has to return one column per line: for a (5, 3)
    // table a 3 x 5 matrix, which leaves as a (5, 3) array.
    return rows<bool>(py::run_unlocked([&] { return vexa::column_presence(values, n, c); }));
}

// The fold over the comma operator registers one overload per type, all under the same Python
// name. nanobind first tries overloads without implicit conversion, so a table of a listed dtype
// reaches its own instantiation.
template <class... T> void def_column_presence(nb::module_& m) {
    (m.def("column_presence", &column_presence<T>, "table"_a,
           "(lines, codes) bool presence (value > 0, and finite) of a column-major (lines, "
           "codes) table of one real dtype."),
     ...);
}

} // namespace

// The functions chain: the presence and ids that prepare returns have the array types that
// unit_networks and line_networks take.
void bind_networks(nb::module_& m) {
    m.def(
        "prepare",
        [](const Table<double>& codes, std::optional<Ids> units, std::optional<Ids> segments,
           unsigned threads) {
            // Named locals, because the kernel gets pointers to them and they must outlive the
            // unlocked call. Labels not given are passed as a null pointer, not as an empty
            // vector, which keeps "no labels" apart from labels of a table with zero lines.
            const vexa::LineIds u = units ? ids(*units) : vexa::LineIds();
            const vexa::LineIds s = segments ? ids(*segments) : vexa::LineIds();
            vexa::PreparedTable t = py::run_unlocked([&] {
                return vexa::prepare_table(by_line<double>(codes), units ? &u : nullptr,
                                           segments ? &s : nullptr, threads);
            });
            // Taking `f` by rvalue reference moves nothing by itself: the storage is handed over
            // only when labels were given, and otherwise the result is None.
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
    // The bool table is read as bytes of the same size, without conversion. The views are
    // temporaries that last until the kernel returns, so its result must own its storage. A 6 x 4
    // result (connections x units) leaves as a (4, 6) array.
    m.def(
        "unit_networks",
        [](const Table<bool>& presence, const Ids& units, std::int64_t n_units, const Ids& segments,
           std::int64_t n_segments, std::int64_t window, unsigned threads, bool ordered) {
            return rows<double>(py::run_unlocked([&] {
                return vexa::windowed_unit_networks(by_line<std::uint8_t>(presence), ids(units),
                                                    n_units, ids(segments), n_segments, window,
                                                    threads, kind(ordered));
            }));
        },
        "presence"_a, "units"_a, "n_units"_a, "segments"_a, "n_segments"_a, "window"_a, "threads"_a,
        "ordered"_a = false,
        "(units, connections) float64: sums of the line vectors per unit; window 0 = whole "
        "segment; ordered: connections a -> b instead of pairs.");
    // Same path as unit_networks but without units, as nothing is summed: the result has one
    // column per line and so one array row per line.
    m.def(
        "line_networks",
        [](const Table<bool>& presence, const Ids& segments, std::int64_t n_segments,
           std::int64_t window, unsigned threads, bool ordered) {
            return rows<double>(py::run_unlocked([&] {
                return vexa::windowed_line_networks(by_line<std::uint8_t>(presence), ids(segments),
                                                    n_segments, window, threads, kind(ordered));
            }));
        },
        "presence"_a, "segments"_a, "n_segments"_a, "window"_a, "threads"_a, "ordered"_a = false,
        "(lines, connections) float64: the line vectors; window 0 = whole segment; ordered: "
        "connections a -> b instead of pairs.");
    m.def(
        "_factorize_probes",
        [](const Ids& labels, std::uint64_t seed) {
            // Filled by the kernel through the pointer, hence read only after the unlocked call
            // has returned.
            std::uint64_t probes = 0;
            vexa::Factorized f = py::run_unlocked(
                [&] { return vexa::factorize_seeded(ids(labels), seed, nullptr, &probes); });
            return nb::make_tuple(id_column(std::move(f.ids)), id_column(std::move(f.distinct)),
                                  probes);
        },
        "labels"_a, "seed"_a,
        "For tests: (ids, distinct, probes), the factorization of int64 labels with the hash "
        "seed given and the number of hash-table slots read (0 when the labels index a table "
        "directly).");
    def_column_presence<bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                        std::uint32_t, std::int64_t, std::uint64_t, float, double>(m);
}

} // namespace vexa::windowed

// The name given here must match the name of the built extension, because Python looks up the init
// function by it.
NB_MODULE(_windowed, m) {
    m.doc() = "Kernel of vexa.windowed_networks (private; call vexa.windowed_networks).";
    // Without this, nanobind prints a report at interpreter exit about bound objects still alive.
    nb::set_leak_warnings(false);
    // Done at import, before a kernel can be called from Python. The label binding relies on
    // cancellation: it catches vexa::cancelled and raises the pending interrupt.
    vexa::py::install_interrupt_check();
    vexa::windowed::bind_networks(m);
    vexa::windowed::bind_paths(m);
    vexa::windowed::bind_labels(m);
}
