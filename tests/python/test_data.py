import gc

import pytest

import _zoruvero as z


def fields(b):
    return (
        b.input.shape,
        b.input.dtype,
        b.input.tolist(),
        b.targets.tolist(),
        b.batch_size,
        b.sequence_length,
        b.valid_tokens,
    )


@pytest.fixture
def five():
    d = z.CausalLMDataset()
    for k in range(5):
        d.add_sequence([k, k + 1, k + 2][: 2 + k % 2])
    return d


# ---- dataset


def test_default_ids_and_the_check_that_they_differ():
    d = z.CausalLMDataset()
    assert (d.pad_token_id(), d.ignore_index(), d.size(), d.empty()) == (0, -100, 0, True)
    assert z.CausalLMDataset(ignore_index=5, pad_token_id=-1).pad_token_id() == -1
    for make in (lambda: z.CausalLMDataset(ignore_index=0), lambda: z.CausalLMDataset(-100)):
        with pytest.raises(ValueError) as info:
            make()
        assert str(info.value) == "CausalLMDataset: pad_token_id and ignore_index must be different"


@pytest.mark.parametrize("make", [lambda: z.CausalLMDataset(0.0), lambda: z.CausalLMDataset(2**63)])
def test_ids_must_be_int64(make):
    with pytest.raises(TypeError):
        make()


def test_sequences_convert_element_by_element():
    d = z.CausalLMDataset()
    with pytest.raises(TypeError):
        d.add_sequence_int32([1, 2**31])
    assert d.size() == 0
    d.add_sequence([1, 2**31])
    d.add_sequence_int32((-(2**31), 2**31 - 1))
    d.add_sequence(range(3))
    assert (d.size(), d.max_sequence_length()) == (3, 3)
    assert d.batch(1, 1).input.tolist() == [[-(2**31)]]
    for bad in ("12", b"12", [1, 2.0], [1, 2**63], None):
        with pytest.raises(TypeError):
            d.add_sequence(bad)
    with pytest.raises(TypeError):
        d.add_sequence(tokens=[1, 2])
    assert d.size() == 3


@pytest.mark.parametrize("method", ["add_sequence", "add_sequence_int32"])
def test_short_sequences_are_refused(method):
    d = z.CausalLMDataset()
    for tokens in ([], [7]):
        with pytest.raises(ValueError) as info:
            getattr(d, method)(tokens)
        assert str(info.value) == (
            f"CausalLMDataset::{method}: sequence must contain at least two tokens"
        )
    assert d.empty()


def test_clear_keeps_the_ids():
    d = z.CausalLMDataset(3, 4)
    d.add_sequence([1, 2])
    d.clear()
    assert (d.size(), d.empty(), d.max_sequence_length()) == (0, True, 0)
    assert (d.pad_token_id(), d.ignore_index()) == (3, 4)


def test_num_batches(five):
    assert five.num_batches(2) == five.num_batches(2, False) == 3
    assert five.num_batches(2, drop_last=True) == 2
    assert five.num_batches(batch_size=4) == 2
    assert z.CausalLMDataset().num_batches(3) == 0
    with pytest.raises(ValueError) as info:
        z.CausalLMDataset().num_batches(0)
    assert str(info.value) == "CausalLMDataset::num_batches: batch_size must be greater than zero"


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.num_batches(-1),
        lambda d: d.num_batches(2.0),
        lambda d: d.batch(0, -1),
        lambda d: d.batch(-1, 2),
        lambda d: d.batch(0, 2, drop_last=[]),
    ],
)
def test_sizes_and_indexes_refuse_what_is_no_size(five, call):
    with pytest.raises(TypeError):
        call(five)


def test_batches_pad_inputs_and_targets():
    d = z.CausalLMDataset(pad_token_id=0, ignore_index=-100)
    d.add_sequence([5, 6, 7])
    d.add_sequence([8, 9])
    d.add_sequence([1, 2, 3, 4])
    assert fields(d.batch(0, 2)) == (
        (2, 2),
        z.Int64,
        [[5, 6], [8, 0]],
        [[6, 7], [9, -100]],
        2,
        2,
        3,
    )
    # One row of the longest sequence: nothing to pad.
    assert fields(d.batch(2, 1)) == ((1, 3), z.Int64, [[1, 2, 3]], [[2, 3, 4]], 1, 3, 3)
    assert fields(d.batch(batch_index=0, batch_size=3)) == (
        (3, 3),
        z.Int64,
        [[5, 6, 0], [8, 0, 0], [1, 2, 3]],
        [[6, 7, -100], [9, -100, -100], [2, 3, 4]],
        3,
        3,
        6,
    )


def test_batch_index_range(five):
    assert five.batch(2, 2).batch_size == 1
    with pytest.raises(IndexError) as info:
        five.batch(2, 2, True)
    assert str(info.value) == "CausalLMDataset::batch: batch index out of range"
    with pytest.raises(IndexError):
        z.CausalLMDataset().batch(0, 1)
    with pytest.raises(ValueError):
        five.batch(0, 0)


# ---- batches


def test_batch_has_no_constructor_and_read_only_fields(five):
    with pytest.raises(TypeError):
        z.CausalLMBatch()
    b = five.batch(0, 2)
    for name in ("input", "targets", "batch_size", "sequence_length", "valid_tokens"):
        with pytest.raises(AttributeError):
            setattr(b, name, 1)


def test_batch_tensors_are_the_batch_own_and_keep_it_alive(five):
    b = five.batch(0, 2)
    b.input.requires_grad_(True)
    assert b.input.requires_grad() and not b.targets.requires_grad()
    inp, targets = b.input, b.targets
    del b, five
    gc.collect()
    assert inp.tolist() == [[0, 0], [1, 2]]
    assert targets.tolist() == [[1, -100], [2, 3]]


def test_batch_is_independent_of_its_dataset():
    d = z.CausalLMDataset()
    d.add_sequence([1, 2, 3])
    b = d.batch(0, 1)
    d.clear()
    d.add_sequence([4, 5])
    assert b.input.tolist() == [[1, 2]]


def test_make_causal_lm_batch_shifts_at_the_tokens_width():
    tokens = z.tensor_int32([1, 2, 3, 4])
    b = z.make_causal_lm_batch(tokens)
    assert fields(b) == ((3,), z.Int32, [1, 2, 3], [2, 3, 4], 1, 3, 3)
    assert b.targets.dtype == z.Int32
    assert fields(z.make_causal_lm_batch(tokens, -100)) == fields(b)
    assert fields(z.make_causal_lm_batch(tokens=tokens, ignore_index=2)) == fields(b)
    rows = z.tensor([1, 2, 3, 2**40, -5, 6]).reshape([2, 3])
    assert fields(z.make_causal_lm_batch(rows)) == (
        (2, 2),
        z.Int64,
        [[1, 2], [2**40, -5]],
        [[2, 3], [-5, 6]],
        2,
        2,
        4,
    )


@pytest.mark.parametrize(
    "shape, dtype, error, message",
    [
        ([2, 2, 2], z.Int64, RuntimeError, "make_causal_lm_batch: tokens must be 1D or 2D"),
        ([4], z.Float32, RuntimeError, "make_causal_lm_batch: tokens must be Int32 or Int64"),
        ([0, 5], z.Int64, RuntimeError, "make_causal_lm_batch: tokens cannot be empty"),
        ([2, 1], z.Int32, ValueError, "make_causal_lm_batch: sequence length must be at least 2"),
    ],
)
def test_make_causal_lm_batch_checks(shape, dtype, error, message):
    with pytest.raises(error) as info:
        z.make_causal_lm_batch(z.zeros(shape, dtype))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: z.make_causal_lm_batch(None),
        lambda: z.make_causal_lm_batch([1, 2]),
        lambda: z.make_causal_lm_batch(z.tensor([1, 2]), 1.0),
    ],
)
def test_make_causal_lm_batch_argument_mismatches(call):
    with pytest.raises(TypeError):
        call()
