#pragma once

#include <pybind11/pybind11.h>

namespace dakro::python {

namespace py = pybind11;

// Each block of the module is registered by its own function, called by register_module in the
// order the module's start-up needs.
void register_module(py::module_& m);

void register_device(py::module_& m);
void register_dtype(py::module_& m);
void register_shape(py::module_& m);
void register_tensor(py::module_& m);
void register_tensor_functions(py::module_& m);
void register_tokenizer(py::module_& m);
void register_optimizers(py::module_& m);
void register_data(py::module_& m);

}  // namespace dakro::python
