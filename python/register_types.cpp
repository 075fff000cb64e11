/*
 * Exposes the device type, the element types, and the shape and stride classes to Python. The two
 * enumerations go through register_enum, which builds each one without pybind11's generated member
 * docstring. It then adds the values through the caller's callback, exports them to the module,
 * and sets __doc__ to a plain string listing the members. The classes go through bind_class, with
 * most methods wrapped by by_ref.
 */
#include <pybind11/stl.h>

#include <string>

#include "core/device.h"
#include "core/dtype.h"
#include "core/shape.h"
#include "python/bindings.h"

namespace dakro::python {

namespace {

// pybind11 writes an enumeration's "Members:" docstring through a static property whose getter
// takes its argument for the class itself, so calling it on a member reads a member as a type
// object and crashes (vars(DType)["__doc__"].fget(DType.Bool)). The enumerations are registered
// without it, and the same text is stored as a plain string.
template <typename E, typename Register>
void register_enum(py::module_& m, const char* name, Register&& add_values) {
    // The options object turns off the generated docstring only while it lives. Scoping it to this
    // lambda ends the setting once the enum_ is built, so later bindings keep the default.
    py::enum_<E> e = [&] {
        py::options options;
        options.disable_enum_members_docstring();
        return py::enum_<E>(m, name);
    }();
    refuse_unmade_objects<E>();
    add_values(e);
    // export_values also places each member in the module itself, so DType.Bool is reachable as
    // Bool too. It runs after add_values because it exports only the members already added.
    e.export_values();
    // The text follows __members__ order, which is the order the values were added: DeviceType
    // gives "Members:\n\n  CPU".
    std::string doc = "Members:";
    for (auto entry : py::dict(e.attr("__members__"))) {
        doc += "\n\n  ";
        doc += py::str(entry.first).cast<std::string>();
    }
    e.attr("__doc__") = doc;
}

}  // namespace

void register_device(py::module_& m) {
    register_enum<DeviceType>(m, "DeviceType", [](auto& e) { e.value("CPU", DeviceType::CPU); });

    bind_class<Device>(m, "Device")
        .def(py::init<>())
        .def(py::init<DeviceType>())
        .def_static("cpu", &Device::cpu)
        .def("type", by_ref(&Device::type))
        .def("is_cpu", by_ref(&Device::is_cpu))
        .def("__str__", by_ref(&Device::to_string))
        .def("__repr__", by_ref(&Device::to_string));
}

void register_dtype(py::module_& m) {
    register_enum<DType>(m, "DType", [](auto& e) {
        e.value("Bool", DType::Bool)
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
            .value("Complex128", DType::Complex128);
    });

    // These are module-level functions, not methods on the DType class.
    m.def("dtype_name", &dtype_name);
    m.def("dtype_size", &dtype_size);
    m.def("dtype_is_floating", &dtype_is_floating);
    m.def("dtype_is_integral", &dtype_is_integral);
    m.def("dtype_is_complex", &dtype_is_complex);
}

void register_shape(py::module_& m) {
    bind_class<Shape>(m, "Shape")
        .def(py::init<>())
        .def(py::init<const std::vector<size_t>&>())
        .def("ndim", by_ref(&Shape::ndim))
        .def("rank", by_ref(&Shape::rank))
        .def("numel", by_ref(&Shape::numel))
        .def("dimensions", [](const Shape& s) { return s.dimensions(); })
        .def("__getitem__", by_ref(&Shape::operator[]))
        .def("__eq__", by_ref(&Shape::operator==))
        .def("__ne__", by_ref(&Shape::operator!=))
        .def("__str__", by_ref(&Shape::to_string))
        .def("__repr__", by_ref(&Shape::to_string));

    bind_class<Stride>(m, "Stride")
        .def(py::init<>())
        .def(py::init<const Shape&>())
        .def(py::init<const std::vector<size_t>&>())
        .def("values", [](const Stride& s) { return s.values(); })
        .def("ndim", by_ref(&Stride::ndim))
        .def("__getitem__", by_ref(&Stride::operator[]))
        .def("is_contiguous", by_ref(&Stride::is_contiguous))
        .def("__str__", by_ref(&Stride::to_string))
        .def("__repr__", by_ref(&Stride::to_string));
}

}  // namespace dakro::python
