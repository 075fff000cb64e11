/*
 * Binds the Tensor class and the tensor operations: constructors and zeros/ones/empty factories,
 * autograd methods, shape properties, reshaping views and arithmetic operators, plus module-level
 * functions for the same ops. pybind11 tries the overloads of a name in registration order, so
 * each operator's Tensor-Tensor form is tried first, and the with_object form then handles Python
 * numbers, None and other types. The factories come from one table, so module functions and Tensor
 * static methods share names and defaults.
 */
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/ops.h"
#include "python/bindings.h"
#include "python/convert.h"

namespace dakro::python {

namespace {

using BinaryOp = Tensor (*)(const Tensor&, const Tensor&);

// The operand order of an operator that takes any object: the reflected members put the
// other operand first.
enum class Side { SelfFirst, OtherFirst };

// Example: t - 2 calls __sub__ and gives sub(t, 2 as a tensor), while 2 - t reaches __rsub__ and
// gives sub(2 as a tensor, t). The number is converted on self's device, so both operands share a
// device.
template <BinaryOp Op, char Symbol, Side S>
Tensor with_object(const Tensor& self, py::handle other) {
    // An empty optional means other is not a number, so control falls through to the type checks.
    if (std::optional<Tensor> number = number_to_tensor(other, self.device())) {
        return S == Side::SelfFirst ? Op(self, *number) : Op(*number, self);
    }
    // A None operand raises the reference-cast error, which makes overload resolution move on.
    if (!other.is_none() && !py::isinstance<Tensor>(other)) {
        // Any other non-Tensor gets Python's own message format, naming Tensor's type and the
        // other type in operand order; a str on the left of a reflected operator is named first.
        const char* self_type =
            reinterpret_cast<PyTypeObject*>(py::type::of<Tensor>().ptr())->tp_name;
        const char* other_type = Py_TYPE(other.ptr())->tp_name;
        const bool self_first = S == Side::SelfFirst;
        throw py::type_error(std::string("unsupported operand type(s) for ") + Symbol + ": '" +
                             (self_first ? self_type : other_type) + "' and '" +
                             (self_first ? other_type : self_type) + "'");
    }
    // The cast yields a reference to the held Tensor, and the operand order follows S as in the
    // number case.
    const Tensor& t = other.cast<const Tensor&>();
    return S == Side::SelfFirst ? Op(self, t) : Op(t, self);
}

// The factories shared by the module functions and Tensor's static methods: dtype and device
// are matched by overload resolution before the shape is converted.
Tensor zeros_from(py::handle shape, DType dtype, const Device& device) {
    return Tensor::zeros(shape_from_object(shape), dtype, device);
}

Tensor ones_from(py::handle shape, DType dtype, const Device& device) {
    return Tensor::ones(shape_from_object(shape), dtype, device);
}

Tensor empty_from(py::handle shape, DType dtype, const Device& device) {
    return Tensor::empty(shape_from_object(shape), dtype, device);
}

using Factory = Tensor (*)(py::handle, DType, const Device&);

// `def` registers one callable on the module or on the class.
template <typename Def>
void define_factories(Def&& def) {
    const std::pair<const char*, Factory> factories[] = {
        {"zeros", &zeros_from}, {"ones", &ones_from}, {"empty", &empty_from}};
    // Each entry is registered through whatever def the caller passes, so adding a factory to the
    // table adds both Tensor.<name> and the module's <name>.
    for (const auto& [name, fn] : factories) {
        def(name, fn, py::arg("shape"), py::arg("dtype") = DType::Float32,
            py::arg("device") = Device::cpu());
    }
}

}  // namespace

void register_tensor(py::module_& m) {
    // The class is held in a variable so define_factories can add static methods to it between the
    // two chained blocks of definitions.
    auto cls = bind_class<Tensor>(m, "Tensor");
    // The no-argument constructor is registered before the (shape, dtype, device) one, and
    // pybind11 tries them in that order.
    cls.def(py::init<>())
        .def("__len__",
             [](const Tensor& t) {
                 // A 0-dimensional tensor has no first dimension, so len() raises TypeError as it
                 // does for a Python scalar.
                 if (t.ndim() == 0) throw py::type_error("len() of a scalar tensor");
                 // Python requires the result of __len__ to fit in Py_ssize_t, and pybind11 maps
                 // std::overflow_error to OverflowError.
                 if (t.shape()[0] > static_cast<size_t>(PY_SSIZE_T_MAX)) {
                     throw std::overflow_error(
                         "len() of a tensor whose first dimension exceeds sys.maxsize");
                 }
                 // For shape (4, 3), len() is 4.
                 return t.shape()[0];
             })
        .def(py::init<const Shape&, DType, const Device&>(), py::arg("shape"),
             py::arg("dtype") = DType::Float32, py::arg("device") = Device::cpu());

    // The generic lambda forwards the name, function pointer and argument descriptors unchanged,
    // so Tensor.zeros((2, 3)) behaves like the module's zeros((2, 3)).
    define_factories([&cls](const auto&... a) { cls.def_static(a...); });

    // Several names in this chain have more than one overload, resolved by argument count and type
    // in registration order. These are backward with no argument and with a gradient tensor,
    // flatten and squeeze without and with dimensions, and each arithmetic operator first with a
    // Tensor and then with any object. reshape here accepts any shape object through
    // shape_from_object, and __repr__ and __str__ both print info().
    cls.def("requires_grad_", by_ref(&Tensor::requires_grad_), py::arg("enabled") = true)
        .def("requires_grad", by_ref(&Tensor::requires_grad))
        .def("is_leaf", by_ref(&Tensor::is_leaf))
        .def("has_grad", by_ref(&Tensor::has_grad))
        // A copy of the handle: it shares the gradient's storage, so later accumulation and
        // zero_grad show through it.
        .def(
            "grad", [](const Tensor& t) { return t.grad(); }, "Return the tensor gradient.")
        .def("zero_grad", by_ref(&Tensor::zero_grad))
        .def("backward", by_ref(py::overload_cast<>(&Tensor::backward)))
        .def(
            "sum", [](const Tensor& t) { return dakro::sum(t); },
            "Return the sum of all tensor elements.")
        .def("backward", by_ref(py::overload_cast<const Tensor&>(&Tensor::backward)))
        .def_property_readonly(
            "shape", [](const Tensor& t) { return sizes_to_tuple(t.shape().dimensions()); })
        .def_property_readonly("stride",
                               [](const Tensor& t) { return sizes_to_tuple(t.stride().values()); })
        .def_property_readonly("dtype", by_ref(&Tensor::dtype))
        .def_property_readonly("device", by_ref(&Tensor::device))
        .def_property_readonly("ndim", by_ref(&Tensor::ndim))
        .def_property_readonly("rank", by_ref(&Tensor::rank))
        .def_property_readonly("numel", by_ref(&Tensor::numel))
        .def_property_readonly("nbytes", by_ref(&Tensor::nbytes))
        .def_property_readonly("is_contiguous", by_ref(&Tensor::is_contiguous))
        .def_property_readonly("is_empty", by_ref(py::overload_cast<>(&Tensor::empty, py::const_)))
        .def("info", by_ref(&Tensor::info))
        .def("item", &tensor_item)
        .def(
            "reshape",
            [](const Tensor& t, py::handle shape) { return reshape(t, shape_from_object(shape)); },
            py::arg("shape"))
        .def("flatten", [](const Tensor& t) { return flatten(t); })
        .def(
            "flatten",
            [](const Tensor& t, size_t start_dim, size_t end_dim) {
                // start_dim and end_dim have no defaults, so flatten(1) matches neither flatten
                // overload.
                return flatten(t, start_dim, end_dim);
            },
            py::arg("start_dim"), py::arg("end_dim"))
        .def("squeeze", [](const Tensor& t) { return squeeze(t); })
        .def(
            "squeeze", [](const Tensor& t, size_t dim) { return squeeze(t, dim); }, py::arg("dim"))
        .def(
            "unsqueeze", [](const Tensor& t, size_t dim) { return unsqueeze(t, dim); },
            py::arg("dim"))
        .def("__repr__", by_ref(&Tensor::info))
        .def("__str__", by_ref(&Tensor::info))
        .def("__add__", &add)
        .def("__sub__", &sub)
        .def("__mul__", &mul)
        .def("__truediv__", &div)
        .def("__neg__", &neg)
        .def("__add__", &with_object<add, '+', Side::SelfFirst>)
        .def("__radd__", &with_object<add, '+', Side::OtherFirst>)
        .def("__sub__", &with_object<sub, '-', Side::SelfFirst>)
        .def("__rsub__", &with_object<sub, '-', Side::OtherFirst>)
        .def("__mul__", &with_object<mul, '*', Side::SelfFirst>)
        .def("__rmul__", &with_object<mul, '*', Side::OtherFirst>)
        .def("__truediv__", &with_object<div, '/', Side::SelfFirst>)
        .def("__rtruediv__", &with_object<div, '/', Side::OtherFirst>)
        .def("__matmul__", &matmul)
        .def("tolist", &tensor_to_list)
        .def("__getitem__", &tensor_element);
}

// Registers the free-function forms of the tensor operations. Overloaded C++ functions are picked
// with py::overload_cast, and each chosen one becomes a separate Python overload under a shared
// name.
void register_tensor_functions(py::module_& m) {
    define_factories([&m](const auto&... a) { m.def(a...); });

    m.def("add", &add, py::arg("a"), py::arg("b"));
    m.def("sub", &sub, py::arg("a"), py::arg("b"));
    m.def("mul", &mul, py::arg("a"), py::arg("b"));
    m.def("div", &div, py::arg("a"), py::arg("b"));
    m.def("neg", &neg, py::arg("input"));
    m.def("sum", &dakro::sum, py::arg("input"));
    m.def("mean", &mean, py::arg("input"));
    m.def("max", &dakro::max, py::arg("input"));
    m.def("min", &dakro::min, py::arg("input"));
    m.def("dot", &dot, py::arg("a"), py::arg("b"));
    m.def("matmul", &matmul, py::arg("a"), py::arg("b"));
    m.def("transpose", py::overload_cast<const Tensor&>(&transpose), py::arg("input"));
    m.def("transpose", py::overload_cast<const Tensor&, size_t, size_t>(&transpose),
          py::arg("input"), py::arg("dim0"), py::arg("dim1"));
    // Unlike Tensor.reshape, the module reshape takes its shape through pybind11's Shape
    // conversion, not shape_from_object.
    m.def("reshape", py::overload_cast<const Tensor&, const Shape&>(&reshape), py::arg("input"),
          py::arg("shape"));
    m.def("flatten", py::overload_cast<const Tensor&>(&flatten), py::arg("input"));
    m.def("flatten", py::overload_cast<const Tensor&, size_t, size_t>(&flatten), py::arg("input"),
          py::arg("start_dim"), py::arg("end_dim"));
    m.def("squeeze", py::overload_cast<const Tensor&>(&squeeze), py::arg("input"));
    m.def("squeeze", py::overload_cast<const Tensor&, size_t>(&squeeze), py::arg("input"),
          py::arg("dim"));
    m.def("unsqueeze", &unsqueeze, py::arg("input"), py::arg("dim"));
    m.def("concatenate", &concatenate, py::arg("tensors"), py::arg("dim"));
    m.def("stack", &stack, py::arg("tensors"), py::arg("dim"));
    m.def("index", py::overload_cast<const Tensor&, const std::vector<size_t>&>(&index),
          py::arg("input"), py::arg("indices"));
    m.def("index", py::overload_cast<const Tensor&, size_t>(&index), py::arg("input"),
          py::arg("position"));
    // step defaults to 1, while start and stop must be given.
    m.def("slice", &slice, py::arg("input"), py::arg("dim"), py::arg("start"), py::arg("stop"),
          py::arg("step") = size_t{1});
    m.def("tensor", &int64_tensor_from_values);
    m.def("tensor_int32", &int32_tensor_from_values);
    m.def("tensor_to_int64", &int64_values_from_tensor);
}

}  // namespace dakro::python
