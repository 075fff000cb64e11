#include "python/bindings.h"

namespace dakro::python {

void register_module(py::module_& m) {
    m.doc() = "ZORUVERO: a native, CPU-first deep learning engine for decoder-only transformers";
    m.attr("__version__") = ZORUVERO_VERSION;  // the project version of CMakeLists.txt
    register_device(m);
    register_dtype(m);
    register_shape(m);
    register_tensor(m);
    register_tensor_functions(m);
    register_tokenizer(m);
    register_language_model(m);
    register_optimizers(m);
    register_data(m);
    register_trainer(m);
    register_generation(m);
    register_files(m);
}

}  // namespace dakro::python

// pybind11 provides the version gate, the multi-phase start-up and the per-interpreter module
// cache that makes a repeated import return the first module without registering again.
PYBIND11_MODULE(_zoruvero, m) { dakro::python::register_module(m); }
