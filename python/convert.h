#pragma once

// Conversions between Python values and engine values, one function per direction and kind.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/shape.h"
#include "core/tensor.h"

namespace dakro::python {

namespace py = pybind11;

// The `shape` argument of the factories and of Tensor.reshape: a Shape, or a list or tuple of
// ints from 0 to 2^64 - 1, checked item by item so the first bad item decides the error
// (TypeError for an item that is no int, ValueError for a negative one, OverflowError for one of
// 2^64 or more).
Shape shape_from_object(py::handle obj);

// Dimensions or strides as a tuple of ints.
py::tuple sizes_to_tuple(const std::vector<size_t>& sizes);

// A Python int or float operand of an arithmetic operator as a rank-0 Float32 tensor on
// `device`; nullopt for any other object. An int beyond the double range raises OverflowError.
std::optional<Tensor> number_to_tensor(py::handle obj, const Device& device);

// Element `index` of the row-major buffer (t[i]).
py::object tensor_element(const Tensor& t, size_t index);
// The single element of a one-element tensor (item()).
py::object tensor_item(const Tensor& t);
// Nested lists over the dimensions; a bare number for rank 0 (tolist()).
py::object tensor_to_list(const Tensor& t);

// One-dimensional integer tensors from token lists, and integer tensors back to flat lists.
Tensor int64_tensor_from_values(const std::vector<int64_t>& values);
Tensor int32_tensor_from_values(const std::vector<int32_t>& values);
std::vector<int64_t> int64_values_from_tensor(const Tensor& t);

// A sequence of tensors as engine pointers, with the Python objects behind them held for the
// call: the elements of a generator exist only in the tuple the conversion makes of it. A None
// element becomes a null pointer, left for the engine to refuse.
struct TensorPointers {
    std::vector<Tensor*> pointers;
    std::vector<py::object> objects;
};

// Makes `owner` keep alive, for as long as it lives, the Python object of every tensor in
// `registered` (the engine's own, so a model's tensor brings its model along).
void keep_tensors_alive(py::handle owner, const std::vector<Tensor*>& registered);

// Token ids from Python (BPETokenizer.decode): a list or tuple of plain ints is read item by item
// in place; anything else goes through the binding library's conversion of a list of sizes, so
// the argument rules, the signature and the errors are those of that conversion.
struct TokenIds {
    std::vector<size_t> values;
};
// Reads `obj` into `ids` when it is a list or tuple whose items are all plain non-negative ints
// that fit; false (with no Python error set) otherwise.
bool token_ids_from_plain_sequence(py::handle obj, std::vector<size_t>& ids);
// Token ids to Python (BPETokenizer.encode): a new list of ints.
py::list token_ids_to_list(const std::vector<size_t>& ids);

}  // namespace dakro::python

namespace pybind11::detail {

// Matches like std::vector<Tensor*>: any sequence but str and bytes (in the conversion pass
// also any iterable), every element a Tensor or None.
template <>
struct type_caster<dakro::python::TensorPointers> {
    PYBIND11_TYPE_CASTER(dakro::python::TensorPointers,
                         io_name("collections.abc.Sequence", "list") + const_name("[") +
                             make_caster<dakro::Tensor>::name + const_name("]"));

    bool load(handle src, bool convert) {
        make_caster<std::vector<object>> items;
        if (!items.load(src, convert)) return false;
        value = {};
        for (object& item : cast_op<std::vector<object>&>(items)) {
            dakro::Tensor* pointer = nullptr;
            if (!item.is_none()) {
                make_caster<dakro::Tensor> tensor;
                if (!tensor.load(item, convert)) return false;
                pointer = &cast_op<dakro::Tensor&>(tensor);
            }
            value.pointers.push_back(pointer);
            value.objects.push_back(std::move(item));
        }
        return true;
    }
};

template <>
struct type_caster<dakro::python::TokenIds> {
    PYBIND11_TYPE_CASTER(dakro::python::TokenIds, make_caster<std::vector<size_t>>::name);

    bool load(handle src, bool convert) {
        if (dakro::python::token_ids_from_plain_sequence(src, value.values)) {
            return true;
        }
        make_caster<std::vector<size_t>> general;
        if (!general.load(src, convert)) {
            return false;
        }
        value.values = cast_op<std::vector<size_t>&&>(std::move(general));
        return true;
    }

    static handle cast(const dakro::python::TokenIds& ids, return_value_policy, handle) {
        return dakro::python::token_ids_to_list(ids.values).release();
    }
};

}  // namespace pybind11::detail
