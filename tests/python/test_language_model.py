"""The LanguageModel class: construction, forward, parameters and the argument conventions."""

import gc
import subprocess
import sys
import weakref

import pytest

import _zoruvero as z

SIZES = (10, 8, 4, 2, 8, 1)


def flat(t):
    """The elements of a tensor as one list."""
    out = t.tolist()
    while out and isinstance(out[0], list):
        out = [x for row in out for x in row]
    return out


def test_bias_flag_default_position_and_keyword():
    assert z.LanguageModel(*SIZES).has_bias() is True
    assert z.LanguageModel(*SIZES, False).has_bias() is False
    assert z.LanguageModel(*SIZES, use_bias=False).has_bias() is False
    with pytest.raises(TypeError):
        z.LanguageModel(*SIZES, has_bias=False)


def test_settings_read_back():
    m = z.LanguageModel(vocab_size=11, max_seq_len=7, embed_dim=6, num_heads=3, hidden_dim=5,
                        num_layers=2)
    assert (m.vocab_size(), m.max_seq_len(), m.embed_dim(), m.num_heads(), m.hidden_dim(),
            m.num_layers()) == (11, 7, 6, 3, 5, 2)


@pytest.mark.parametrize("args", [(-1, 8, 4, 2, 8, 1), (10, 8, 4.0, 2, 8, 1), (10, None, 4, 2, 8, 1)])
def test_sizes_that_are_no_unsigned_integers_fail_argument_matching(args):
    with pytest.raises(TypeError):
        z.LanguageModel(*args)


@pytest.mark.parametrize("args, message", [
    ((0, 0, 0, 0, 0, 0), "Embedding: vocab_size must be greater than zero"),
    ((10, 0, 8, 2, 16, 1), "PositionalEncoding: max_seq_len must be greater than zero"),
    ((10, 4, 8, 3, 16, 1), "TransformerDecoder: embed_dim must be divisible by num_heads"),
])
def test_constructor_checks_raise_value_error(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        z.LanguageModel(*args)


@pytest.mark.parametrize("bias, count", [(True, 3 + 16 * 2), (False, 2 + 10 * 2)])
def test_parameters_count_order_and_new_list(bias, count):
    m = z.LanguageModel(10, 8, 4, 2, 8, 2, bias)
    first, second = m.parameters(), m.parameters()
    assert len(first) == count
    assert first is not second
    assert first[0].shape == (10, 4)
    assert first[-1].shape == ((10,) if bias else (4, 10))
    assert first[1].shape == (4, 4)  # layer 0's q weight


def test_parameters_are_the_models_own_tensors():
    m = z.LanguageModel(*SIZES)
    p = m.parameters()[0]
    assert p.requires_grad()
    p.requires_grad_(False)
    assert not m.parameters()[0].requires_grad()
    m.parameters()[0].requires_grad_(True)
    assert p.requires_grad()


def test_parameters_keep_the_model_alive():
    m = z.LanguageModel(*SIZES)
    params = m.parameters()
    before = [flat(p) for p in params]
    ids = z.tensor_int32([1, 2, 3])
    m.forward(ids).sum().backward()
    del m
    gc.collect()
    assert [flat(p) for p in params] == before
    assert params[0].has_grad()
    assert params[0].grad().shape == (10, 4)


def test_forward_shapes_and_determinism():
    a, b = z.LanguageModel(*SIZES), z.LanguageModel(*SIZES)
    ids = z.tensor_int32([1, 2, 3, 9])
    y = a.forward(ids)
    assert y.shape == (4, 10)
    assert flat(y) == flat(b.forward(ids))
    batch = a.forward(z.tensor_int32([1, 2, 3, 9, 0, 0, 0, 0]).reshape([2, 4]))
    assert batch.shape == (2, 4, 10)
    assert flat(batch)[:40] == flat(y)


@pytest.mark.parametrize("arg", [None, [1, 2, 3]])
def test_forward_takes_a_tensor_only(arg):
    with pytest.raises(TypeError):
        z.LanguageModel(*SIZES).forward(arg)


def test_forward_argument_is_positional():
    with pytest.raises(TypeError):
        z.LanguageModel(*SIZES).forward(tokens=z.tensor_int32([1]))


def test_forward_errors():
    m = z.LanguageModel(10, 4, 4, 2, 8, 1)
    with pytest.raises(RuntimeError, match=r"^LanguageModel::forward: input must use Int32 or Int64 token IDs$"):
        m.forward(z.zeros([3]))
    with pytest.raises(IndexError, match="^LanguageModel::forward: sequence length 5 exceeds max_seq_len 4$"):
        m.forward(z.tensor_int32([1, 2, 3, 4, 5]))
    with pytest.raises(IndexError, match="^Embedding: token index is outside vocabulary$"):
        m.forward(z.tensor_int32([10]))


@pytest.mark.parametrize("name, args", [
    ("forward", [z.tensor_int32([1])]), ("parameters", []), ("vocab_size", []),
    ("max_seq_len", []), ("embed_dim", []), ("num_heads", []), ("hidden_dim", []),
    ("num_layers", []), ("has_bias", []), ("save_weights", ["unused"]),
    ("load_weights", ["unused"]),
])
def test_members_refuse_none_as_self(name, args):
    with pytest.raises(TypeError):
        getattr(z.LanguageModel, name)(None, *args)


def test_an_optimizer_step_through_the_parameters_changes_forward():
    m = z.LanguageModel(*SIZES)
    sgd = z.SGD(learning_rate=0.5)
    sgd.add_parameters(m.parameters())
    ids = z.tensor_int32([1, 2, 3])
    before = flat(m.forward(ids))
    m.forward(ids).sum().backward()
    sgd.step()
    stepped = flat(m.forward(ids))
    assert stepped != before

    # Dropped by the script with its list, the model lives on in the optimizer, whose steps
    # still reach it (the gradients are still in place).
    model = weakref.ref(m)
    del m
    gc.collect()
    assert model() is not None
    sgd.step()
    assert flat(model().forward(ids)) != stepped
    del sgd
    gc.collect()
    assert model() is None


# Prints by how many KiB the peak resident memory grew over one forward pass of argv[1] positions
# through a one-layer model of width 4 and one head, whose every tensor is at most 8 floats per
# position; a short pass first, so that the start-up of the allocator and the kernels is not
# counted.
FORWARD_PEAK_GROWTH = r"""
import resource, sys
import _zoruvero as z

length = int(sys.argv[1])
model = z.LanguageModel(8, length, 4, 1, 8, 1)
ids = z.tensor([i % 8 for i in range(length)])
model.forward(z.tensor([1, 2, 3]))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
model.forward(ids)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


# A [T, T] matrix of doubles and one of floats would add 103 MiB at 3,000 positions and 732 MiB at
# 8,000; the attention's scratch holds a block of rows instead.
@pytest.mark.parametrize("length", [3000, 8000])
def test_forward_peak_memory_grows_linearly_with_the_sequence_length(length):
    result = subprocess.run([sys.executable, "-c", FORWARD_PEAK_GROWTH, str(length)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) <= 4 * length  # KiB: 4 KiB per position
