"""What every function that takes a path shares: a path holding a NUL byte is refused before any
file is touched, and a save whose rename fails keeps the earlier files (for the tokenizer, the
earlier pair of files)."""

import atexit
import errno
import functools
import os
import pathlib
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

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

@functools.cache
def fail_calls_library():
    """The library that fails chosen calls, built beside the module by the tests' build; None
    when this module was built without it. LD_PRELOAD splits its list at spaces and colons, so
    from a path that holds one it is loaded through a copy."""
    path = pathlib.Path(z.__file__).resolve().parent.parent / "tests" / "libdakro_fail_calls.so"
    if not path.exists():
        return None
    if " " in str(path) or ":" in str(path):
        folder = tempfile.mkdtemp()
        atexit.register(shutil.rmtree, folder, True)
        path = pathlib.Path(shutil.copy(path, folder))
    return str(path)


needs_fail_calls = pytest.mark.skipif(fail_calls_library() is None,
                                      reason="built without the call-failing library")

# Saves a file of kind argv[1] at argv[2]; prints the error.
SAVE = textwrap.dedent("""
    import os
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
        elif kind == "large weights, through a descriptor":
            fd = os.open(path, os.O_RDWR)
            z.LanguageModel(*[500, 8, 64, 2, 1, 64]).save_weights(f"/proc/self/fd/{fd}")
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
@pytest.mark.parametrize("failures", [{}, {"rename_flags": 1}, {"flock": 1}],
                         ids=["as usual", "no rename flags", "no locks"])
def test_a_tokenizer_whose_second_rename_fails_keeps_the_earlier_pair(tmp_path, failures):
    path = str(tmp_path / "model.bpe")
    earlier = trained_tokenizer()
    earlier.save(path)
    before = folder_bytes(tmp_path)

    # The vocabulary file is in place when the tokenizer file's rename fails.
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
def test_a_tokenizer_whose_commit_cannot_take_what_it_needs_renames_nothing(tmp_path):
    path = str(tmp_path / "model.bpe")
    trained_tokenizer().save(path)
    before = folder_bytes(tmp_path)
    # The new vocabulary, given the earlier one's bits, cannot be synced: that sync is the third,
    # after those of the two new files, and comes before either changes a name.
    assert save_with_failures("tokenizer", path, fsync=2) == "Vocabulary::save: write failure"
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


# The plan is chosen at the open: a rename that fails at the commit, whatever the kernel says,
# fails the save and keeps the earlier file.
@needs_fail_calls
@pytest.mark.parametrize("kind, refused, message", [
    ("tokenizer", ".vocab", "Vocabulary::save: write failure"),
    ("weights", "", "ZORUVERO: gagal menulis file weights."),
    ("checkpoint", "", "Checkpoint write failed"),
])
@pytest.mark.parametrize("error", [errno.EIO, errno.EBUSY, errno.EXDEV, errno.EPERM],
                         ids=["EIO", "EBUSY", "EXDEV", "EPERM"])
def test_a_save_whose_rename_fails_keeps_the_earlier_file(tmp_path, kind, refused, message,
                                                          error):
    path = str(tmp_path / "saved")
    if kind == "tokenizer":
        trained_tokenizer().save(path)
    else:
        (tmp_path / "saved").write_bytes(b"earlier")
    before = folder_bytes(tmp_path)
    assert save_with_failures(kind, path, rename_onto=path + refused,
                              rename_errno=error) == message
    assert folder_bytes(tmp_path) == before


# A bind-mounted file refuses every rename over it, and a new file that cannot take the target's
# bits would change more than its bytes: both are rewritten in place.
@needs_fail_calls
@pytest.mark.parametrize("failures", [{"mounted": "saved"}, {"fchmod": 0}],
                         ids=["mount point", "fchmod"])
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


# ---- what another user planted

OPEN_FAILURES = {
    "weights": lambda p: f"ZORUVERO: tidak dapat membuka file weights: {p}",
    "checkpoint": lambda p: f"Cannot open checkpoint for writing: {p}",
    "tokenizer": lambda p: "BPETokenizer::save: cannot open file",
    "vocabulary": lambda p: "Vocabulary::save: cannot open file",
}

SAVES = {
    "weights": PATH_USES["save_weights"],
    "checkpoint": PATH_USES["save_checkpoint"],
    "tokenizer": PATH_USES["tokenizer save"],
    "vocabulary": PATH_USES["tokenizer save"],
}

NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="gives a link to another user, which takes root")
@pytest.mark.parametrize("kind", SAVES)
@pytest.mark.parametrize("planted", ["link", "file"])
def test_what_another_user_planted_in_a_sticky_folder_gets_no_save(tmp_path, kind, planted):
    # In a sticky, world-writable folder such as /tmp, another user's link would send the save
    # to a file of root's, and another user's file would give that user root's bytes.
    secret = tmp_path / "secret"
    secret.write_bytes(b"root's alone")
    secret.chmod(0o600)
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    path = str(shared / "saved")
    entry = shared / ("saved.vocab" if kind == "vocabulary" else "saved")
    if planted == "link":
        entry.symlink_to(secret)
    else:
        entry.write_bytes(b"nobody's")
        entry.chmod(0o666)
    os.lchown(entry, NOBODY, NOBODY)
    before = folder_bytes(shared)
    with pytest.raises(RuntimeError) as info:
        SAVES[kind](path)
    assert str(info.value) == OPEN_FAILURES[kind](path)
    assert secret.read_bytes() == b"root's alone"
    assert folder_bytes(shared) == before
    assert os.readlink(entry) == str(secret) if planted == "link" else True


@needs_fail_calls
@pytest.mark.parametrize("kind, planted, message", [
    ("weights", "saved", "ZORUVERO: gagal menulis file weights."),
    ("checkpoint", "saved", "Checkpoint write failed"),
    ("tokenizer", "saved.vocab", "Vocabulary::save: write failure"),
    ("tokenizer", "saved", "BPETokenizer::save: write failure"),
], ids=["weights", "checkpoint", "vocabulary", "tokenizer"])
def test_a_file_that_appears_at_a_new_name_is_never_replaced(tmp_path, kind, planted, message):
    # Another process makes a file at the free name right before the save's rename; that file
    # is not another save's (its bits differ), so the save fails and leaves it as it is. For the
    # tokenizer, a vocabulary put in place already goes again.
    assert save_with_failures(kind, str(tmp_path / "saved"), plant_onto=planted) == message
    assert folder_bytes(tmp_path) == {planted: b"planted"}


# ---- a file of the pair that is rewritten in place

# A bind-mounted file is rewritten in place. The calls to fsync count from 0: the new file that
# a rename puts in place, the copy of the file rewritten in place and its folder, the new file
# again once it has the earlier one's bits; once both files changed, the vocabulary (its rewrite,
# or the folder of its rename), then the tokenizer file; then the rewrite that puts the earlier
# bytes back.
@needs_fail_calls
@pytest.mark.parametrize("in_place, failures, message", [
    ("saved.vocab", {"mounted": "saved.vocab", "fsync": "4"}, "Vocabulary::save: write failure"),
    ("saved.vocab", {"mounted": "saved.vocab", "rename_onto": f"saved={errno.EIO}"},
     "BPETokenizer::save: write failure"),
    ("saved", {"mounted": "saved", "fsync": "5"}, "BPETokenizer::save: write failure"),
], ids=["the vocabulary's rewrite finds no room", "the tokenizer file's rename fails",
        "the tokenizer file's rewrite finds no room"])
def test_a_file_of_the_pair_rewritten_in_place_gets_its_bytes_back(tmp_path, in_place, failures,
                                                                   message):
    path = str(tmp_path / "saved")
    trained_tokenizer().save(path)
    before = folder_bytes(tmp_path)
    inode = (tmp_path / in_place).stat().st_ino
    assert save_with_failures("tokenizer", path, **failures) == message
    assert folder_bytes(tmp_path) == before
    assert (tmp_path / in_place).stat().st_ino == inode


@pytest.fixture
def small_volume(tmp_path):
    """A 1 MiB file system of its own, where the user may mount one."""
    folder = tmp_path / "volume"
    folder.mkdir()
    mounted = os.geteuid() == 0 and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)],
        capture_output=True).returncode == 0
    if not mounted:
        pytest.skip("cannot mount a file system here")
    yield folder
    subprocess.run(["umount", "-l", str(folder)], check=True)


@needs_fail_calls
def test_a_rewrite_that_runs_out_of_room_part_way_puts_the_earlier_bytes_back(small_volume):
    # A file named by a link of the kernel's is rewritten in place, with the new bytes and the
    # copy of the earlier ones in memory. No room can be reserved, so the rewrite fills the volume
    # part way through its bytes.
    target = small_volume / "saved"
    target.write_bytes(b"e" * 300_000)
    (small_volume / "filler").write_bytes(b"f" * 500_000)
    before = folder_bytes(small_volume)
    assert save_with_failures("large weights, through a descriptor", str(target),
                              fallocate=1) == "ZORUVERO: gagal menulis file weights."
    assert folder_bytes(small_volume) == before


def traced_save(tmp_path, kind, path, **failures):
    """The calls a save makes, as (call, name of the file) pairs."""
    trace = tmp_path.parent / (tmp_path.name + ".trace")
    assert save_with_failures(kind, str(path), trace=trace, **failures) == ""
    calls = [tuple(line.split(" ", 1)) for line in trace.read_text().splitlines()]
    trace.unlink()
    return calls


@needs_fail_calls
def test_a_replacing_file_has_its_bits_before_its_last_sync_and_that_before_its_rename(tmp_path):
    target = tmp_path / "saved"
    target.write_bytes(b"earlier")
    target.chmod(0o640)
    calls = traced_save(tmp_path, "weights", target)
    renamed = next(i for i, (call, files) in enumerate(calls)
                   if call in ("rename", "exchange") and files.endswith(" saved"))
    new = calls[renamed][1].split(" ")[0]
    modes = [i for i, call in enumerate(calls) if call == ("fchmod", new)]
    syncs = [i for i, call in enumerate(calls) if call == ("fsync", new)]
    assert modes and syncs
    assert modes[-1] < syncs[-1] < renamed


@needs_fail_calls
def test_no_byte_is_rewritten_before_the_kept_copy_and_its_name_are_synced(tmp_path):
    target = tmp_path / "saved"
    target.write_bytes(b"earlier" * 1000)
    calls = traced_save(tmp_path, "weights", target, mounted="saved")
    first_write = calls.index(("write", "saved"))
    kept = {files for call, files in calls if call == "write" and files.endswith(".kept")}
    assert len(kept) == 1
    kept_sync = calls.index(("fsync", kept.pop()))
    folder_sync = calls.index(("fsync", tmp_path.name), kept_sync)
    assert kept_sync < folder_sync < first_write


@needs_fail_calls
def test_a_kept_vocabulary_that_cannot_be_put_back_stays(tmp_path):
    path = str(tmp_path / "saved")
    trained_tokenizer().save(path)
    before = folder_bytes(tmp_path)
    # The rewrite in place fails, and so does the rewrite that would put the kept bytes back.
    assert save_with_failures("tokenizer", path, mounted="saved.vocab",
                              fsync="4,5") == "Vocabulary::save: write failure"
    after = folder_bytes(tmp_path)
    kept = [name for name in after if name.startswith(".saved.vocab.")]
    assert len(kept) == 1 and kept[0].endswith(".kept")
    assert after[kept[0]] == before["saved.vocab"]
    assert after["saved"] == before["saved"]
    assert len(after) == 3
    # The first save of the pair in a process removes it, once the new pair stands.
    assert save_with_failures("tokenizer", path) == ""
    assert sorted(os.listdir(tmp_path)) == ["saved", "saved.vocab"]


# ---- saves of one pair at once

# Trains a tokenizer on argv[2], waits for the moment argv[3], then saves it at argv[1].
RACING_SAVE = textwrap.dedent("""
    import os
    import sys
    import time
    import _zoruvero as z
    c = z.BPETokenizerConfig()
    c.vocab_size = 40
    c.min_frequency = 1
    t = z.BPETokenizer(c)
    t.train(sys.argv[2])
    time.sleep(max(0.0, float(sys.argv[3]) - time.time()))
    t.save(sys.argv[1])
""")


@needs_fail_calls
def test_first_saves_of_a_pair_at_once_leave_the_pair_of_one_save(tmp_path):
    # Both processes find the names free. Unless they take turns, the first puts its vocabulary
    # in place first and its tokenizer file last, while the second's pair lands between.
    texts = ["the first tokenizer, with words of its own", "a second one, unlike the first"]
    delays = ["saved.vocab@200,saved@1500", "saved.vocab@500"]
    path = tmp_path / "saved"
    pairs = set()
    for text in texts:
        trained_tokenizer(text).save(str(path))
        pairs.add((path.read_bytes(), (tmp_path / "saved.vocab").read_bytes()))
        for name in os.listdir(tmp_path):
            os.unlink(tmp_path / name)
    start = time.time() + 2.0
    savers = [subprocess.Popen([sys.executable, "-c", RACING_SAVE, str(path), text, str(start)],
                               env=dict(os.environ, LD_PRELOAD=fail_calls_library(),
                                        DAKRO_FAIL_DELAY_ONTO=delay),
                               stderr=subprocess.PIPE, text=True)
              for text, delay in zip(texts, delays)]
    for saver in savers:
        assert saver.wait(timeout=60) == 0, saver.stderr.read()
        saver.stderr.close()
    assert (path.read_bytes(), (tmp_path / "saved.vocab").read_bytes()) in pairs
    assert sorted(os.listdir(tmp_path)) == ["saved", "saved.vocab"]


@needs_fail_calls
def test_taking_back_a_new_vocabulary_leaves_a_file_that_another_save_put_there(tmp_path):
    # The tokenizer file's rename fails, so the new vocabulary goes again; right then another
    # save's vocabulary takes its name, and stays.
    path = str(tmp_path / "saved")
    assert save_with_failures("tokenizer", path, rename_onto=path,
                              overtake="saved.vocab") == "BPETokenizer::save: write failure"
    assert folder_bytes(tmp_path) == {"saved.vocab": b"overtaken"}


@needs_fail_calls
def test_taking_back_a_new_vocabulary_strands_no_file_of_another_save(tmp_path):
    # Another save's vocabulary takes the name just as the new one goes again, and a later save's
    # takes it while that file is set aside: the later save's stays, and nothing else is left.
    path = str(tmp_path / "saved")
    assert save_with_failures("tokenizer", path, rename_onto=path, overtake="saved.vocab",
                              plant_onto="saved.vocab@1") == "BPETokenizer::save: write failure"
    assert folder_bytes(tmp_path) == {"saved.vocab": b"planted"}


# ---- what a commit reports

# The calls to fsync count from 0: the new files, each new file again once it has the earlier
# one's bits, then the folder after the renames.
@needs_fail_calls
@pytest.mark.parametrize("kind, earlier, sync, message", [
    ("weights", False, 1, "ZORUVERO: gagal menulis file weights."),
    ("weights", True, 2, "ZORUVERO: gagal menulis file weights."),
    ("checkpoint", False, 1, "Checkpoint write failed"),
    ("tokenizer", False, 2, "Vocabulary::save: write failure"),
    ("tokenizer", True, 4, "Vocabulary::save: write failure"),
])
def test_a_folder_that_cannot_be_synced_after_the_rename_takes_the_change_back(
        tmp_path, kind, earlier, sync, message):
    # A rename that may not survive a crash of the machine is no saved file: the save fails, and
    # the target is as it was.
    path = tmp_path / "saved"
    if earlier:
        assert save_with_failures(kind, str(path)) == ""
    before = folder_bytes(tmp_path)
    assert save_with_failures(kind, str(path), fsync=sync) == message
    assert folder_bytes(tmp_path) == before


# ---- links of the kernel's own

WRITE_TO = textwrap.dedent("""
    import sys
    import _zoruvero as z
    model = z.LanguageModel(*[10, 8, 4, 2, 8, 1])
    if sys.argv[1] == "weights":
        model.save_weights(sys.argv[2])
    else:
        z.Trainer(model, z.SGD()).save_checkpoint(sys.argv[2])
""")


def saved_bytes(kind, folder):
    SAVES[kind](str(folder / kind))
    return (folder / kind).read_bytes()


@pytest.mark.parametrize("kind", ["weights", "checkpoint"])
@pytest.mark.parametrize("path", ["/dev/stdout", "/proc/self/fd/1"])
def test_a_save_to_standard_output_writes_into_the_pipe_there(tmp_path, kind, path):
    result = subprocess.run([sys.executable, "-c", WRITE_TO, kind, path], capture_output=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == saved_bytes(kind, tmp_path)


@pytest.mark.parametrize("kind", ["weights", "checkpoint"])
def test_a_save_through_the_descriptor_of_a_deleted_file_writes_into_that_file(tmp_path, kind):
    expected = saved_bytes(kind, tmp_path)
    os.unlink(tmp_path / kind)
    with open(tmp_path / "deleted", "w+b") as file:
        file.write(b"earlier bytes, more of them than the save writes" * 100)
        os.unlink(tmp_path / "deleted")
        SAVES[kind](f"/proc/self/fd/{file.fileno()}")
        file.seek(0)
        assert file.read() == expected
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("linked", [False, True], ids=["replaced", "rewritten in place"])
def test_a_save_carries_the_owner_and_bits_of_the_earlier_file_and_nothing_else(tmp_path, linked):
    # A rename gives the new file the earlier one's permission bits, but none of its extended
    # attributes; a rewrite in place keeps the inode, and so all of them.
    target = tmp_path / "saved"
    target.write_bytes(b"earlier")
    target.chmod(0o640)
    try:
        os.setxattr(target, "user.note", b"earlier")
    except OSError:
        pytest.skip("no user extended attributes here")
    if linked:
        os.link(target, tmp_path / "link")
    SAVES["weights"](str(target))
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert ("user.note" in os.listxattr(target)) == linked
    z.LanguageModel(*SIZES).load_weights(str(target))


# ---- what a failure says

FAILED_FILES = {
    "save_file": (lambda p: z.save_file(p, b"x" * 100), "/dev/full",
                  "save_file: write failure", errno.ENOSPC, "No space left on device"),
    "save_weights": (PATH_USES["save_weights"], "/dev/full",
                     "ZORUVERO: gagal menulis file weights.", errno.ENOSPC,
                     "No space left on device"),
    "save_checkpoint": (PATH_USES["save_checkpoint"], "/dev/full", "Checkpoint write failed",
                        errno.ENOSPC, "No space left on device"),
    "tokenizer save": (PATH_USES["tokenizer save"], "missing/t.bpe",
                       "Vocabulary::save: cannot open file", errno.ENOENT,
                       "No such file or directory"),
    "load_weights": (PATH_USES["load_weights"], ".", "ZORUVERO: tidak dapat membuka file weights: .",
                     errno.EISDIR, "Is a directory"),
    "load_checkpoint": (PATH_USES["load_checkpoint"], "fifo",
                        "Cannot open checkpoint for reading: fifo", errno.EINVAL,
                        "not a regular file"),
    "tokenizer load": (PATH_USES["tokenizer load"], "missing.bpe",
                       "BPETokenizer::load: cannot open file", errno.ENOENT,
                       "No such file or directory"),
}


@pytest.mark.parametrize("use, path, message, number, reason", FAILED_FILES.values(),
                         ids=FAILED_FILES.keys())
def test_a_failed_save_or_load_names_its_file_and_the_reason(tmp_path, monkeypatch, use, path,
                                                              message, number, reason):
    monkeypatch.chdir(tmp_path)
    os.mkfifo("fifo")
    with pytest.raises(RuntimeError) as info:
        use(path)
    error = info.value
    assert type(error) is RuntimeError
    assert (str(error), error.errno, error.strerror) == (message, number, reason)
    # The tokenizer's first failure is its vocabulary file's.
    assert error.filename == (path + ".vocab" if path == "missing/t.bpe" else path)


def test_a_failure_that_is_no_file_error_carries_no_file(tmp_path):
    (tmp_path / "w").write_bytes(b"not a weights file")
    with pytest.raises(RuntimeError) as info:
        z.LanguageModel(*SIZES).load_weights(str(tmp_path / "w"))
    assert not hasattr(info.value, "filename")


@pytest.mark.parametrize("data, stored", [(b"\xff\x00 bytes", b"\xff\x00 bytes"),
                                          ("caf\u00e9", "caf\u00e9".encode())],
                         ids=["bytes", "str"])
def test_save_file_saves_bytes_as_they_are_and_text_as_utf8(tmp_path, data, stored):
    target = tmp_path / "saved"
    target.write_bytes(b"earlier")
    target.chmod(0o640)
    z.save_file(str(target), data)
    assert target.read_bytes() == stored
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert os.listdir(tmp_path) == ["saved"]


@pytest.mark.parametrize("save, message", [
    (lambda m, p: m.save_weights(p), "ZORUVERO: gagal menulis parameter."),
    (lambda m, p: z.Trainer(m, z.SGD()).save_checkpoint(p), "Failed to write model tensor"),
], ids=["weights", "checkpoint"])
def test_a_write_that_fails_part_way_names_its_reason(tmp_path, save, message):
    # A tensor larger than the stream's buffer is written at once, and fails there.
    model = z.LanguageModel(1000, 8, 64, 2, 8, 1)
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, limit[1]))
    try:
        with pytest.raises(RuntimeError) as info:
            save(model, str(tmp_path / "saved"))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
    assert (str(info.value), info.value.errno) == (message, errno.EFBIG)
    assert os.listdir(tmp_path) == []
