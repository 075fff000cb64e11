#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <typeinfo>
#include <utility>

#include "core/files/file_error.h"
#include "core/files/interrupt.h"

namespace dakro::python {

namespace py = pybind11;

// How members are bound. pybind11 turns a bare member-function pointer into a function that takes
// `self` as a pointer, and a pointer argument accepts None as a null pointer: `Tensor.info(None)`
// would call the member on null and crash. So every method and property getter or setter is bound
// through a function whose `self` is a reference: a lambda taking `const T&` or `T&` first, or
// `by_ref(&T::member)` for a plain member function. A reference refuses None, so overload
// resolution raises TypeError. def_readwrite, def_readonly, py::init and def_static are safe as
// they are (their generated functions take references, or have no `self`). A test walks every
// member of every class in the module and calls it with None as `self`, so a member bound any
// other way fails it.
template <typename C, typename R, typename... A>
auto by_ref(R (C::*member)(A...)) {
    return [member](C& self, A... args) -> R { return (self.*member)(std::forward<A>(args)...); };
}

template <typename C, typename R, typename... A>
auto by_ref(R (C::*member)(A...) const) {
    return [member](const C& self, A... args) -> R {
        return (self.*member)(std::forward<A>(args)...);
    };
}

template <typename C, typename R, typename... A>
auto by_ref(R (C::*member)(A...) noexcept) {
    return [member](C& self, A... args) -> R { return (self.*member)(std::forward<A>(args)...); };
}

template <typename C, typename R, typename... A>
auto by_ref(R (C::*member)(A...) const noexcept) {
    return [member](const C& self, A... args) -> R {
        return (self.*member)(std::forward<A>(args)...);
    };
}

// Objects without an engine object. `Cls.__new__(Cls)`, or an object whose `__init__` failed,
// holds none, and the first time pybind11 loads such an object as an argument (as `self` too) it
// allocates raw memory in its place (the lazy allocation in type_caster_generic::load_value),
// which the engine then reads as an object. That allocation is the one step every load of every
// class passes, and it goes through the class's operator_new hook: bind_class installs one that
// refuses the object with TypeError instead, so every method, property, operator and function
// refuses it. A walk over every class of the module checks that each one has it.
template <typename T>
void* refuse_unmade(size_t) {
    const std::string name = py::str(py::detail::get_type_handle(typeid(T), true).attr("__name__"));
    throw py::type_error(name + " object was not initialised");
}

template <typename T>
void refuse_unmade_objects() {
    py::detail::get_type_info(typeid(T), true)->operator_new = &refuse_unmade<T>;
}

// Every class of the module is registered through this, py::class_ with the refusal above.
template <typename T, typename... Options>
py::class_<T, Options...> bind_class(py::handle scope, const char* name) {
    py::class_<T, Options...> cls(scope, name);
    refuse_unmade_objects<T>();
    return cls;
}

// The engine's interrupt check (core/files/interrupt.h) for the calls that train, evaluate,
// generate or save: it runs the handlers of pending signals, as the interpreter does between
// bytecodes, and throws what a handler raises (KeyboardInterrupt for Ctrl-C), which leaves the
// engine as any failure does and reaches Python unchanged.
inline void raise_pending_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Sets the check above for a call, which holds the interpreter lock throughout, but for a save's
// wait for another save's lock: that reads nothing of Python's objects, so other threads run
// meanwhile, and Ctrl-C reaches the main thread while another thread waits.
class PythonInterrupts {
  public:
    PythonInterrupts() : scope_(&raise_pending_signals, &release, &reacquire) {}

  private:
    static void release() { released_ = PyEval_SaveThread(); }
    static void reacquire() { PyEval_RestoreThread(released_); }

    inline static thread_local PyThreadState* released_ = nullptr;
    InterruptScope scope_;
};

// Raises the RuntimeError that pybind11 raises for any std::runtime_error, with the same message,
// and with the errno, strerror and filename of the failure set as an OSError's are (None where
// there is none), so that a caller can say which file failed and why.
[[noreturn]] void raise_file_error(const FileError& error);

// Runs a save or a load of a file, whose FileError becomes the RuntimeError above.
template <typename F>
decltype(auto) file_call(F&& call) {
    try {
        return call();
    } catch (const FileError& error) {
        raise_file_error(error);
    }
}

// Each block of the module is registered by its own function, called by register_module in the
// order the module's start-up needs.
void register_module(py::module_& m);

void register_device(py::module_& m);
void register_dtype(py::module_& m);
void register_shape(py::module_& m);
void register_tensor(py::module_& m);
void register_tensor_functions(py::module_& m);
void register_tokenizer(py::module_& m);
void register_language_model(py::module_& m);
void register_optimizers(py::module_& m);
void register_data(py::module_& m);
void register_trainer(py::module_& m);
void register_generation(py::module_& m);
void register_files(py::module_& m);

}  // namespace dakro::python
