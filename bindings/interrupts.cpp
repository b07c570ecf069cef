// Ctrl-C during a long computation. The library operations call the
// cancellation hook every few milliseconds of work (numerics/cancel.hpp);
// the hook installed here runs Python's pending signal handlers. Python runs
// signal handlers on the main thread only, so on any other thread the hook
// returns at once without touching the interpreter, and the computation
// continues.
#include "bindings/extension.hpp"

#include <nanobind/nanobind.h>

#include <atomic>

namespace vexa::py {
using namespace nb::literals;
namespace {

// Read by computing threads without the lock.
std::atomic<unsigned long> main_thread_id{0};

// Called without the interpreter lock, from the computing thread. On the
// main thread it takes the lock briefly and runs the pending signal handlers;
// an exception they raise (KeyboardInterrupt from the default SIGINT handler)
// stays pending in this thread's state and the computation is cancelled.
bool interrupt_pending() noexcept {
    if (PyThread_get_thread_ident() != main_thread_id) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

} // namespace

void install_interrupt_check() {
    main_thread_id = nb::cast<unsigned long>(
        nb::module_::import_("threading").attr("main_thread")().attr("ident"));
    // A child forked from another thread handles signals on that thread.
    nb::module_::import_("os").attr("register_at_fork")(
        "after_in_child"_a =
            nb::cpp_function([] { main_thread_id = PyThread_get_thread_ident(); }));
    vexa::set_cancel_hook(&interrupt_pending);
}

void raise_pending_interrupt() {
    // The pending exception normally exists; should it not, the cancellation
    // is still reported as an interrupt rather than a success.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw nb::python_error();
}

} // namespace vexa::py
