/*
 * Exposes the generation settings as a mutable config object and a generate function that runs the
 * native generator for a model and a prompt tensor.
 */
#include "python/bindings.h"
#include "train/generate.h"

namespace dakro::python {

void register_generation(py::module_& m) {
    bind_class<GenerationConfig>(m, "GenerationConfig")
        .def(py::init<>())
        .def_readwrite("max_new_tokens", &GenerationConfig::max_new_tokens)
        .def_readwrite("temperature", &GenerationConfig::temperature)
        .def_readwrite("eos_token_id", &GenerationConfig::eos_token_id)
        .def_readwrite("stop_on_eos", &GenerationConfig::stop_on_eos);

    // Pending signals are seen between tokens: Ctrl-C stops a generation within one token.
    m.def(
        "generate",
        [](const LanguageModel& model, const Tensor& prompt, const GenerationConfig& config) {
            const PythonInterrupts interrupt;
            // When config is omitted, the default GenerationConfig converted once at registration
            // is used, and the signature shows it as GenerationConfig().
            return generate(model, prompt, config);
        },
        py::arg("model"), py::arg("prompt"),
        py::arg_v("config", GenerationConfig(), "GenerationConfig()"));
}

}  // namespace dakro::python
