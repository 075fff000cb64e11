/*
 * Binds the optimizer hierarchy: a base Optimizer with parameter registration and zero_grad, and
 * SGD and Adam subclasses with their hyperparameters and step. Both registration methods go
 * through register_keeping_alive, so each tensor registered from Python stays alive as long as the
 * optimizer's Python object.
 */
#include <cstddef>
#include <vector>

#include "python/bindings.h"
#include "python/convert.h"
#include "train/adam.h"
#include "train/sgd.h"

namespace dakro::python {

namespace {

// Runs a registration and then, also when it throws, makes the optimizer keep alive every
// tensor it registered meanwhile.
template <typename Register>
void register_keeping_alive(Optimizer& optimizer, Register&& add) {
    // New tensors are taken to be those appended past this count. With 3 registered before and
    // add_parameters given 2, entries 3 and 4 are the ones kept alive.
    const size_t before = optimizer.parameters().size();
    const auto keep_new = [&] {
        const std::vector<Tensor*>& all = optimizer.parameters();
        const std::vector<Tensor*> added(all.begin() + static_cast<std::ptrdiff_t>(before),
                                         all.end());
        // The cast finds the optimizer's existing Python wrapper, which becomes the object the
        // added tensors are tied to.
        keep_tensors_alive(py::cast(&optimizer, py::return_value_policy::reference), added);
    };
    try {
        add();
    } catch (...) {
        // A registration that fails partway still keeps alive whatever it appended before
        // throwing, since the optimizer can hold those pointers; throw then rethrows the original
        // exception.
        keep_new();
        throw;
    }
    keep_new();
}

}  // namespace

void register_optimizers(py::module_& m) {
    bind_class<Optimizer>(m, "Optimizer")
        .def(
            "add_parameter",
            [](Optimizer& o, Tensor& t) { register_keeping_alive(o, [&] { o.add_parameter(t); }); })
        .def("add_parameters",
             [](Optimizer& o, const TensorPointers& tensors) {
                 register_keeping_alive(o, [&] { o.add_parameters(tensors.pointers); });
             })
        .def("parameter_count", [](const Optimizer& o) { return o.parameter_count(); })
        .def("zero_grad", [](Optimizer& o) { o.zero_grad(); });

    // Registering Optimizer as the base lets SGD and Adam objects use add_parameter,
    // add_parameters, parameter_count and zero_grad from Python.
    bind_class<SGD, Optimizer>(m, "SGD")
        .def(py::init<float, float, float>(), py::arg("learning_rate") = 0.001f,
             py::arg("momentum") = 0.0f, py::arg("weight_decay") = 0.0f)
        .def("step", [](SGD& o) { o.step(); })
        .def("learning_rate", [](const SGD& o) { return o.learning_rate(); })
        .def("momentum", [](const SGD& o) { return o.momentum(); })
        .def("weight_decay", [](const SGD& o) { return o.weight_decay(); })
        .def("set_learning_rate", [](SGD& o, float value) { o.set_learning_rate(value); });

    bind_class<Adam, Optimizer>(m, "Adam")
        .def(py::init<float, float, float, float, float>(), py::arg("learning_rate") = 0.001f,
             py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f, py::arg("epsilon") = 1e-8f,
             py::arg("weight_decay") = 0.0f)
        .def("step", [](Adam& o) { o.step(); })
        .def("learning_rate", [](const Adam& o) { return o.learning_rate(); })
        .def("beta1", [](const Adam& o) { return o.beta1(); })
        .def("beta2", [](const Adam& o) { return o.beta2(); })
        .def("epsilon", [](const Adam& o) { return o.epsilon(); })
        .def("weight_decay", [](const Adam& o) { return o.weight_decay(); })
        .def("step_count", [](const Adam& o) { return o.step_count(); })
        .def("set_learning_rate", [](Adam& o, float value) { o.set_learning_rate(value); });
}

}  // namespace dakro::python
