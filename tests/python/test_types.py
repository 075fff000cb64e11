"""Element types, devices, shapes and strides as Python values."""

import pickle

import pytest

import _zoruvero as zv

DTYPES = [
    ("Bool", 0, "bool", 1, False, False, False),
    ("Int8", 1, "int8", 1, False, True, False),
    ("Int16", 2, "int16", 2, False, True, False),
    ("Int32", 3, "int32", 4, False, True, False),
    ("Int64", 4, "int64", 8, False, True, False),
    ("UInt8", 5, "uint8", 1, False, True, False),
    ("UInt16", 6, "uint16", 2, False, True, False),
    ("UInt32", 7, "uint32", 4, False, True, False),
    ("UInt64", 8, "uint64", 8, False, True, False),
    ("Float16", 9, "float16", 2, True, False, False),
    ("BFloat16", 10, "bfloat16", 2, True, False, False),
    ("Float32", 11, "float32", 4, True, False, False),
    ("Float64", 12, "float64", 8, True, False, False),
    ("Complex64", 13, "complex64", 8, False, False, True),
    ("Complex128", 14, "complex128", 16, False, False, True),
]


@pytest.mark.parametrize("member, value, name, size, floating, integral, complex_", DTYPES)
def test_dtype_members(member, value, name, size, floating, integral, complex_):
    dtype = getattr(zv.DType, member)
    assert getattr(zv, member) is dtype
    assert int(dtype) == value and dtype.value == value and dtype.name == member
    assert str(dtype) == f"DType.{member}"
    assert repr(dtype) == f"<DType.{member}: {value}>"
    assert zv.DType(value) == dtype
    assert hash(dtype) == hash(zv.DType(value))
    assert pickle.loads(pickle.dumps(dtype)) == dtype
    assert zv.dtype_name(dtype) == name
    assert zv.dtype_size(dtype) == size
    assert zv.dtype_is_floating(dtype) is floating
    assert zv.dtype_is_integral(dtype) is integral
    assert zv.dtype_is_complex(dtype) is complex_


def test_dtype_members_in_order():
    assert list(zv.DType.__members__) == [row[0] for row in DTYPES]


def test_enumerations_compare_only_within_themselves():
    assert zv.DType.Bool != zv.DeviceType.CPU  # both have the value 0
    assert not (zv.DType.Float32 == 11)
    assert zv.DType.Float32 != None  # noqa: E711
    assert zv.DType.Float32 != zv.DType.Float64
    with pytest.raises(TypeError):
        zv.DType.Float32 < zv.DType.Float64
    with pytest.raises(TypeError):
        zv.DType.Float32 | zv.DType.Float64


def test_value_outside_the_members():
    odd = zv.DType(99)
    assert int(odd) == 99
    assert zv.dtype_name(odd) == "unknown"
    assert zv.dtype_is_floating(odd) is False
    with pytest.raises(RuntimeError, match="^Unknown DType$"):
        zv.dtype_size(odd)
    assert zv.dtype_name(zv.DType(-1)) == "unknown"


@pytest.mark.parametrize("fn", [zv.dtype_name, zv.dtype_size, zv.dtype_is_floating])
def test_dtype_functions_refuse_plain_integers(fn):
    with pytest.raises(TypeError):
        fn(11)
    with pytest.raises(TypeError):
        fn(zv.DeviceType.CPU)


def test_device_type_enumeration():
    assert list(zv.DeviceType.__members__) == ["CPU"]
    assert str(zv.CPU) == "DeviceType.CPU"
    assert repr(zv.CPU) == "<DeviceType.CPU: 0>"


def test_device():
    assert str(zv.Device()) == "cpu"
    assert repr(zv.Device.cpu()) == "cpu"
    device = zv.Device(zv.DeviceType.CPU)
    assert device.is_cpu() and device.type() == zv.DeviceType.CPU
    odd = zv.Device(zv.DeviceType(7))
    assert odd.is_cpu() is False and str(odd) == "cpu"
    # No equality of its own: identity.
    assert zv.Device() != zv.Device()
    hash(zv.Device())
    with pytest.raises(TypeError):
        zv.Device(0)


def test_shape_basics():
    scalar = zv.Shape()
    assert str(scalar) == "[]" and scalar.ndim() == 0 and scalar.numel() == 1
    shape = zv.Shape([2, 3])
    assert str(shape) == "[2, 3]" and repr(shape) == "[2, 3]"
    assert shape.rank() == 2 and shape.numel() == 6
    assert shape == zv.Shape((2, 3)) and not (shape != zv.Shape((2, 3)))
    assert shape != zv.Shape([3, 2])
    assert zv.Shape([0]).numel() == 0
    assert shape[1] == 3


def test_shape_dimensions_are_a_copy():
    shape = zv.Shape([4, 5])
    dims = shape.dimensions()
    dims.append(6)
    assert shape.dimensions() == [4, 5]


def test_shape_iterates_without_len():
    assert list(zv.Shape([4, 5])) == [4, 5]
    with pytest.raises(TypeError):
        len(zv.Shape([4, 5]))


def test_shape_is_unhashable_and_compares_only_with_shapes():
    with pytest.raises(TypeError):
        hash(zv.Shape([2, 3]))
    with pytest.raises(TypeError):
        zv.Shape([2, 3]) == [2, 3]


@pytest.mark.parametrize("bad", [[-1], [2.0], "23", [None], [2**64]])
def test_shape_refuses_bad_dimensions(bad):
    with pytest.raises(TypeError):
        zv.Shape(bad)


def test_shape_accepts_the_largest_dimension():
    assert zv.Shape([2**64 - 1])[0] == 2**64 - 1


def test_shape_index_errors():
    with pytest.raises(IndexError, match="^Shape index out of range$"):
        zv.Shape([2, 3])[2]
    with pytest.raises(TypeError):
        zv.Shape([2, 3])[-1]


def test_stride():
    assert zv.Stride(zv.Shape([2, 3, 4])).values() == [12, 4, 1]
    assert zv.Stride([3, 1]).is_contiguous(zv.Shape([2, 3]))
    assert not zv.Stride([1, 2]).is_contiguous(zv.Shape([2, 3]))
    assert str(zv.Stride()) == "[]" and zv.Stride().ndim() == 0
    assert str(zv.Stride(zv.Shape([2, 0, 3]))) == "[0, 3, 1]"
    assert list(zv.Stride([5, 1])) == [5, 1]
    with pytest.raises(IndexError, match="^Stride index out of range$"):
        zv.Stride([3, 1])[2]
    with pytest.raises(TypeError):
        zv.Stride([3, 1]).is_contiguous([2, 3])
    with pytest.raises(TypeError):
        zv.Stride([-3])
    # Identity equality.
    assert zv.Stride([1]) != zv.Stride([1])
