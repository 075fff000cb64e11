/*
 * Binds the native language model: construction from its dimensions, forward on a token tensor,
 * read-only dimension getters, a parameter list that aliases the model's tensors, and weight
 * saving and loading through the weights-file helpers wrapped in file_call.
 */
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "nn/language_model.h"
#include "python/bindings.h"
#include "python/weights_file.h"

namespace dakro::python {

namespace {

// The model's own parameter tensors, not copies. Each element is a reference into the model that
// keeps the Python model object alive while the element lives.
py::list parameter_list(LanguageModel& model) {
    // The Python object that wraps `model`: pybind11 finds the registered instance by address.
    const py::object owner = py::cast(&model, py::return_value_policy::reference);
    py::list out;
    for (Tensor* p : model.parameters()) {
        out.append(py::cast(p, py::return_value_policy::reference_internal, owner));
    }
    return out;
}

}  // namespace

void register_language_model(py::module_& m) {
    // Arguments follow this positional order, and only use_bias has a default (true), so every
    // dimension must be given.
    bind_class<LanguageModel>(m, "LanguageModel")
        .def(py::init<size_t, size_t, size_t, size_t, size_t, size_t, bool>(),
             py::arg("vocab_size"), py::arg("max_seq_len"), py::arg("embed_dim"),
             py::arg("num_heads"), py::arg("hidden_dim"), py::arg("num_layers"),
             py::arg("use_bias") = true)
        .def("forward",
             [](const LanguageModel& model, const Tensor& tokens) { return model.forward(tokens); })
        .def("parameters", &parameter_list)
        .def("vocab_size", [](const LanguageModel& model) { return model.vocab_size(); })
        .def("max_seq_len", [](const LanguageModel& model) { return model.max_seq_len(); })
        .def("embed_dim", [](const LanguageModel& model) { return model.embed_dim(); })
        .def("num_heads", [](const LanguageModel& model) { return model.num_heads(); })
        .def("hidden_dim", [](const LanguageModel& model) { return model.hidden_dim(); })
        .def("num_layers", [](const LanguageModel& model) { return model.num_layers(); })
        .def("has_bias", [](const LanguageModel& model) { return model.has_bias(); })
        .def(
            "save_weights",
            [](LanguageModel& model, const std::string& path) {
                const PythonInterrupts interrupt;
                // Both weights calls run the native helper inside file_call, and saving also holds
                // a PythonInterrupts guard for the length of the write.
                file_call([&] { write_weights_file(model, path); });
            },
            py::arg("path"))
        .def(
            "load_weights",
            [](LanguageModel& model, const std::string& path) {
                // read_weights_file gets this model by reference and no new model is returned, so
                // the Python object keeps its identity after loading.
                file_call([&] { read_weights_file(model, path); });
            },
            py::arg("path"));
}

}  // namespace dakro::python
