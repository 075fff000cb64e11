"""What every function that takes a path shares: a path holding a NUL byte is refused before any
file is touched, and a save whose rename fails keeps the earlier files (for the tokenizer, the
earlier pair of files)."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import _zoruvero as z

SIZES = (10, 8, 4, 2, 8, 1)


def trained_tokenizer(text="the quick brown fox jumps over the lazy dog"):
    c = z.BPETokenizerConfig()
    c.vocab_size = 40
    c.min_frequency = 1
    t = z.BPETokenizer(c)
    t.train(text)
    return t


PATH_USES = {
    "save_weights": lambda p: z.LanguageModel(*SIZES).save_weights(p),
    "load_weights": lambda p: z.LanguageModel(*SIZES).load_weights(p),
    "save_checkpoint": lambda p: z.Trainer(z.LanguageModel(*SIZES), z.SGD()).save_checkpoint(p),
    "load_checkpoint": lambda p: z.Trainer(z.LanguageModel(*SIZES), z.SGD()).load_checkpoint(p),
    "tokenizer save": lambda p: trained_tokenizer().save(p),
    "tokenizer load": lambda p: z.BPETokenizer.load(p),
}


@pytest.mark.parametrize("use", PATH_USES.values(), ids=PATH_USES.keys())
@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_a_path_with_a_nul_byte_is_refused_before_any_file_is_touched(tmp_path, use, as_bytes):
    # Cut at its NUL byte, the path names "model", which exists.
    (tmp_path / "model").write_bytes(b"old")
    path = str(tmp_path / "model") + "\0.bin"
    with pytest.raises(ValueError) as info:
        use(os.fsencode(path) if as_bytes else path)
    assert str(info.value) == "embedded null byte"
    assert os.listdir(tmp_path) == ["model"]
    assert (tmp_path / "model").read_bytes() == b"old"


# ---- saves whose rename fails

def fail_rename_library():
    """The library that fails renames onto a chosen path, built beside the module by the tests'
    build; None when this module was built without it."""
    path = pathlib.Path(z.__file__).resolve().parent.parent / "tests" / "libdakro_fail_rename.so"
    return str(path) if path.exists() else None


needs_fail_rename = pytest.mark.skipif(fail_rename_library() is None,
                                       reason="built without the rename-failing library")

# Saves a file of kind argv[1] at argv[2] with every rename onto argv[3] failing; prints the error.
SAVE_WITH_A_FAILING_RENAME = textwrap.dedent("""
    import sys
    import _zoruvero as z
    kind, path = sys.argv[1], sys.argv[2]
    try:
        if kind == "tokenizer":
            c = z.BPETokenizerConfig()
            c.vocab_size = 40
            c.min_frequency = 1
            t = z.BPETokenizer(c)
            t.train("a later tokenizer, trained on quite other words")
            t.save(path)
        elif kind == "weights":
            z.LanguageModel(*[10, 8, 4, 2, 8, 1]).save_weights(path)
        else:
            z.Trainer(z.LanguageModel(*[10, 8, 4, 2, 8, 1]), z.Adam()).save_checkpoint(path)
    except RuntimeError as error:
        print(error)
""")


def save_with_a_failing_rename(kind, path, refused):
    env = dict(os.environ, LD_PRELOAD=fail_rename_library(), DAKRO_FAIL_RENAME_ONTO=refused)
    result = subprocess.run([sys.executable, "-c", SAVE_WITH_A_FAILING_RENAME, kind, path],
                            capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def folder_bytes(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


@needs_fail_rename
def test_a_tokenizer_whose_second_rename_fails_keeps_the_earlier_pair(tmp_path):
    path = str(tmp_path / "model.bpe")
    earlier = trained_tokenizer()
    earlier.save(path)
    before = folder_bytes(tmp_path)

    # The vocabulary file is in place when the tokenizer file's rename fails.
    assert save_with_a_failing_rename("tokenizer", path, path) == "BPETokenizer::save: write failure"
    assert folder_bytes(tmp_path) == before
    loaded = z.BPETokenizer.load(path)
    assert loaded.encode("the quick") == earlier.encode("the quick")


@needs_fail_rename
def test_a_tokenizer_saved_anew_whose_second_rename_fails_leaves_no_file(tmp_path):
    path = str(tmp_path / "model.bpe")
    assert save_with_a_failing_rename("tokenizer", path, path) == "BPETokenizer::save: write failure"
    assert os.listdir(tmp_path) == []


@needs_fail_rename
@pytest.mark.parametrize("kind, refused, message", [
    ("tokenizer", ".vocab", "Vocabulary::save: write failure"),
    ("weights", "", "ZORUVERO: gagal menulis file weights."),
    ("checkpoint", "", "Checkpoint write failed"),
])
def test_a_save_whose_rename_fails_keeps_the_earlier_file(tmp_path, kind, refused, message):
    path = str(tmp_path / "saved")
    if kind == "tokenizer":
        trained_tokenizer().save(path)
    else:
        (tmp_path / "saved").write_bytes(b"earlier")
    before = folder_bytes(tmp_path)
    assert save_with_a_failing_rename(kind, path, path + refused) == message
    assert folder_bytes(tmp_path) == before
