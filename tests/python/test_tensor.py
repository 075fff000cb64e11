import gc
import weakref

import pytest

import _zoruvero as z
from float32_reference import f32, float_tensor


def layout(t):
    return t.shape, t.dtype, t.tolist()


# ---- construction and the absent tensor


def test_absent_tensor_properties():
    t = z.Tensor()
    assert (t.shape, t.stride, t.ndim, t.rank, t.numel, t.nbytes) == ((), (), 0, 0, 1, 0)
    assert t.is_empty and t.is_contiguous and t.dtype == z.DType.Float32
    assert repr(t) == str(t) == t.info() == (
        "Tensor(shape=[], stride=[], dtype=float32, device=cpu, numel=1, nbytes=0, "
        "contiguous=true, requires_grad=false, has_grad=false)"
    )


@pytest.mark.parametrize(
    "read, op",
    [
        (lambda t: t[0], "Tensor.__getitem__()"),
        (lambda t: t.item(), "Tensor.item()"),
        (lambda t: t.tolist(), "Tensor.tolist()"),
    ],
)
def test_absent_tensor_refuses_element_reads(read, op):
    with pytest.raises(RuntimeError) as info:
        read(z.Tensor())
    assert str(info.value) == f"{op}: tensor has no storage for its elements"


@pytest.mark.parametrize("probe", [len, bool])
def test_length_beyond_the_index_size(probe):
    with pytest.raises(OverflowError, match=r"^len\(\) of a tensor whose first dimension exceeds"):
        probe(z.zeros([2**63, 0]))
    assert len(z.zeros([2**63 - 1, 0])) == 2**63 - 1


@pytest.mark.parametrize("probe", [len, bool])
def test_scalar_tensor_has_no_length_or_truth_value(probe):
    for t in (z.Tensor(), z.zeros([])):
        with pytest.raises(TypeError, match=r"^len\(\) of a scalar tensor$"):
            probe(t)


def test_truth_value_falls_back_to_length():
    assert not z.zeros([0, 3])
    assert z.zeros([2, 0])


def test_constructor_takes_shape_objects_only():
    t = z.Tensor(z.Shape([2, 3]))
    assert layout(t) == ((2, 3), z.Float32, [[0.0] * 3] * 2)
    assert z.Tensor(z.Shape([4]), z.Int64, z.Device.cpu()).nbytes == 32
    assert z.Tensor(shape=z.Shape([2]), dtype=z.Int8).nbytes == 2
    with pytest.raises(TypeError):
        z.Tensor([2, 3])
    with pytest.raises(RuntimeError, match="^Unknown DType$"):
        z.Tensor(z.Shape([2]), z.DType(99))


def test_static_factories():
    assert layout(z.Tensor.zeros([2, 3])) == layout(z.Tensor(z.Shape([2, 3])))
    assert layout(z.Tensor.ones((2,))) == ((2,), z.Float32, [1.0, 1.0])
    e = z.Tensor.empty(z.Shape([2]), dtype=z.Int8)
    assert (e.shape, e.dtype, e.nbytes) == ((2,), z.Int8, 2)
    with pytest.raises(RuntimeError, match="^Tensor::ones currently initializes Float32 only$"):
        z.Tensor.ones([2], dtype=z.DType.Int32)


def test_layout_properties():
    t = z.zeros([2, 3, 4])
    assert (len(t), t.shape, t.stride, t.ndim, t.rank, t.numel, t.nbytes) == (
        2,
        (2, 3, 4),
        (12, 4, 1),
        3,
        3,
        24,
        96,
    )
    assert type(t.shape) is tuple and type(t.stride) is tuple
    assert t.is_contiguous and not t.is_empty
    assert str(t) == repr(t) == t.info()


def test_instances_take_no_new_attributes():
    with pytest.raises(AttributeError):
        z.zeros([1]).label = "x"


# ---- element access


def test_indexing_is_flat_over_every_rank():
    t = z.tensor([10, 20, 30, 40, 50, 60]).reshape([2, 3])
    assert [t[i] for i in range(6)] == [10, 20, 30, 40, 50, 60]
    assert len(t) == 2 and list(t) == [10, 20, 30, 40, 50, 60]
    assert t[True] == 20
    with pytest.raises(IndexError, match="^Tensor index out of bounds$"):
        t[6]


@pytest.mark.parametrize("bad", [-1, 1.0, None, "0", slice(0, 1)])
def test_index_must_be_a_non_negative_integer(bad):
    with pytest.raises(TypeError):
        z.zeros([3])[bad]


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: z.tensor_int32([-(2**31), 2**31 - 1]), [-(2**31), 2**31 - 1]),
        (lambda: z.tensor([-(2**63), 2**63 - 1]), [-(2**63), 2**63 - 1]),
        (lambda: float_tensor([0.1, 3.5]), [f32(0.1), 3.5]),
    ],
)
def test_elements_keep_their_exact_values(make, expected):
    t = make()
    values = [t[0], t[1]]
    assert values == expected and t.tolist() == expected
    assert [type(v) for v in values] == [type(v) for v in expected]
    assert t.reshape([1, 2]).tolist() == [expected]


@pytest.mark.parametrize("dtype", [z.Bool, z.Int8, z.UInt64, z.Float64, z.Complex64])
def test_other_element_types_are_refused(dtype):
    t = z.zeros([1], dtype=dtype)
    with pytest.raises(RuntimeError, match=r"^Tensor\.__getitem__\(\): unsupported dtype$"):
        t[0]
    with pytest.raises(TypeError, match=r"^Tensor\.item\(\): dtype belum didukung$"):
        t.item()
    with pytest.raises(RuntimeError, match=r"^Tensor\.tolist\(\): unsupported dtype$"):
        t.tolist()
    with pytest.raises(RuntimeError, match=r"^Tensor\.tolist\(\): unsupported dtype$"):
        z.zeros([], dtype=dtype).tolist()


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: z.ones([1, 1]), 1.0),
        (lambda: z.zeros([]), 0.0),
        (lambda: z.tensor([7]), 7),
        (lambda: z.tensor_int32([-7]), -7),
        (lambda: float_tensor([0.1]), f32(0.1)),
    ],
)
def test_item_of_one_element(make, expected):
    value = make().item()
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("shape", [[2], [0], [1, 2]])
def test_item_needs_exactly_one_element(shape):
    with pytest.raises(ValueError, match=r"^Tensor\.item\(\): tensor harus memiliki tepat 1 elemen$"):
        z.zeros(shape).item()


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: z.tensor([1, 2, 3]), [1, 2, 3]),
        (lambda: z.ones([2, 2]), [[1.0, 1.0], [1.0, 1.0]]),
        (lambda: z.tensor(range(24)).reshape([2, 3, 4]),
         [[[12 * i + 4 * j + k for k in range(4)] for j in range(3)] for i in range(2)]),
        (lambda: z.ones([]), 1.0),
        (lambda: z.tensor_int32([5]).reshape([]), 5),
        (lambda: z.zeros([0], dtype=z.Int8), []),
        (lambda: z.zeros([2, 0], dtype=z.Bool), [[], []]),
        (lambda: z.zeros([3, 0, 2], dtype=z.Int8), [[], [], []]),
        (lambda: z.zeros([0, 2**62]), []),
    ],
)
def test_tolist(make, expected):
    assert make().tolist() == expected


def test_tolist_of_a_very_high_rank_tensor():
    depth = 200_000
    value = z.zeros([1] * depth).tolist()
    for _ in range(depth):
        assert type(value) is list and len(value) == 1
        value = value[0]
    assert value == 0.0


def test_tolist_refuses_more_lists_than_python_can_hold():
    with pytest.raises(MemoryError):
        z.zeros([2**62, 0]).tolist()


# ---- gradients


def test_requires_grad_flag():
    t = z.zeros([2])
    assert t.requires_grad_() is None and t.requires_grad()
    t.requires_grad_(False)
    assert not t.requires_grad()
    t.requires_grad_(enabled=True)
    assert t.requires_grad() and t.is_leaf() and not t.has_grad()
    assert "requires_grad=true, has_grad=false" in t.info()


def test_grad_before_backward():
    with pytest.raises(RuntimeError, match="^Tensor::grad: gradient is not available$"):
        z.zeros([2]).grad()


def test_grad_shares_the_accumulated_gradient():
    t = float_tensor([1.5, -2.0])
    t.requires_grad_()
    y = t * t
    assert not y.is_leaf() and y.requires_grad()
    y.sum().backward()
    g = t.grad()
    assert g.tolist() == [3.0, -4.0] and t.has_grad()
    t.zero_grad()
    assert g.tolist() == [0.0, 0.0]
    y.backward(float_tensor([1.0, 0.5]))
    assert g.tolist() == [3.0, -2.0]
    del t, y
    gc.collect()
    assert g.tolist() == [3.0, -2.0]


def test_backward_seed_is_positional_and_not_none():
    t = z.ones([2])
    t.requires_grad_()
    with pytest.raises(TypeError):
        t.backward(None)
    with pytest.raises(RuntimeError, match="implicit gradient requires scalar tensor"):
        t.backward()


def test_device_keeps_its_tensor_alive():
    t = z.zeros([2])
    alive = weakref.ref(t)
    device = t.device
    del t
    gc.collect()
    assert alive() is not None
    assert str(device) == "cpu" and device.is_cpu() and device.type() == z.DeviceType.CPU
    del device
    gc.collect()
    assert alive() is None


def _repeated(x, nodes):
    y = x
    for _ in range(nodes):
        y = y * y
    return y


def _twice_added(x, nodes):
    y = x
    for _ in range(nodes):
        y = y + y
    return y


def _diamonds(x, nodes):
    y = x
    for _ in range(nodes // 3):  # neg, mul and add: three nodes, y held by two of them
        y = y + (-y) * 0.5
    return y


def _each_held_by_two(x, nodes):
    a, b = x, x
    for _ in range(nodes):
        a, b = b, a + b
    return b


def _deep_tensor_held_by_many(x, nodes):
    shared = x
    for _ in range(nodes // 2):
        shared = shared * 1.0
    y = x
    for _ in range(nodes // 2):
        y = y + shared
    return y


@pytest.mark.parametrize(
    "build", [_repeated, _twice_added, _diamonds, _each_held_by_two, _deep_tensor_held_by_many]
)
def test_releasing_a_million_node_graph(build):
    x = z.ones([1])
    x.requires_grad_()
    y = build(x, 1_000_000)
    del y
    # Still usable: the release left the leaf and the engine intact.
    (x * 3.0).backward()
    assert x.grad().tolist() == [3.0]


def test_only_grad_and_sum_carry_docstrings():
    assert z.Tensor.grad.__doc__.rstrip().endswith("\n\nReturn the tensor gradient.")
    assert z.Tensor.sum.__doc__.rstrip().endswith("\n\nReturn the sum of all tensor elements.")
    assert z.Tensor.item.__doc__.strip() == "item(self: _zoruvero.Tensor) -> object"


# ---- shape methods


def test_shape_methods():
    t = z.zeros([2, 1, 3])
    assert t.reshape([3, 2]).shape == (3, 2)
    assert t.reshape((6,)).shape == (6,)
    assert t.reshape(z.Shape([1, 6])).shape == (1, 6)
    assert t.flatten().shape == (6,)
    assert t.flatten(0, 1).shape == (2, 3)
    assert t.flatten(start_dim=1, end_dim=2).shape == (2, 3)
    assert t.squeeze().shape == (2, 3)
    assert t.squeeze(dim=1).shape == (2, 3)
    assert t.unsqueeze(3).shape == (2, 1, 3, 1)
    assert t.sum().shape == ()


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.squeeze(-1),
        lambda t: t.unsqueeze(-1),
        lambda t: t.flatten(0, -1),
        lambda t: t.flatten(0.0, 1),
        lambda t: t.unsqueeze(None),
    ],
)
def test_shape_method_dimensions_are_non_negative_integers(call):
    with pytest.raises(TypeError):
        call(z.zeros([2, 1]))


def test_shape_method_engine_errors_are_translated():
    with pytest.raises(IndexError, match="^squeeze: dimension out of range$"):
        z.zeros([2]).squeeze(1)
    with pytest.raises(RuntimeError, match=r"^reshape: cannot reshape \[2, 3\] with 6 elements"):
        z.zeros([2, 3]).reshape([4])


# ---- operators

A = [1.5, -2.25, 0.1]


@pytest.mark.parametrize(
    "expr, reference",
    [
        (lambda t: t + 1, lambda a: a + 1),
        (lambda t: 1 + t, lambda a: 1 + a),
        (lambda t: t - 0.5, lambda a: a - 0.5),
        (lambda t: 0.5 - t, lambda a: 0.5 - a),
        (lambda t: t * True, lambda a: a),
        (lambda t: 3 * t, lambda a: 3 * a),
        (lambda t: t / 3, lambda a: a / 3),
        (lambda t: 2 / t, lambda a: 2 / a),
        (lambda t: t + 0.1, lambda a: a + f32(0.1)),
        (lambda t: t * (2**24 + 1), lambda a: a * 2**24),
        (lambda t: -t, lambda a: -a),
    ],
)
def test_operators_with_numbers(expr, reference):
    t = float_tensor(A)
    result = expr(t)
    assert result.shape == (3,) and result.dtype == z.Float32
    # one single-precision operation: the double result rounds to the same float
    assert result.tolist() == [f32(reference(f32(a))) for a in A]


@pytest.mark.parametrize(
    "expr, reference",
    [
        (lambda a, b: a + b, lambda x, y: x + y),
        (lambda a, b: a - b, lambda x, y: x - y),
        (lambda a, b: a * b, lambda x, y: x * y),
        (lambda a, b: a / b, lambda x, y: x / y),
    ],
)
def test_operators_with_tensors_broadcast(expr, reference):
    rows = [[1.5, -2.0, 0.1], [3.0, 7.0, -0.3]]
    col = [0.7, -3.0]
    a = float_tensor(rows[0] + rows[1], [2, 3])
    b = float_tensor(col, [2, 1])
    expected = [[f32(reference(f32(x), f32(y))) for x in row] for row, y in zip(rows, col)]
    assert expr(a, b).tolist() == expected


def test_number_operand_is_a_constant():
    t = float_tensor([1.0, 2.0])
    t.requires_grad_()
    (3 - t * 2).sum().backward()
    assert t.grad().tolist() == [-2.0, -2.0]


@pytest.mark.parametrize(
    "operand, name",
    [("a", "str"), ([1.0], "list"), (1j, "complex"), (z.Shape([1]), "_zoruvero.Shape")],
)
def test_operand_that_is_no_number_or_tensor(operand, name):
    t = z.ones([1])
    with pytest.raises(TypeError) as info:
        t + operand
    assert str(info.value) == f"unsupported operand type(s) for +: '_zoruvero.Tensor' and '{name}'"
    with pytest.raises(TypeError) as info:
        operand / t
    assert str(info.value) == f"unsupported operand type(s) for /: '{name}' and '_zoruvero.Tensor'"


def test_number_operand_beyond_the_double_range():
    t = z.ones([1])
    for expr in (lambda: t + 2**1100, lambda: 10**400 * t):
        with pytest.raises(OverflowError, match="^int too large to convert to float$"):
            expr()


def test_none_operand_fails_overload_resolution():
    t = z.ones([1])
    for expr in (lambda: t + None, lambda: None * t, lambda: t / None, lambda: t @ None):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            expr()


def test_number_operand_meets_the_element_type_check():
    with pytest.raises(RuntimeError, match="^add: currently only Float32 is supported, got int64$"):
        z.tensor([1]) + 1


def test_matrix_product_operator():
    a = float_tensor([1.0, 2.0, 3.0, 4.0], [2, 2])
    b = float_tensor([0.5, -1.0], [2])
    assert (a @ b).tolist() == [-1.5, -2.5]
    with pytest.raises(TypeError):
        a @ 2


def test_augmented_assignment_rebinds():
    t = z.ones([1])
    original = t
    t += 1
    assert t is not original and original.tolist() == [1.0] and t.tolist() == [2.0]
