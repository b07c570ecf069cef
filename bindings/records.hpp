// Result records crossing to Python, each described once by a table of its
// fields (Python name -> member of the library record, in field order):
//
//   template <> struct record<TurnLagResult> : as_dict {
//       static constexpr std::tuple fields{
//           field{"mean_distance", &TurnLagResult::mean_distance},
//           field{"valid_count", &TurnLagResult::valid_count},
//       };
//   };
//
// From that table come the conversion of a library record (into a dict with
// keys in field order, or into the record behind a result class), the
// Python-side record PyRecord<R> and the read-only properties of the result
// class. A new field is one line in its table.
#pragma once

#include "bindings/binding.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vexa::py {

// One field of library record R: its Python name and its member.
template <class R, class T> struct field {
    using value_type = T;
    const char* name;
    T R::* member;
    constexpr field(const char* n, T R::* m) : name(n), member(m) {}
};

// How a record crosses: as an instance of a result class registered with
// def_result_class, or as a dict.
struct as_class {
    using kind = as_class;
};
struct as_dict {
    using kind = as_dict;
};

// Specialized for every library record that crosses: derives from as_class
// or as_dict and lists `fields`.
template <class R> struct record {};

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(record<R>::fields)>>;

// Calls f(field, std::integral_constant<std::size_t, I>) for every field, in
// field order.
template <class R, class F, std::size_t... I>
void for_each_field(F&& f, std::index_sequence<I...>) {
    (f(std::get<I>(record<R>::fields), std::integral_constant<std::size_t, I>{}), ...);
}
template <class R, class F> void for_each_field(F&& f) {
    for_each_field<R>(std::forward<F>(f), std::make_index_sequence<field_count<R>>{});
}

// A field's value on the Python side: numbers as they are, everything else
// (arrays, strings) as the Python object it converts to.
template <class T> using py_value_t = std::conditional_t<std::is_arithmetic_v<T>, T, nb::object>;

template <class T> py_value_t<T> to_python(T&& v) {
    if constexpr (std::is_arithmetic_v<T>) {
        return v;
    } else {
        return nb::cast(conv<T>::out(std::move(v)));
    }
}

template <class Fields> struct py_values;
template <class... F> struct py_values<std::tuple<F...>> {
    using type = std::tuple<py_value_t<typename F::value_type>...>;
};

// The record behind a result class: each field's Python-side value, in field
// order. Copying takes new references, moving takes them over; a
// default-made record holds empty references.
template <class R> struct PyRecord {
    typename py_values<std::decay_t<decltype(record<R>::fields)>>::type values;
};

// The Python-side value of field `Member` of a PyRecord, for example
// field_value<&GroupStats::n1>(r).
template <class M> struct member_traits;
template <class R, class T> struct member_traits<T R::*> {
    using record_type = R;
};
template <class A, class B> constexpr bool same_member(A a, B b) {
    if constexpr (std::is_same_v<A, B>) {
        return a == b;
    } else {
        return false;
    }
}
template <auto Member, class R, std::size_t... I>
constexpr std::size_t field_index(std::index_sequence<I...>) {
    std::size_t index = sizeof...(I);
    ((same_member(std::get<I>(record<R>::fields).member, Member) ? (index = I, true) : false) ||
     ...);
    return index;
}
template <auto Member, class R = typename member_traits<decltype(Member)>::record_type>
const auto& field_value(const PyRecord<R>& r) {
    constexpr std::size_t i = field_index<Member, R>(std::make_index_sequence<field_count<R>>{});
    static_assert(i < field_count<R>, "not a field of the record's table");
    return std::get<i>(r.values);
}

// A library record becomes a dict (as_dict) or the record behind its result
// class (as_class); every member is moved out, in field order.
template <class R> struct conv<R, std::void_t<typename record<R>::kind>> {
    static auto out(R&& r) {
        if constexpr (std::is_same_v<typename record<R>::kind, as_class>) {
            PyRecord<R> py;
            for_each_field<R>([&](const auto& f, auto i) {
                std::get<decltype(i)::value>(py.values) = to_python(std::move(r.*f.member));
            });
            return py;
        } else {
            nb::dict d;
            for_each_field<R>(
                [&](const auto& f, auto) { d[f.name] = to_python(std::move(r.*f.member)); });
            return d;
        }
    }
};

// Pickling state of a result: the tuple of its field values, in field order.
template <class R> nb::tuple record_state(const PyRecord<R>& r) {
    return std::apply([](const auto&... v) { return nb::make_tuple(v...); }, r.values);
}

// Fills a not yet constructed instance from a tuple made by record_state.
template <class R> void restore_record(PyRecord<R>& r, const nb::tuple& state) {
    if (state.size() != field_count<R>) {
        throw nb::type_error("__setstate__: expected a tuple of one value per field");
    }
    PyRecord<R> made;
    for_each_field<R>([&](const auto& f, auto i) {
        auto& v = std::get<decltype(i)::value>(made.values);
        if (!nb::try_cast(state[decltype(i)::value], v)) {
            throw nb::type_error((std::string("__setstate__: wrong type for ") + f.name).c_str());
        }
    });
    new (&r) PyRecord<R>(std::move(made));
}

// Registers the result class of record R in module `m`: no constructor, one
// read-only property per field (in field order, without docstrings), `repr`
// as __repr__, and pickling. An instance pickles as
// (copyreg.__newobj__, (class,), field tuple): unpickling makes a bare
// instance and __setstate__ fills it, so every pickle protocol, copy.copy and
// copy.deepcopy work (deepcopy copies the arrays of the tuple).
template <class R, class Repr>
void def_result_class(nb::module_& m, const char* name, const char* doc, Repr repr) {
    nb::class_<PyRecord<R>> cls(m, name, doc);
    for_each_field<R>([&](const auto& f, auto i) {
        cls.def_prop_ro(
            f.name, [](const PyRecord<R>& r) { return std::get<decltype(i)::value>(r.values); });
    });
    cls.def("__repr__", repr);
    cls.def("__reduce__", [](nb::handle self) {
        return nb::make_tuple(nb::module_::import_("copyreg").attr("__newobj__"),
                              nb::make_tuple(self.type()),
                              record_state(nb::cast<const PyRecord<R>&>(self)));
    });
    cls.def("__setstate__", &restore_record<R>, nb::arg("state"));
}

} // namespace vexa::py
