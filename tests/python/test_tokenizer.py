import os
import subprocess
import sys

import pytest

import _zoruvero as z


@pytest.fixture
def tok():
    t = z.BPETokenizer()
    t.train("aaaa")
    return t


def test_config_defaults_and_unchecked_fields():
    c = z.BPETokenizerConfig()
    assert (c.vocab_size, c.min_frequency, c.add_bos, c.add_eos) == (30000, 2, False, False)
    c.min_frequency = 0
    assert c.min_frequency == 0
    with pytest.raises(ValueError, match="^BPETokenizer: min_frequency must be greater than zero$"):
        z.BPETokenizer(c)
    c.vocab_size = 3
    with pytest.raises(ValueError, match="^BPETokenizer: vocab_size is smaller than special token count$"):
        z.BPETokenizer(c)


@pytest.mark.parametrize("value", [-1, 1.0, "5", None, 2**64])
def test_config_size_fields_refuse_what_is_no_size(value):
    c = z.BPETokenizerConfig()
    with pytest.raises(TypeError):
        c.vocab_size = value
    assert c.vocab_size == 30000


def test_constructor_copies_the_config():
    c = z.BPETokenizerConfig()
    c.min_frequency = 1
    t = z.BPETokenizer(c)
    c.add_bos = True
    t.train("ab")
    assert t.encode("ab") == [6]
    with pytest.raises(TypeError):
        z.BPETokenizer(None)


def test_new_tokenizer():
    t = z.BPETokenizer()
    assert t.vocab_size() == 4
    assert t.vocabulary() == ["<PAD>", "<UNK>", "<BOS>", "<EOS>"]
    assert not t.trained()
    assert t.merge_count() == 0


def test_tokenizer_is_the_same_class():
    assert z.Tokenizer is z.BPETokenizer
    assert z.Tokenizer.__name__ == "BPETokenizer"
    assert z.Tokenizer.load is z.BPETokenizer.load
    assert isinstance(z.Tokenizer(), z.BPETokenizer)


def test_encode_gives_every_id_as_its_own_value_in_a_new_list():
    # 300 characters seen once each: no merges, the ids 4 to 303 in text order.
    text = "".join(chr(0x4E00 + k) for k in range(300))
    t = z.BPETokenizer()
    t.train(text)
    assert t.merge_count() == 0
    assert t.encode(text[::-1]) == list(range(303, 3, -1))
    first = t.encode(text)
    assert first == list(range(4, 304))
    assert all(type(i) is int for i in first)
    first[0] = -1
    first.append(7)
    second = t.encode(text)
    assert second == list(range(4, 304)) and second is not first


def test_encode_decode(tok):
    assert tok.encode("aaaa") == [5, 5]
    assert tok.encode("aaaa", True, True) == [2, 5, 5, 3]
    assert tok.encode(text="aaa", add_bos=False, add_eos=True) == [5, 4, 3]
    assert tok.decode([2, 5, 5, 3]) == "aaaa"
    assert tok.decode([10**6, 1]) == "<UNK><UNK>"


# Ids of one, two and three internal digits, and the largest that fits, are all read exactly.
@pytest.mark.parametrize("big", [2**30 - 1, 2**30, 2**60, 2**64 - 1])
def test_decode_reads_ids_of_any_width(tok, big):
    assert tok.decode([5, big, 4, big]) == "aa<UNK>a<UNK>"
    assert tok.vocabulary() == ["<PAD>", "<UNK>", "<BOS>", "<EOS>", "a", "aa"]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# Lists and tuples of plain ints are read in place; every other form goes the general way.
@pytest.mark.parametrize(
    "ids",
    [
        [2, 5, 0, 4, 3],
        (2, 5, 0, 4, 3),
        [2, 5, False, 4, 3],
        [Index(2), 5, 0, 4, 3],
        (i for i in [2, 5, 0, 4, 3]),
        {"x": 5, "y": 4}.values(),
    ],
)
def test_decode_takes_any_sequence_of_ids(tok, ids):
    assert tok.decode(ids) == "aaa"


def test_decode_reads_bools_as_ids_and_keeps_its_signature(tok):
    assert tok.decode([True, 5]) == "<UNK>aa"
    assert tok.decode(()) == ""
    with pytest.raises(TypeError) as info:
        tok.decode([5, 2**64])
    assert str(info.value).startswith("decode(): incompatible function arguments.")
    assert "ids: collections.abc.Sequence[" in str(info.value)


@pytest.mark.parametrize("text", [b"aaaa", bytearray(b"aaaa")])
def test_texts_may_be_bytes(tok, text):
    assert tok.encode(text) == [5, 5]


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.decode([-1]),
        lambda t: t.decode((5, -1)),
        lambda t: t.decode([5, 2**64]),
        lambda t: t.decode([1.0]),
        lambda t: t.decode([5, "5"]),
        lambda t: t.decode("12"),
        lambda t: t.encode("a", True),
        lambda t: t.encode("\ud800"),
        lambda t: t.encode(None),
        lambda t: t.train_documents("ab"),
        lambda t: t.train_documents(b"ab"),
        lambda t: t.train_documents(["a", 1]),
    ],
)
def test_arguments_that_do_not_convert(tok, call):
    with pytest.raises(TypeError):
        call(tok)


def test_train_documents_takes_any_sequence_of_texts():
    t = z.BPETokenizer()
    t.train_documents(("ab", b"ab", bytearray(b"ab")))
    assert t.vocabulary()[4:] == ["a", "b", "ab"]
    t.train_documents(d for d in ["xy", "xy"])
    assert t.vocabulary()[4:] == ["x", "y", "xy"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda t: t.train_documents([]), ValueError, "BPETokenizer::train: documents cannot be empty"),
        (lambda t: t.encode("a"), RuntimeError, "BPETokenizer::encode: tokenizer has not been trained"),
        (lambda t: t.decode([1]), RuntimeError, "BPETokenizer::decode: tokenizer has not been trained"),
        (lambda t: t.save("unused"), RuntimeError, "BPETokenizer::save: tokenizer has not been trained"),
        (lambda t: t.train(b"a\xff"), RuntimeError, "BPETokenizer::train: document contains invalid UTF-8"),
        (lambda t: z.BPETokenizer.load("/nonexistent/t"), RuntimeError, "BPETokenizer::load: cannot open file"),
    ],
)
def test_engine_errors_keep_their_messages(call, error, message):
    with pytest.raises(error) as info:
        call(z.BPETokenizer())
    assert type(info.value) is error
    assert str(info.value) == message


def test_encode_refuses_invalid_utf8(tok):
    with pytest.raises(RuntimeError, match="^BPETokenizer::encode: text contains invalid UTF-8$"):
        tok.encode(b"\xe2\x82")


def test_save_and_load(tmp_path):
    c = z.BPETokenizerConfig()
    c.vocab_size = 40
    c.add_eos = True
    t = z.Tokenizer(c)
    t.train_documents(["the cat sat on the mat", "caf\u00e9 \u20ac\u20ac"])
    path = str(tmp_path / "model.bpe")
    t.save(path)
    assert (tmp_path / "model.bpe.vocab").exists()
    loaded = z.Tokenizer.load(path)
    assert type(loaded) is z.BPETokenizer
    assert loaded.trained()
    assert loaded.vocabulary() == t.vocabulary()
    assert loaded.merge_count() == t.merge_count()
    for text in ["the mat", "\u20ac\u20ac caf\u00e9", ""]:
        assert loaded.encode(text) == t.encode(text)
        assert loaded.decode(loaded.encode(text)) == text


def test_loaded_tokenizer_without_merges_is_trained(tmp_path):
    c = z.BPETokenizerConfig()
    c.vocab_size = 6
    t = z.BPETokenizer(c)
    t.train("abab")
    assert t.merge_count() == 0
    t.save(str(tmp_path / "t"))
    assert z.BPETokenizer.load(str(tmp_path / "t")).trained()


def test_tokens_that_are_not_utf8_fail_to_decode():
    t = z.BPETokenizer()
    t.train(b"\xc0\x80\xc0\x80")  # an overlong form passes the character walk
    with pytest.raises(UnicodeDecodeError):
        t.vocabulary()
    with pytest.raises(UnicodeDecodeError):
        t.decode([4])


# ---- failed saves and files that are no regular files

# Saves a tokenizer to argv[1] with every file this process writes capped at argv[2] bytes
# ("none": no cap) and prints the error, if any.
SAVE_UNDER_A_FILE_SIZE_LIMIT = r"""
import resource, signal, sys
import _zoruvero as z

c = z.BPETokenizerConfig()
c.vocab_size = 200
c.min_frequency = 1
t = z.BPETokenizer(c)
t.train("a later tokenizer, trained on other words: several of them, and longer ones " * 3)
if sys.argv[2] != "none":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the cap fails instead
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), hard))
try:
    t.save(sys.argv[1])
except RuntimeError as error:
    print(error)
"""


def run_python(*args, timeout=60):
    command = [sys.executable, "-c", *args]
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def earlier_tokenizer():
    c = z.BPETokenizerConfig()
    c.vocab_size = 40
    t = z.BPETokenizer(c)
    t.train("the earlier tokenizer")
    return t


@pytest.mark.parametrize(
    "cap, message",
    [
        (lambda vocab, tokenizer: vocab - 1, "Vocabulary::save: write failure"),
        (lambda vocab, tokenizer: vocab, "BPETokenizer::save: write failure"),
    ],
)
def test_save_that_runs_out_of_space_keeps_the_earlier_files(tmp_path, cap, message):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    run_python(SAVE_UNDER_A_FILE_SIZE_LIMIT, str(scratch / "t"), "none")
    vocab_size = (scratch / "t.vocab").stat().st_size
    tokenizer_size = (scratch / "t").stat().st_size
    assert tokenizer_size > vocab_size  # so a cap of vocab_size fails only the tokenizer file

    folder = tmp_path / "saved"
    folder.mkdir()
    path = str(folder / "model.bpe")
    earlier = earlier_tokenizer()
    earlier.save(path)
    limit = str(cap(vocab_size, tokenizer_size))
    assert run_python(SAVE_UNDER_A_FILE_SIZE_LIMIT, path, limit) == message

    loaded = z.BPETokenizer.load(path)
    assert loaded.vocabulary() == earlier.vocabulary()
    assert loaded.merge_count() == earlier.merge_count()
    assert sorted(p.name for p in folder.iterdir()) == ["model.bpe", "model.bpe.vocab"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize(
    "full, message",
    [
        ("model.bpe", "BPETokenizer::save: write failure"),
        ("model.bpe.vocab", "Vocabulary::save: write failure"),
    ],
)
def test_save_onto_a_full_device_keeps_the_other_file(tmp_path, full, message):
    path = tmp_path / "model.bpe"
    earlier_tokenizer().save(str(path))
    kept = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name != full}
    (tmp_path / full).unlink()
    (tmp_path / full).symlink_to("/dev/full")
    later = z.BPETokenizer()
    later.train("something else")
    with pytest.raises(RuntimeError) as info:
        later.save(str(path))
    assert str(info.value) == message
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name != full} == kept
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.bpe", "model.bpe.vocab"]


def test_save_into_a_directory_path_writes_nothing(tmp_path):
    (tmp_path / "taken").mkdir()
    with pytest.raises(RuntimeError, match="^BPETokenizer::save: cannot open file$"):
        earlier_tokenizer().save(str(tmp_path / "taken"))
    assert [p.name for p in tmp_path.iterdir()] == ["taken"]


LOAD_WITH_A_FIFO = r"""
import os, sys
import _zoruvero as z

folder = sys.argv[1]
fifo = os.path.join(folder, "fifo")
os.mkfifo(fifo)
for load, path in [(z.BPETokenizer.load, fifo), (z.BPETokenizer.load, os.path.join(folder, "t"))]:
    try:
        load(path)
    except RuntimeError as error:
        print(error)
"""


def test_load_refuses_a_fifo_instead_of_waiting_for_a_writer(tmp_path):
    t = earlier_tokenizer()
    t.save(str(tmp_path / "t"))
    # Point the stored vocabulary path of t at the FIFO that the subprocess makes.
    fifo = str(tmp_path / "fifo")
    header, _, rest = (tmp_path / "t").read_bytes().split(b"\n", 2)
    record = f"VOCAB_FILE {len(fifo.encode())} {fifo}".encode()
    (tmp_path / "t").write_bytes(b"\n".join([header, record, rest]))
    out = run_python(LOAD_WITH_A_FIFO, str(tmp_path), timeout=30)
    assert out.splitlines() == [
        "BPETokenizer::load: cannot open file",
        "Vocabulary::load: cannot open file",
    ]
