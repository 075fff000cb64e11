"""GenerationConfig and generate: defaults, conversions, the checks and their exception types,
greedy choice, and temperature sampling against a sampler written out in single precision."""

import math
import random
import struct

import pytest

import _zoruvero as z
from float32_reference import f32

SIZES = (10, 8, 4, 2, 8, 1)
V = SIZES[0]


def test_config_defaults_and_conversions():
    c = z.GenerationConfig()
    assert (c.max_new_tokens, c.temperature, c.eos_token_id, c.stop_on_eos) == (32, 0.0, -1, True)
    assert [name for name, value in vars(z.GenerationConfig).items()
            if isinstance(value, property)] == [
        "max_new_tokens", "temperature", "eos_token_id", "stop_on_eos"]
    c.temperature = 0.7
    assert c.temperature == f32(0.7) != 0.7
    c.temperature = -3  # stored unchecked; generate refuses it
    c.eos_token_id = -5
    assert (c.temperature, c.eos_token_id) == (-3.0, -5)
    for name, value in [("max_new_tokens", -5), ("max_new_tokens", 1.0), ("temperature", "1")]:
        with pytest.raises(TypeError):
            setattr(c, name, value)


def config(max_new_tokens=32, temperature=0.0, eos=-1, stop=True):
    c = z.GenerationConfig()
    c.max_new_tokens, c.temperature, c.eos_token_id, c.stop_on_eos = (
        max_new_tokens, temperature, eos, stop)
    return c


def test_the_default_config_is_greedy_up_to_32_tokens():
    m = z.LanguageModel(V, 40, 4, 2, 8, 1)
    prompt = z.tensor([1, 2, 3])
    default = z.generate(m, prompt)
    assert default.dtype == z.Int64 and default.shape == (35,)
    assert default.tolist() == z.generate(m, prompt, z.GenerationConfig()).tolist()
    assert default.tolist() == z.generate(model=m, prompt=prompt, config=config()).tolist()
    assert prompt.tolist() == [1, 2, 3]


def test_equal_arguments_give_equal_tokens():
    m = z.LanguageModel(*SIZES)
    before = [p.tolist() for p in m.parameters()]
    first = z.generate(m, z.tensor_int32([4, 1]), config(6, 1.5)).tolist()
    assert z.generate(m, z.tensor_int32([4, 1]), config(6, 1.5)).tolist() == first
    assert len(first) == 8 and first[:2] == [4, 1]
    assert [p.tolist() for p in m.parameters()] == before


@pytest.mark.parametrize("prompt, settings, error, message", [
    (z.zeros([3]), config(), RuntimeError, "generate: prompt must use Int32 or Int64"),
    (z.tensor([1, 2, 3, 4]).reshape([2, 2]), config(), RuntimeError,
     "generate: batch size must be one"),
    (z.tensor([1, 2, 3, 4]).reshape([1, 2, 2]), config(), RuntimeError,
     "generate: prompt must be 1D or 2D"),
    (z.zeros([0], dtype=z.Int64), config(temperature=math.nan), RuntimeError,
     "generate: prompt cannot be empty"),
    (z.tensor([1]), config(temperature=-0.5), ValueError, "generate: invalid temperature"),
    (z.tensor([1]), config(temperature=math.inf), ValueError, "generate: invalid temperature"),
    (z.tensor(list(range(9))), config(), IndexError, "generate: prompt exceeds max_seq_len"),
])
def test_checks_and_their_exception_types(prompt, settings, error, message):
    with pytest.raises(error) as info:
        z.generate(z.LanguageModel(*SIZES), prompt, settings)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [
    (None, z.tensor([1])), ("model", z.tensor([1])), (z.LanguageModel(*SIZES), [1, 2]),
    (z.LanguageModel(*SIZES), z.tensor([1]), None),
])
def test_argument_mismatches(args):
    with pytest.raises(TypeError):
        z.generate(*args)


def fixed_logits(tmp_path, bias):
    """A model whose logits are `bias` at every position: its output weight is zero."""
    m = z.LanguageModel(*SIZES)
    path = tmp_path / "fixed.weights"
    m.save_weights(str(path))
    data = bytearray(path.read_bytes())
    # The last two records: the weight [4, V], then the bias [V] behind its 28 bytes of header.
    bias_at = len(data) - 4 * V
    weight_at = bias_at - 28 - 4 * 4 * V
    struct.pack_into(f"<{V}f", data, bias_at, *bias)
    struct.pack_into(f"<{4 * V}f", data, weight_at, *([0.0] * (4 * V)))
    path.write_bytes(bytes(data))
    m.load_weights(str(path))
    return m


def test_greedy_ties_go_to_the_lowest_index(tmp_path):
    bias = [0.0, 1.0, 4.0, 2.0, 4.0, 0.0, 4.0, -1.0, 0.5, 0.0]
    m = fixed_logits(tmp_path, bias)
    assert m.forward(z.tensor([1, 2])).tolist() == [bias, bias]
    for zero in (0.0, -0.0):
        assert z.generate(m, z.tensor([1, 1]), config(3, zero)).tolist() == [1, 1, 2, 2, 2]
    # The end token stays in the output; without stop_on_eos, or with no end id, it runs on.
    assert z.generate(m, z.tensor([1]), config(5, eos=2)).tolist() == [1, 2]
    assert z.generate(m, z.tensor([1]), config(3, eos=2, stop=False)).tolist() == [1, 2, 2, 2]
    assert z.generate(m, z.tensor([1]), config(3, eos=-1)).tolist() == [1, 2, 2, 2]
    # At most max_seq_len tokens in all.
    assert z.generate(m, z.tensor([5, 6, 7, 8, 9]), config(10)).tolist() == [5, 6, 7, 8, 9, 2, 2, 2]
    assert z.generate(m, z.tensor([3]), config(0)).tolist() == [3]


def mt19937(seed):
    """The standard 32-bit Mersenne Twister seeded with one integer, as a Python generator."""
    state = [seed & 0xFFFFFFFF]
    for i in range(1, 624):
        state.append((1812433253 * (state[-1] ^ (state[-1] >> 30)) + i) & 0xFFFFFFFF)
    rng = random.Random()
    rng.setstate((3, tuple(state) + (624,), None))
    return rng


def reference_samples(x, temperature, n):
    """The sampler in single precision (exact products of two floats rounded once)."""
    rng = mt19937(0x44414B52)
    T = f32(temperature)
    out = []
    for _ in range(n):
        y = [f32(v / T) for v in x]
        top = y[0]
        for v in y[1:]:
            top = v if v > top else top
        e = [math.exp(f32(v - top)) for v in y]
        p = [f32(v) for v in e]
        S = 0.0
        for v in e:
            S += v
        u = f32(float(rng.getrandbits(32))) * 2.0**-32
        w = f32(f32(S) * u)
        t, token = 0.0, len(x) - 1
        for j, pj in enumerate(p):
            t = f32(t + pj)
            if w <= t:
                token = j
                break
        out.append(token)
    return out


def test_mt19937_reference_matches_the_standard_generator():
    # The 10000th output of the default-seeded generator, as the C++ standard gives it.
    rng = mt19937(5489)
    for _ in range(9999):
        rng.getrandbits(32)
    assert rng.getrandbits(32) == 4123659995


@pytest.mark.parametrize("temperature", [0.25, 0.8, 1.0, 3.0, 50.0])
def test_sampling_follows_the_reference_sampler(tmp_path, temperature):
    x = [f32(v) for v in (0.5, -1.0, 2.0, 0.0, 1.5, -0.25, 1.0, 0.75, -2.0, 0.1)]
    m = fixed_logits(tmp_path, x)
    got = z.generate(m, z.tensor([7]), config(7, temperature)).tolist()
    assert got == [7] + reference_samples(x, temperature, 7)
