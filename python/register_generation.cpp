#include "python/bindings.h"
#include "train/generate.h"

namespace dakro::python {

void register_generation(py::module_& m) {
    py::class_<GenerationConfig>(m, "GenerationConfig")
        .def(py::init<>())
        .def_readwrite("max_new_tokens", &GenerationConfig::max_new_tokens)
        .def_readwrite("temperature", &GenerationConfig::temperature)
        .def_readwrite("eos_token_id", &GenerationConfig::eos_token_id)
        .def_readwrite("stop_on_eos", &GenerationConfig::stop_on_eos);

    m.def("generate", &generate, py::arg("model"), py::arg("prompt"),
          py::arg_v("config", GenerationConfig(), "GenerationConfig()"));
}

}  // namespace dakro::python
