#include "python/convert.h"

#include <pybind11/gil_safe_call_once.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace dakro::python {

namespace {

// Element i as a Python number; an empty object for element types Python cannot hold.
py::object element_object(const Tensor& t, size_t i) {
    switch (t.dtype()) {
        case DType::Float32:
            return py::float_(static_cast<double>(t.data_as<float>()[i]));
        case DType::Int32:
            return py::int_(t.data_as<int32_t>()[i]);
        case DType::Int64:
            return py::int_(t.data_as<int64_t>()[i]);
        default:
            return py::object();
    }
}

py::object list_element(const Tensor& t, size_t i) {
    py::object value = element_object(t, i);
    if (!value) throw std::runtime_error("Tensor.tolist(): unsupported dtype");
    return value;
}

// Refuses, as CPython's own list allocation does, a count no list or vector could hold; a size
// from a zero-element shape can be far beyond what a Py_ssize_t reaches.
void ensure_list_count(size_t count) {
    if (count > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) throw std::bad_alloc();
}

// A Python int (bool included) as a dimension: any value from 0 to 2^64 - 1.
size_t dimension_from_int(py::handle item) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && value < 0)) {
        throw py::value_error("shape dimensions must be non-negative");
    }
    if (overflow == 0) return static_cast<size_t>(value);
    const unsigned long long wide = PyLong_AsUnsignedLongLong(item.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        throw std::overflow_error("shape dimensions must fit in 64 bits");
    }
    return static_cast<size_t>(wide);
}

template <typename T>
Tensor integer_tensor(const std::vector<T>& values, DType dtype) {
    Tensor t(Shape{values.size()}, dtype, Device::cpu());
    if (!values.empty()) std::memcpy(t.data(), values.data(), values.size() * sizeof(T));
    return t;
}

}  // namespace

Shape shape_from_object(py::handle obj) {
    if (py::isinstance<Shape>(obj)) return obj.cast<const Shape&>();
    if (!py::isinstance<py::list>(obj) && !py::isinstance<py::tuple>(obj)) {
        throw py::type_error("shape must be a zoruvero.Shape, list, or tuple");
    }
    auto seq = py::reinterpret_borrow<py::sequence>(obj);
    const size_t n = seq.size();
    std::vector<size_t> dims;
    for (size_t i = 0; i < n; ++i) {
        py::object item = seq[i];
        if (!py::isinstance<py::int_>(item)) {
            throw py::type_error("shape dimensions must be integers");
        }
        dims.push_back(dimension_from_int(item));
    }
    return Shape(dims);
}

py::tuple sizes_to_tuple(const std::vector<size_t>& sizes) {
    py::tuple out(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) out[i] = py::int_(sizes[i]);
    return out;
}

std::optional<Tensor> number_to_tensor(py::handle obj, const Device& device) {
    if (!py::isinstance<py::float_>(obj) && !py::isinstance<py::int_>(obj)) return std::nullopt;
    // Rounded to a double, then to the nearest float; an int beyond the double range raises
    // Python's own OverflowError ("int too large to convert to float").
    const double value = PyFloat_AsDouble(obj.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    Tensor t = Tensor::zeros(Shape(), DType::Float32, device);
    t.data_as<float>()[0] = static_cast<float>(value);
    return t;
}

py::object tensor_element(const Tensor& t, size_t index) {
    if (index >= t.numel()) throw py::index_error("Tensor index out of bounds");
    ensure_backed(t, "Tensor.__getitem__()");
    py::object value = element_object(t, index);
    if (!value) throw std::runtime_error("Tensor.__getitem__(): unsupported dtype");
    return value;
}

py::object tensor_item(const Tensor& t) {
    if (t.numel() != 1) {
        throw py::value_error("Tensor.item(): tensor harus memiliki tepat 1 elemen");
    }
    ensure_backed(t, "Tensor.item()");
    py::object value = element_object(t, 0);
    if (!value) throw py::type_error("Tensor.item(): dtype belum didukung");
    return value;
}

// Built level by level from the elements outwards rather than by recursion over the
// dimensions, so a tensor of very high rank cannot exhaust the native stack.
py::object tensor_to_list(const Tensor& t) {
    ensure_backed(t, "Tensor.tolist()");
    const std::vector<size_t>& dims = t.shape().dimensions();
    if (dims.empty()) return list_element(t, 0);

    // Every tensor's leading products fit 64 bits: construction refuses any that overflow.
    std::vector<size_t> lists_before(dims.size() + 1, 1);
    for (size_t d = 0; d < dims.size(); ++d) lists_before[d + 1] = lists_before[d] * dims[d];

    const size_t count = lists_before[dims.size()];
    std::vector<py::object> level;
    level.reserve(count);
    for (size_t i = 0; i < count; ++i) level.push_back(list_element(t, i));

    for (size_t d = dims.size(); d-- > 0;) {
        const size_t lists = lists_before[d];
        const size_t width = dims[d];
        ensure_list_count(lists);
        if (lists > 0) ensure_list_count(width);
        std::vector<py::object> outer;
        outer.reserve(lists);
        for (size_t l = 0; l < lists; ++l) {
            py::list row(width);
            for (size_t i = 0; i < width; ++i) {
                PyList_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(i),
                                level[l * width + i].release().ptr());
            }
            outer.push_back(std::move(row));
        }
        level = std::move(outer);
    }
    return level[0];
}

Tensor int64_tensor_from_values(const std::vector<int64_t>& values) {
    return integer_tensor(values, DType::Int64);
}

Tensor int32_tensor_from_values(const std::vector<int32_t>& values) {
    return integer_tensor(values, DType::Int32);
}

std::vector<int64_t> int64_values_from_tensor(const Tensor& t) {
    if (t.dtype() != DType::Int64 && t.dtype() != DType::Int32) {
        throw std::invalid_argument("tensor_to_int64: tensor must use Int32 or Int64");
    }
    ensure_backed(t, "tensor_to_int64");
    const size_t n = t.numel();
    if (t.dtype() == DType::Int64) {
        const int64_t* p = t.data_as<int64_t>();
        return std::vector<int64_t>(p, p + n);
    }
    const int32_t* p = t.data_as<int32_t>();
    return std::vector<int64_t>(p, p + n);
}

void keep_tensors_alive(py::handle owner, const std::vector<Tensor*>& registered) {
    for (Tensor* t : registered) {
        // A registered tensor already has its Python object; the cast finds it.
        py::object tensor = py::cast(t, py::return_value_policy::reference);
        py::detail::keep_alive_impl(owner, tensor);
    }
}

bool token_ids_from_plain_sequence(py::handle obj, std::vector<size_t>& ids) {
    PyObject* seq = obj.ptr();
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) {
        return false;
    }
    // Reading items runs no Python code, so the list cannot change under the loop.
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    ids.resize(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = items[i];
        if (!PyLong_CheckExact(item)) {
            return false;
        }
#if PY_VERSION_HEX < 0x030C0000
        // An int of at most one digit is read in place; its size is its sign times its digits.
        const Py_ssize_t digits = Py_SIZE(item);
        if (digits == 0 || digits == 1) {
            ids[static_cast<size_t>(i)] =
                digits == 0 ? 0 : reinterpret_cast<PyLongObject*>(item)->ob_digit[0];
            continue;
        }
#endif
        const unsigned long long value = PyLong_AsUnsignedLongLong(item);
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            return false;
        }
        ids[static_cast<size_t>(i)] = static_cast<size_t>(value);
    }
    return true;
}

py::list token_ids_to_list(const std::vector<size_t>& ids) {
    // Ids recur from call to call, so each id below kSharedInts gets its int once, kept in a list
    // for the life of the interpreter, and every result refers to it.
    constexpr size_t kSharedInts = size_t{1} << 17;
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::list> shared;
    py::list& ints = shared.call_once_and_store_result([] { return py::list(); }).get_stored();
    py::list out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const size_t id = ids[i];
        py::object item;
        if (id < kSharedInts) {
            for (auto next = static_cast<size_t>(PyList_GET_SIZE(ints.ptr())); next <= id; ++next) {
                ints.append(py::int_(next));
            }
            item = py::reinterpret_borrow<py::object>(
                PyList_GET_ITEM(ints.ptr(), static_cast<Py_ssize_t>(id)));
        } else {
            item = py::int_(id);
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return out;
}

}  // namespace dakro::python
