import gc
import math
import weakref
from fractions import Fraction

import pytest

import _zoruvero as z
from float32_reference import f32, float_tensor, round_f32


def fma(a, b, c):
    """a * b + c rounded once to single precision."""
    return round_f32(Fraction(a) * Fraction(b) + Fraction(c))


def parameter(values):
    t = float_tensor(values)
    t.requires_grad_(True)
    return t


def give_grad(t, values):
    """Replaces t's gradient by `values` (0 + g is g for every g the builder makes)."""
    t.zero_grad()
    t.backward(float_tensor(values))


def decayed(g, w, wd):
    return g if wd == 0 else fma(wd, w, g)


def gradients(step, n):
    return [f32(math.sin(1.7 * step + 0.9 * i) * 2.0 ** (i % 5 - 2)) for i in range(n)]


WEIGHTS = [[f32(math.cos(0.3 * i) * 1.5) for i in range(11)], [f32(0.25), f32(-3.0), f32(1e-3)]]


# ---- classes and hyper-parameters


def test_defaults_read_back_in_single_precision():
    s = z.SGD()
    assert (s.learning_rate(), s.momentum(), s.weight_decay()) == (0.0010000000474974513, 0.0, 0.0)
    a = z.Adam()
    assert (a.learning_rate(), a.beta1(), a.beta2(), a.epsilon(), a.weight_decay()) == (
        0.0010000000474974513,
        0.8999999761581421,
        0.9990000128746033,
        9.99999993922529e-09,
        0.0,
    )
    assert a.step_count() == 0


@pytest.mark.parametrize(
    "make, read",
    [
        (lambda v: z.SGD(learning_rate=v), lambda o: o.learning_rate()),
        (lambda v: z.SGD(0.5, momentum=v), lambda o: o.momentum()),
        (lambda v: z.SGD(weight_decay=v), lambda o: o.weight_decay()),
        (lambda v: z.Adam(v), lambda o: o.learning_rate()),
        (lambda v: z.Adam(beta1=v), lambda o: o.beta1()),
        (lambda v: z.Adam(beta2=v), lambda o: o.beta2()),
        (lambda v: z.Adam(epsilon=v), lambda o: o.epsilon()),
        (lambda v: z.Adam(weight_decay=v), lambda o: o.weight_decay()),
    ],
)
def test_floats_are_rounded_on_the_way_in(make, read):
    assert read(make(0.01)) == f32(0.01) != 0.01
    assert read(make(0.3)) == f32(0.3) != 0.3


def test_ints_are_taken_for_floats():
    assert z.SGD(1, 0, 0).learning_rate() == 1.0
    assert z.Adam(2, 0, 0, 1, 3).weight_decay() == 3.0


@pytest.mark.parametrize("cls", [z.SGD, z.Adam])
def test_set_learning_rate(cls):
    o = cls()
    o.set_learning_rate(3)
    assert o.learning_rate() == 3.0
    o.set_learning_rate(0.1)
    assert o.learning_rate() == f32(0.1)
    for bad in (0.0, -1.0, math.inf, math.nan, 1e-50):
        with pytest.raises(
            ValueError, match=rf"^{cls.__name__}::set_learning_rate: value must be finite and"
        ):
            o.set_learning_rate(bad)
    assert o.learning_rate() == f32(0.1)
    for bad in ("0.1", None, 2**1100):
        with pytest.raises(TypeError):
            o.set_learning_rate(bad)
    with pytest.raises(TypeError):
        o.set_learning_rate(value=0.5)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: z.SGD(0), "SGD: learning_rate must be finite and greater than zero"),
        (lambda: z.SGD(1e-50), "SGD: learning_rate must be finite and greater than zero"),
        (lambda: z.SGD(momentum=1), "SGD: momentum must be in [0, 1)"),
        (lambda: z.SGD(momentum=math.nan), "SGD: momentum must be in [0, 1)"),
        (lambda: z.SGD(weight_decay=-1e-45), "SGD: weight_decay must be finite and non-negative"),
        (lambda: z.Adam(1e39), "Adam: learning_rate must be finite and greater than zero"),
        (lambda: z.Adam(beta1=1.0), "Adam: beta1 must be in [0, 1)"),
        (lambda: z.Adam(beta2=-0.5), "Adam: beta2 must be in [0, 1)"),
        (lambda: z.Adam(epsilon=0), "Adam: epsilon must be finite and greater than zero"),
        (lambda: z.Adam(weight_decay=-1), "Adam: weight_decay must be finite and non-negative"),
    ],
)
def test_constructor_checks(make, message):
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == message


def test_accepted_edge_values():
    assert z.SGD(1e-45, -0.0, -0.0).learning_rate() == 2.0**-149
    assert z.SGD(momentum=0.99999997).momentum() == f32(0.99999997) < 1.0
    assert z.Adam(beta1=0, beta2=0).beta1() == 0.0


@pytest.mark.parametrize("make", [lambda: z.SGD("0.1"), lambda: z.Adam(None), lambda: z.SGD(lr=1)])
def test_constructor_argument_mismatches(make):
    with pytest.raises(TypeError):
        make()


def test_class_tree():
    with pytest.raises(TypeError):
        z.Optimizer()
    for o in (z.SGD(), z.Adam()):
        assert isinstance(o, z.Optimizer)
        for name in ("add_parameter", "add_parameters", "parameter_count", "zero_grad"):
            assert getattr(type(o), name) is getattr(z.Optimizer, name)
    assert z.SGD.__bases__ == (z.Optimizer,) and z.Adam.__bases__ == (z.Optimizer,)


# ---- registration


@pytest.mark.parametrize("cls", [z.SGD, z.Adam])
def test_registration_skips_the_same_object(cls):
    o = cls()
    t = parameter([1.0])
    o.add_parameter(t)
    o.add_parameter(t)
    assert o.parameter_count() == 1
    o.add_parameters([t, parameter([2.0])])
    assert o.parameter_count() == 2


@pytest.mark.parametrize(
    "wrap", [list, tuple, lambda ts: (t for t in ts), lambda ts: map(lambda t: t, ts)]
)
def test_add_parameters_takes_any_iterable(wrap):
    o = z.SGD()
    o.add_parameters(wrap([parameter([1.0]), parameter([2.0]), parameter([3.0])]))
    assert o.parameter_count() == 3


@pytest.mark.parametrize("arg", ["ab", b"ab", 3, [parameter([1.0]), 1.0], None])
def test_add_parameters_mismatches(arg):
    o = z.SGD()
    with pytest.raises(TypeError):
        o.add_parameters(arg)
    assert o.parameter_count() == 0


def test_null_entry_is_refused_after_the_entries_before_it():
    o = z.Adam()
    a, b = parameter([1.0]), parameter([2.0])
    with pytest.raises(ValueError) as info:
        o.add_parameters([a, b, None, parameter([3.0])])
    assert str(info.value) == "Optimizer::add_parameters: null parameter"
    assert o.parameter_count() == 2


@pytest.mark.parametrize(
    "make, trainable, error, message",
    [
        (z.Tensor, True, ValueError, "Optimizer: parameter tensor is empty"),
        (lambda: z.zeros([0]), True, ValueError, "Optimizer: parameter tensor is empty"),
        (
            lambda: z.tensor([1]),
            True,
            RuntimeError,
            "Optimizer: only Float32 parameters are supported",
        ),
        (lambda: z.zeros([2]), False, RuntimeError, "Optimizer: parameter must require gradients"),
    ],
)
def test_add_parameter_refusals(make, trainable, error, message):
    t = make()
    t.requires_grad_(trainable)
    o = z.SGD()
    with pytest.raises(error) as info:
        o.add_parameter(t)
    assert str(info.value) == message
    with pytest.raises(error):
        o.add_parameters([t])
    assert o.parameter_count() == 0


def test_add_parameter_takes_one_positional_tensor():
    o = z.SGD()
    for call in (lambda: o.add_parameter(None), lambda: o.add_parameter([1.0])):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        o.add_parameter(tensor=parameter([1.0]))


# ---- keep-alive


@pytest.mark.parametrize(
    "register",
    [
        lambda o, ts: [o.add_parameter(t) for t in ts],
        lambda o, ts: o.add_parameters(ts),
        lambda o, ts: pytest.raises(ValueError, o.add_parameters, ts + [None]),
    ],
)
def test_optimizer_keeps_its_tensors_alive(register):
    o = z.SGD()
    tensors = [parameter([1.0]), parameter([2.0])]
    refs = [weakref.ref(t) for t in tensors]
    register(o, tensors)
    del tensors
    gc.collect()
    assert all(r() is not None for r in refs)
    del o
    gc.collect()
    assert all(r() is None for r in refs)


def test_refused_tensor_is_not_kept_alive():
    o = z.SGD()
    t = z.zeros([2])
    r = weakref.ref(t)
    with pytest.raises(RuntimeError):
        o.add_parameter(t)
    del t
    gc.collect()
    assert r() is None


def test_tensors_made_by_a_generator_live_on_in_the_optimizer():
    # The registered handles exist only inside the generator; each shares its storage and its
    # gradient with a view the test keeps.
    views = [parameter(w) for w in WEIGHTS]
    refs = []

    def fresh_handles():
        for v in views:
            handle = z.transpose(v)
            refs.append(weakref.ref(handle))
            yield handle

    o = z.SGD(0.5)
    o.add_parameters(fresh_handles())
    gc.collect()
    assert all(r() is not None for r in refs)
    for v, w in zip(views, WEIGHTS):
        give_grad(v, [1.0] * len(w))
    o.step()
    for v, w in zip(views, WEIGHTS):
        assert v.tolist() == [f32(x - 0.5) for x in w]


# ---- steps against the rules written out here


@pytest.mark.parametrize("momentum, wd", [(0.0, 0.0), (0.0, 0.01), (0.9, 0.0), (0.75, 0.05)])
def test_sgd_steps(momentum, wd):
    lr, momentum, wd = f32(0.1), f32(momentum), f32(wd)
    o = z.SGD(lr, momentum, wd)
    params = [parameter(w) for w in WEIGHTS] + [parameter([5.0, 6.0])]
    o.add_parameters(params)
    w = [list(v) for v in WEIGHTS]
    buf = [[0.0] * len(v) for v in WEIGHTS]
    for step in range(4):
        for k in range(2):
            g = gradients(step, len(w[k])) if step != 2 else [0.0] * len(w[k])
            if step == 2:
                o.zero_grad()
                assert params[k].has_grad()
            else:
                give_grad(params[k], g)
            for i in range(len(w[k])):
                gd = decayed(g[i], w[k][i], wd)
                if momentum > 0:
                    buf[k][i] = fma(momentum, buf[k][i], gd)
                    w[k][i] = fma(-lr, buf[k][i], w[k][i])
                else:
                    w[k][i] = fma(-lr, gd, w[k][i])
        o.step()
        assert [p.tolist() for p in params[:2]] == w
    assert params[2].tolist() == [5.0, 6.0] and not params[2].has_grad()


@pytest.mark.parametrize("wd", [0.0, 0.125])
def test_adam_steps(wd):
    # Betas whose powers are exact in single precision, so powf has one possible result.
    lr, b1, b2, eps = f32(0.01), 0.5, 0.75, f32(1e-3)
    o = z.Adam(lr, b1, b2, eps, wd)
    params = [parameter(w) for w in WEIGHTS] + [parameter([5.0, 6.0])]
    for p in params:
        o.add_parameter(p)
    w = [list(v) for v in WEIGHTS]
    m = [[0.0] * len(v) for v in WEIGHTS]
    v = [[0.0] * len(x) for x in WEIGHTS]
    for t in range(1, 5):
        bc1, bc2 = f32(1 - b1**t), f32(1 - b2**t)
        for k in range(2):
            g = gradients(t, len(w[k]))
            give_grad(params[k], g)
            for i in range(len(w[k])):
                gd = decayed(g[i], w[k][i], wd)
                m[k][i] = fma(b1, m[k][i], f32(gd * (1 - b1)))
                v[k][i] = fma(b2, v[k][i], f32(gd * f32(gd * (1 - b2))))
                step = f32(f32(lr * f32(m[k][i] / bc1)) / f32(math.sqrt(f32(v[k][i] / bc2)) + eps))
                w[k][i] = f32(w[k][i] - step)
        o.step()
        assert o.step_count() == t
        assert [p.tolist() for p in params[:2]] == w
    assert params[2].tolist() == [5.0, 6.0]


@pytest.mark.parametrize("cls", [z.SGD, z.Adam])
def test_step_checks_every_parameter(cls):
    o = cls(0.5)
    a, b = parameter([1.0]), parameter([1.0])
    o.add_parameters([a, b])
    give_grad(a, [1.0])
    give_grad(b, [1.0])
    b.requires_grad_(False)
    with pytest.raises(RuntimeError) as info:
        o.step()
    assert str(info.value) == "Optimizer: parameter must require gradients"
    assert a.tolist() != [1.0] and b.tolist() == [1.0]
