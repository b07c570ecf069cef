// The conventions shared by both extensions (_vexa and vexa._windowed): how
// a library result's storage passes to Python, and how a library operation
// runs without the interpreter lock yet stops on Ctrl-C. Nothing here knows
// a library type beyond Armadillo's.
#pragma once

#include "numerics/cancel.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <utility>

namespace vexa::py {

namespace nb = nanobind;

// A library object (an Armadillo matrix or vector) moved to the heap, and
// the capsule that owns it from now on: the storage of `owned` stays valid
// as long as the capsule, which is to be the base of the array over it.
template <class M> struct Adopted {
    M* owned;
    nb::capsule owner;
};
template <class M> Adopted<M> adopt_storage(M&& obj) {
    auto held = std::make_unique<M>(std::move(obj));
    nb::capsule owner(held.get(), [](void* p) noexcept { delete static_cast<M*>(p); });
    return {held.release(), std::move(owner)}; // the capsule owns it now
}

// Installs the library's cancellation hook: a check for Ctrl-C (any pending
// signal) on the main thread. Called once by each extension's module body
// (each extension holds its own copy of the library and of its hook).
void install_interrupt_check();
// Raises the Python exception left pending by the interrupt check that
// cancelled a computation (KeyboardInterrupt for Ctrl-C). Needs the lock.
[[noreturn]] void raise_pending_interrupt();

// Runs `f` without the interpreter lock, so that other Python threads run
// meanwhile, and with Ctrl-C able to stop it: a computation cancelled through
// the hook of bindings/interrupts.cpp ends with the Python exception that the
// hook left pending (KeyboardInterrupt), raised here once the lock is back.
// `f` must touch no Python object.
template <class Fn> auto run_unlocked(Fn&& f) {
    try {
        nb::gil_scoped_release unlocked;
        return f();
    } catch (const vexa::cancelled&) {
        raise_pending_interrupt();
    }
}

} // namespace vexa::py
