import pytest

import _zoruvero as z
from float32_reference import f32, fma_chain, float_tensor

FACTORIES = [z.zeros, z.empty, z.Tensor.zeros, z.Tensor.empty]
SHAPE_TAKERS = FACTORIES + [z.ones, z.Tensor.ones, lambda shape: z.zeros([24]).reshape(shape)]


class ListShape(list):
    pass


class TupleShape(tuple):
    pass


# ---- factories and the shape argument


@pytest.mark.parametrize("factory", FACTORIES)
@pytest.mark.parametrize(
    "shape, dims",
    [
        ([2, 3], (2, 3)),
        ((2, 3), (2, 3)),
        (z.Shape([2, 3]), (2, 3)),
        (ListShape([4]), (4,)),
        (TupleShape((1, 4)), (1, 4)),
        ([True, 2], (1, 2)),
        ([], ()),
        ([2, 0], (2, 0)),
    ],
)
def test_factories_accept_shapes_lists_and_tuples(factory, shape, dims):
    t = factory(shape)
    assert (t.shape, t.dtype, t.device.is_cpu()) == (dims, z.Float32, True)
    assert t.tolist() == z.Tensor(z.Shape(list(dims))).tolist()
    assert t.is_empty == (0 in dims)


@pytest.mark.parametrize("take", SHAPE_TAKERS)
@pytest.mark.parametrize(
    "shape, error, message",
    [
        (5, TypeError, "shape must be a zoruvero.Shape, list, or tuple"),
        (range(3), TypeError, "shape must be a zoruvero.Shape, list, or tuple"),
        ("23", TypeError, "shape must be a zoruvero.Shape, list, or tuple"),
        (None, TypeError, "shape must be a zoruvero.Shape, list, or tuple"),
        ([2.0], TypeError, "shape dimensions must be integers"),
        ([2, "3"], TypeError, "shape dimensions must be integers"),
        ([3, -1], ValueError, "shape dimensions must be non-negative"),
        ([2, 2.0, -1], TypeError, "shape dimensions must be integers"),
        ((-1, 2.0), ValueError, "shape dimensions must be non-negative"),
    ],
)
def test_shape_argument_errors(take, shape, error, message):
    with pytest.raises(error) as info:
        take(shape)
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize("take", SHAPE_TAKERS)
@pytest.mark.parametrize(
    "dim, error, message",
    [
        (2**64, OverflowError, "shape dimensions must fit in 64 bits"),
        (2**200, OverflowError, "shape dimensions must fit in 64 bits"),
        (-(2**63) - 1, ValueError, "shape dimensions must be non-negative"),
    ],
)
def test_shape_dimension_outside_64_bits(take, dim, error, message):
    with pytest.raises(error) as info:
        take([1, dim])
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize("factory", FACTORIES)
def test_shape_dimensions_take_the_whole_unsigned_range(factory):
    assert factory([2**64 - 1, 0]).shape == (2**64 - 1, 0)
    message = r"^Tensor: byte count of shape \[9223372036854775808\] overflows 64 bits$"
    with pytest.raises(OverflowError, match=message):
        factory([2**63])


def test_element_and_byte_count_overflow_is_refused():
    with pytest.raises(OverflowError):
        z.zeros([2**40, 2**40])
    with pytest.raises(OverflowError):
        z.zeros([2**62], dtype=z.Int64)


def test_dtype_and_device_are_matched_before_the_shape():
    for call in (
        lambda: z.zeros("bad", dtype=11),
        lambda: z.ones(None, device=z.DeviceType.CPU),
        lambda: z.Tensor.empty("bad", dtype=z.CPU),
    ):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


def test_factory_element_types():
    assert z.zeros(shape=[2], dtype=z.Int64, device=z.Device.cpu()).nbytes == 16
    assert z.ones([2, 1]).tolist() == [[1.0], [1.0]]
    t = z.empty([2], dtype=z.DType.Int8)
    assert (t.dtype, t.nbytes, t.is_empty) == (z.Int8, 2, False)
    assert z.index(z.empty([3], dtype=z.Int32), 2).item() == 0
    with pytest.raises(RuntimeError, match="^Tensor::ones currently initializes Float32 only$"):
        z.ones([2], dtype=z.DType.Int64)
    with pytest.raises(RuntimeError, match="^Unknown DType$"):
        z.empty([2], dtype=z.DType(99))


# ---- integer list conversions


@pytest.mark.parametrize(
    "convert, dtype, width, values",
    [
        (z.tensor, z.Int64, 8, [1, 2, 3]),
        (z.tensor, z.Int64, 8, [-(2**63), 0, 2**63 - 1]),
        (z.tensor_int32, z.Int32, 4, [1, 2, 3]),
        (z.tensor_int32, z.Int32, 4, [-(2**31), 2**31 - 1]),
        (z.tensor, z.Int64, 8, []),
    ],
)
def test_integer_lists_become_one_dimensional_tensors(convert, dtype, width, values):
    t = convert(values)
    assert (t.dtype, t.shape, t.nbytes, t.is_empty) == (
        dtype,
        (len(values),),
        width * len(values),
        not values,
    )
    assert t.tolist() == values == z.tensor_to_int64(t)


@pytest.mark.parametrize("convert", [z.tensor, z.tensor_int32])
def test_integer_lists_take_any_sequence_of_ints(convert):
    assert convert((4, True, 6)).tolist() == [4, 1, 6]
    assert convert(range(3)).tolist() == [0, 1, 2]
    assert convert(v for v in (7, 8)).tolist() == [7, 8]


@pytest.mark.parametrize(
    "convert, values",
    [
        (z.tensor, [1.5]),
        (z.tensor, [2**63]),
        (z.tensor_int32, [2**31]),
        (z.tensor_int32, [-(2**31) - 1]),
        (z.tensor, "12"),
        (z.tensor, b"12"),
        (z.tensor, None),
        (z.tensor, [None]),
        (z.tensor_int32, 3),
    ],
)
def test_integer_list_mismatches(convert, values):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        convert(values)


def test_integer_lists_are_positional():
    with pytest.raises(TypeError):
        z.tensor(values=[1])


def test_tensor_to_int64_is_flat():
    assert z.tensor_to_int64(z.tensor_int32([-1, 7])) == [-1, 7]
    assert z.tensor_to_int64(z.tensor([1, 2, 3, 4]).reshape([2, 2])) == [1, 2, 3, 4]
    assert z.tensor_to_int64(z.tensor_int32([9]).reshape([])) == [9]


@pytest.mark.parametrize(
    "make", [lambda: z.zeros([2]), lambda: z.Tensor(), lambda: z.zeros([1], dtype=z.Int16)]
)
def test_tensor_to_int64_needs_an_integer_tensor(make):
    with pytest.raises(ValueError, match="^tensor_to_int64: tensor must use Int32 or Int64$"):
        z.tensor_to_int64(make())


# ---- arithmetic, reductions and products

A = [1.5, -2.0, 0.1, 7.0, -0.3, 3.0]


@pytest.mark.parametrize(
    "fn, reference",
    [
        (z.add, lambda x, y: x + y),
        (z.sub, lambda x, y: x - y),
        (z.mul, lambda x, y: x * y),
        (z.div, lambda x, y: x / y),
    ],
)
def test_binary_functions(fn, reference):
    a = float_tensor(A, [2, 3])
    b = float_tensor([0.7, -3.0, 5.0])
    expected = [f32(reference(f32(x), f32(y))) for x, y in zip(A, [0.7, -3.0, 5.0] * 2)]
    assert fn(a, b).shape == (2, 3)
    assert fn(a=a, b=b).flatten().tolist() == expected


def test_neg_and_reductions():
    t = float_tensor(A, [3, 2])
    values = [f32(v) for v in A]
    total = 0.0
    for v in values:
        total = f32(total + v)
    assert z.neg(input=t).flatten().tolist() == [-v for v in values]
    assert z.sum(t).item() == total == t.sum().item()
    assert z.mean(input=t).item() == f32(total / 6)
    assert (z.max(t).item(), z.min(t).item()) == (max(values), min(values))
    assert all(f(t).shape == () for f in (z.sum, z.mean, z.max, z.min))


def test_dot_and_matmul():
    a_values = [0.1, 0.7, -1.3]
    b_values = [3.3, 0.2, 1e-3, -2.5, 0.9, 4.0]
    a = float_tensor(a_values)
    b = float_tensor(b_values, [3, 2])
    col = [[f32(b_values[2 * k + j]) for k in range(3)] for j in range(2)]
    expected = [fma_chain(zip(map(f32, a_values), c)) for c in col]
    assert z.matmul(a=a, b=b).tolist() == expected == (a @ b).tolist()
    v = float_tensor(b_values[:3])
    assert z.dot(a, b=v).item() == fma_chain(zip(map(f32, a_values), map(f32, b_values[:3])))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: z.dot(z.zeros([2]), z.zeros([3])), RuntimeError, "dot: vector sizes must match"),
        (lambda: z.mean(z.zeros([0])), RuntimeError, "mean: cannot calculate mean of empty tensor"),
        (lambda: z.transpose(z.zeros([2]), 0, 1), IndexError, "transpose: dimension out of range"),
        (lambda: z.flatten(z.zeros([2]), 0, 1), IndexError, "flatten: dimension out of range"),
        (lambda: z.index(z.zeros([2, 3]), 4), RuntimeError, "index(position): tensor must be 1D"),
        (lambda: z.index(z.zeros([2, 3]), [2, 0]), IndexError, "ravel_index: coordinate out of range"),
        (lambda: z.concatenate([], 0), RuntimeError, "concatenate: tensor list cannot be empty"),
        (lambda: z.slice(z.zeros([4]), 0, 0, 4, 0), RuntimeError, "slice: step cannot be zero"),
    ],
)
def test_engine_errors_are_translated(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda t: z.neg(None),
        lambda t: z.add(t, None),
        lambda t: z.sum(None),
        lambda t: z.transpose(None),
        lambda t: z.concatenate([t, None], 0),
        lambda t: z.stack("ab", 0),
        lambda t: z.squeeze(t, -1),
        lambda t: z.transpose(t, 0, -1),
        lambda t: z.unsqueeze(t, 1.0),
        lambda t: z.slice(t, 0, -1, 1),
        lambda t: z.index(t, [-1]),
        lambda t: z.index(t, 0.0),
        lambda t: z.reshape(t, [2]),
        lambda t: z.reshape(t, (2,)),
    ],
)
def test_argument_mismatches(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(z.zeros([2]))


# ---- shape operations


def test_overloads_choose_by_arguments():
    f = float_tensor(range(6), [2, 3])
    assert z.transpose(f).tolist() == [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]
    assert z.transpose(input=z.zeros([2, 3, 4]), dim0=0, dim1=1).shape == (3, 2, 4)
    t = z.tensor(range(24)).reshape([2, 3, 4])
    assert z.flatten(t).shape == (24,)
    assert z.flatten(input=t, start_dim=1, end_dim=2).shape == (2, 12)
    assert z.squeeze(z.zeros([1, 3, 1])).shape == (3,)
    assert z.squeeze(z.zeros([1, 3, 1]), dim=2).shape == (1, 3)
    assert z.unsqueeze(t, dim=3).shape == (2, 3, 4, 1)
    assert z.reshape(t, z.Shape([4, 6])).shape == (4, 6)
    assert z.index(t, [1, 2, 3]).item() == 23
    assert z.index(z.tensor([5, 6, 7]), 2).item() == 7
    assert z.index(input=z.tensor([5, 6, 7]), position=True).shape == ()
    assert z.index(t, indices=(0, 1, 0)).item() == 4


def test_joining_and_slicing():
    a = z.tensor([1, 2, 3, 4]).reshape([2, 2])
    b = z.tensor([5, 6]).reshape([1, 2])
    assert z.concatenate([a, b], 0).tolist() == [[1, 2], [3, 4], [5, 6]]
    assert z.concatenate(tensors=(a, a), dim=1).tolist() == [[1, 2, 1, 2], [3, 4, 3, 4]]
    assert z.stack([z.tensor([1, 2]), z.tensor([3, 4])], dim=1).tolist() == [[1, 3], [2, 4]]
    t = z.tensor(range(10))
    assert z.slice(t, 0, 2, 9, 3).tolist() == [2, 5, 8]
    assert z.slice(input=t, dim=0, start=6, stop=9).tolist() == [6, 7, 8]
    assert z.slice(t, 0, 0, 5, 2**64 - 1).tolist() == [0]


@pytest.mark.parametrize(
    "call, dims",
    [
        (lambda t: z.concatenate([t], 1), (2**40, 0)),
        (lambda t: z.concatenate([t, t], 0), (2**41, 0)),
        (lambda t: z.stack([t, t], 1), (2**40, 2, 0)),
        (lambda t: z.slice(t, 0, 0, 2**40), (2**40, 0)),
        (lambda t: z.transpose(t), (0, 2**40)),
    ],
)
def test_joining_rows_without_bytes_returns_at_once(call, dims):
    assert call(z.zeros([2**40, 0])).shape == dims


def test_joined_size_that_overflows_is_refused():
    quarter = z.zeros([2**62, 0])
    message = r"^concatenate: size of dimension 0 overflows 64 bits$"
    with pytest.raises(OverflowError, match=message):
        z.concatenate([quarter] * 4, 0)
    assert z.concatenate([quarter] * 3, 0).shape == (3 * 2**62, 0)
    with pytest.raises(OverflowError, match=r"^flatten: merged dimension of shape \[1099511627776"):
        z.zeros([2**40, 2**40, 0]).flatten(0, 1)
