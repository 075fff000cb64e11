"""What every function that takes a path shares: a path holding a NUL byte is refused before any
file is touched, and a save whose rename fails keeps the earlier files (for the tokenizer, the
earlier pair of files)."""

import errno
import os
import pathlib
import stat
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


# ---- saves whose system calls fail

def fail_calls_library():
    """The library that fails chosen calls, built beside the module by the tests' build; None
    when this module was built without it."""
    path = pathlib.Path(z.__file__).resolve().parent.parent / "tests" / "libdakro_fail_calls.so"
    return str(path) if path.exists() else None


needs_fail_calls = pytest.mark.skipif(fail_calls_library() is None,
                                      reason="built without the call-failing library")

# Saves a file of kind argv[1] at argv[2]; prints the error.
SAVE = textwrap.dedent("""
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


def save_with_failures(kind, path, **failures):
    """Saves in a process of its own with the DAKRO_FAIL_<name> settings of the library."""
    env = dict(os.environ, LD_PRELOAD=fail_calls_library(),
               **{"DAKRO_FAIL_" + name.upper(): str(value) for name, value in failures.items()})
    result = subprocess.run([sys.executable, "-c", SAVE, kind, path],
                            capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def folder_bytes(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


@needs_fail_calls
@pytest.mark.parametrize("hard_links", [True, False], ids=["linked", "copied"])
def test_a_tokenizer_whose_second_rename_fails_keeps_the_earlier_pair(tmp_path, hard_links):
    path = str(tmp_path / "model.bpe")
    earlier = trained_tokenizer()
    earlier.save(path)
    before = folder_bytes(tmp_path)

    # The vocabulary file is in place when the tokenizer file's rename fails. Without hard links
    # the earlier vocabulary is kept by a copy.
    failures = {} if hard_links else {"link": 1}
    assert save_with_failures("tokenizer", path, rename_onto=path,
                              **failures) == "BPETokenizer::save: write failure"
    assert folder_bytes(tmp_path) == before
    loaded = z.BPETokenizer.load(path)
    assert loaded.encode("the quick") == earlier.encode("the quick")


@needs_fail_calls
def test_a_tokenizer_saved_anew_whose_second_rename_fails_leaves_no_file(tmp_path):
    path = str(tmp_path / "model.bpe")
    assert save_with_failures("tokenizer", path,
                              rename_onto=path) == "BPETokenizer::save: write failure"
    assert os.listdir(tmp_path) == []


@needs_fail_calls
def test_a_tokenizer_whose_earlier_vocabulary_cannot_be_kept_renames_nothing(tmp_path):
    path = str(tmp_path / "model.bpe")
    trained_tokenizer().save(path)
    before = folder_bytes(tmp_path)
    # No hard link, and no copy: the copy cannot take the vocabulary's bits, while the two new
    # files (the first two calls) can.
    assert save_with_failures("tokenizer", path, link=1,
                              fchmod=2) == "Vocabulary::save: write failure"
    assert folder_bytes(tmp_path) == before


@needs_fail_calls
def test_an_earlier_vocabulary_that_cannot_be_put_back_is_kept(tmp_path):
    path = str(tmp_path / "model.bpe")
    trained_tokenizer().save(path)
    before = folder_bytes(tmp_path)
    # The tokenizer file's rename fails, and so does the rename that would put the earlier
    # vocabulary back (the second onto its name).
    assert save_with_failures("tokenizer", path, rename_onto=f"{path},{path}.vocab@1"
                              ) == "BPETokenizer::save: write failure"
    after = folder_bytes(tmp_path)
    kept = [name for name in after if name.startswith(".model.bpe.vocab.")]
    assert len(kept) == 1 and kept[0].endswith(".kept")
    assert after[kept[0]] == before["model.bpe.vocab"]
    assert after["model.bpe"] == before["model.bpe"]
    assert after["model.bpe.vocab"] != before["model.bpe.vocab"]
    assert len(after) == 3


@needs_fail_calls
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
    assert save_with_failures(kind, path, rename_onto=path + refused) == message
    assert folder_bytes(tmp_path) == before


# A rename that the kernel refuses where the file can be written (a bind-mounted file gives
# EBUSY) becomes a rewrite in place, as does a new file that cannot take the target's bits.
@needs_fail_calls
@pytest.mark.parametrize("failures", [
    {"rename_onto": "saved", "rename_errno": errno.EBUSY},
    {"rename_onto": "saved", "rename_errno": errno.EXDEV},
    {"rename_onto": "saved", "rename_errno": errno.EPERM},
    {"rename_onto": "saved", "rename_errno": errno.EACCES},
    {"fchmod": 0},
], ids=["EBUSY", "EXDEV", "EPERM", "EACCES", "fchmod"])
def test_a_target_that_cannot_be_replaced_is_written_in_place(tmp_path, failures):
    target = tmp_path / "saved"
    target.write_bytes(b"earlier")
    target.chmod(0o640)
    inode = target.stat().st_ino
    assert save_with_failures("weights", str(target), **failures) == ""
    assert target.stat().st_ino == inode
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert os.listdir(tmp_path) == ["saved"]
    assert z.LanguageModel(*SIZES).load_weights(str(target)) is None
