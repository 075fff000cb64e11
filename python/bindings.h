#pragma once

#include <pybind11/pybind11.h>

#include <utility>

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

}  // namespace dakro::python
