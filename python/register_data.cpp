/*
 * Exposes causal language-model training data to Python. Token sequences go into a CausalLMDataset
 * as int64 or int32 lists, and batch() or make_causal_lm_batch hands back CausalLMBatch objects.
 * Each batch gives out its input and targets tensors by reference tied to that batch, and its
 * counts as plain values.
 */
#include <cstdint>
#include <vector>

#include "python/bindings.h"
#include "python/convert.h"
#include "train/causal_lm_dataset.h"

namespace dakro::python {

void register_data(py::module_& m) {
    // Batches come only from the dataset and make_causal_lm_batch; the tensors are the batch's
    // own and keep it alive.
    bind_class<CausalLMBatch>(m, "CausalLMBatch")
        .def_property_readonly(
            "input", [](CausalLMBatch& b) -> Tensor& { return b.input; },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "targets", [](CausalLMBatch& b) -> Tensor& { return b.targets; },
            py::return_value_policy::reference_internal)
        .def_property_readonly("batch_size", [](const CausalLMBatch& b) { return b.batch_size; })
        .def_property_readonly("sequence_length",
                               [](const CausalLMBatch& b) { return b.sequence_length; })
        .def_property_readonly("valid_tokens",
                               [](const CausalLMBatch& b) { return b.valid_tokens; });

    // Both constructor arguments have defaults, pad 0 and ignore index -100. The -100 matches the
    // default of make_causal_lm_batch below, so both batch sources use the same ignore_index
    // unless told otherwise.
    bind_class<CausalLMDataset>(m, "CausalLMDataset")
        .def(py::init<int64_t, int64_t>(), py::arg("pad_token_id") = 0,
             py::arg("ignore_index") = -100)
        .def("add_sequence",
             [](CausalLMDataset& d, const std::vector<int64_t>& tokens) { d.add_sequence(tokens); })
        .def("add_sequence_int32",
             [](CausalLMDataset& d, const std::vector<int32_t>& tokens) {
                 // pybind11 converts each list element to int32 before this call. A Python int
                 // outside the int32 range fails that conversion, so no overload matches.
                 d.add_sequence_int32(tokens);
             })
        .def("clear", [](CausalLMDataset& d) { d.clear(); })
        .def("size", [](const CausalLMDataset& d) { return d.size(); })
        .def("empty", [](const CausalLMDataset& d) { return d.empty(); })
        .def("max_sequence_length",
             [](const CausalLMDataset& d) { return d.max_sequence_length(); })
        .def(
            "num_batches",
            [](const CausalLMDataset& d, size_t batch_size, bool drop_last) {
                return d.num_batches(batch_size, drop_last);
            },
            py::arg("batch_size"), py::arg("drop_last") = false)
        .def(
            "batch",
            [](const CausalLMDataset& d, size_t batch_index, size_t batch_size, bool drop_last) {
                // The lambda returns by value, so the Python batch object owns its own
                // CausalLMBatch. That object is what the reference_internal input and targets
                // properties tie their tensors to.
                return d.batch(batch_index, batch_size, drop_last);
            },
            py::arg("batch_index"), py::arg("batch_size"), py::arg("drop_last") = false)
        .def("pad_token_id", [](const CausalLMDataset& d) { return d.pad_token_id(); })
        .def("ignore_index", [](const CausalLMDataset& d) { return d.ignore_index(); });

    m.def("make_causal_lm_batch", &make_causal_lm_batch, py::arg("tokens"),
          py::arg("ignore_index") = -100);
}

}  // namespace dakro::python
