#include <pybind11/stl.h>

#include "core/device.h"
#include "core/dtype.h"
#include "core/shape.h"
#include "python/bindings.h"

namespace dakro::python {

void register_device(py::module_& m) {
    py::enum_<DeviceType>(m, "DeviceType").value("CPU", DeviceType::CPU).export_values();

    py::class_<Device>(m, "Device")
        .def(py::init<>())
        .def(py::init<DeviceType>())
        .def_static("cpu", &Device::cpu)
        .def("type", &Device::type)
        .def("is_cpu", &Device::is_cpu)
        .def("__str__", &Device::to_string)
        .def("__repr__", &Device::to_string);
}

void register_dtype(py::module_& m) {
    py::enum_<DType>(m, "DType")
        .value("Bool", DType::Bool)
        .value("Int8", DType::Int8)
        .value("Int16", DType::Int16)
        .value("Int32", DType::Int32)
        .value("Int64", DType::Int64)
        .value("UInt8", DType::UInt8)
        .value("UInt16", DType::UInt16)
        .value("UInt32", DType::UInt32)
        .value("UInt64", DType::UInt64)
        .value("Float16", DType::Float16)
        .value("BFloat16", DType::BFloat16)
        .value("Float32", DType::Float32)
        .value("Float64", DType::Float64)
        .value("Complex64", DType::Complex64)
        .value("Complex128", DType::Complex128)
        .export_values();

    m.def("dtype_name", &dtype_name);
    m.def("dtype_size", &dtype_size);
    m.def("dtype_is_floating", &dtype_is_floating);
    m.def("dtype_is_integral", &dtype_is_integral);
    m.def("dtype_is_complex", &dtype_is_complex);
}

void register_shape(py::module_& m) {
    py::class_<Shape>(m, "Shape")
        .def(py::init<>())
        .def(py::init<const std::vector<size_t>&>())
        .def("ndim", &Shape::ndim)
        .def("rank", &Shape::rank)
        .def("numel", &Shape::numel)
        .def("dimensions", [](const Shape& s) { return s.dimensions(); })
        .def("__getitem__", &Shape::operator[])
        .def("__eq__", &Shape::operator==)
        .def("__ne__", &Shape::operator!=)
        .def("__str__", &Shape::to_string)
        .def("__repr__", &Shape::to_string);

    py::class_<Stride>(m, "Stride")
        .def(py::init<>())
        .def(py::init<const Shape&>())
        .def(py::init<const std::vector<size_t>&>())
        .def("values", [](const Stride& s) { return s.values(); })
        .def("ndim", &Stride::ndim)
        .def("__getitem__", &Stride::operator[])
        .def("is_contiguous", &Stride::is_contiguous)
        .def("__str__", &Stride::to_string)
        .def("__repr__", &Stride::to_string);
}

}  // namespace dakro::python
