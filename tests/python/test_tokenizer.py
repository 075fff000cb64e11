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


def test_encode_decode(tok):
    assert tok.encode("aaaa") == [5, 5]
    assert tok.encode("aaaa", True, True) == [2, 5, 5, 3]
    assert tok.encode(text="aaa", add_bos=False, add_eos=True) == [5, 4, 3]
    assert tok.decode([2, 5, 5, 3]) == "aaaa"
    assert tok.decode([10**6, 1]) == "<UNK><UNK>"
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
