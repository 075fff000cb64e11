// A benchmark-only companion of the _zoruvero module: the Python module has no loss function, so
// bench/compare_torch.py times the training pass (forward, cross-entropy, backward) through this
// one call on a model and tensors made by _zoruvero, and reads the machine's fused multiply-add
// peak here. Built with ZORUVERO_BENCH only, never installed.
//
// The engine is linked into this module a second time, so the whole pass (graph, loss and the
// backward walk) runs in this copy, on the model object that _zoruvero owns; nothing created here
// outlives the call. pybind11 finds _zoruvero's registered classes by their C++ type.

#include <pybind11/pybind11.h>

#include "bench/fma_peak.h"
#include "core/cpu.h"
#include "core/tensor.h"
#include "nn/cross_entropy_loss.h"
#include "nn/language_model.h"

namespace py = pybind11;

PYBIND11_MODULE(_zoruvero_bench, m) {
    py::module_::import("_zoruvero");
    m.doc() = "Benchmark-only calls on _zoruvero objects";
    m.def(
        "forward_loss_backward",
        [](dakro::LanguageModel& model, const dakro::Tensor& tokens, const dakro::Tensor& targets) {
            float loss = 0.0f;
            {
                const dakro::Tensor logits = model.forward(tokens);
                dakro::Tensor value = dakro::CrossEntropyLoss(-100, true).forward(logits, targets);
                value.backward();
                loss = *value.data_as<float>();
            }
            for (dakro::Tensor* p : model.parameters()) p->zero_grad();
            return loss;
        },
        py::arg("model"), py::arg("tokens"), py::arg("targets"),
        "Mean cross-entropy of the model's logits, its backward pass into every parameter, then "
        "the gradients cleared; returns the loss");
    m.def(
        "fma_peak", [](bool single) { return bench::fma_peak(dakro::cpu::detected(), single); },
        py::arg("single"),
        "Flops per second of one core's fused multiply-adds on the widest vector path, single or "
        "double precision");
}
