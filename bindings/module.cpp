// Module entry: the module docstring and the six submodules, created in this
// order and each registered under its full name (so `import _vexa.door` works).
#include "bindings/arrays.hpp"
#include "bindings/binding.hpp"
#include "bindings/registry.hpp"

namespace nb = nanobind;

NB_MODULE(_vexa, m) {
    m.doc() = "vexa — Python bindings for libvexa numerics";
    // Objects a caller keeps alive past interpreter shutdown are theirs to
    // keep: no leak report at exit (the module never writes to stderr).
    nb::set_leak_warnings(false);
    vexa::py::init_numpy();
    vexa::py::install_interrupt_check();

    struct submodule {
        const char* name;
        const char* doc;
        void (*register_fn)(nb::module_&);
    };
    static constexpr submodule submodules[] = {
        {"adjacency", "Adjacency utilities: upper-triangle conversions, index helpers",
         vexa::py::register_adjacency},
        {"normalization", "Row-wise L2 normalization", vexa::py::register_normalization},
        {"modeling", "Centering, confidence intervals and two-group statistics",
         vexa::py::register_modeling},
        {"door", "Door temporal pooling and EMA smoothing", vexa::py::register_door},
        {"trajectory", "Parametric curve fitting, derivatives, distance, and following",
         vexa::py::register_trajectory},
        {"nesting",
         "Nested-code candidates: which codes are coded on lines that also carry another",
         vexa::py::register_nesting},
    };
    for (const submodule& s : submodules) {
        nb::module_ sub = m.def_submodule(s.name, s.doc);
        s.register_fn(sub);
    }
}
