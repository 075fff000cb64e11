"""Checkpoints from Python: exact resumption, the reader's refusals with their messages, and saves
that cannot complete (a full disk, a file-size limit, a process killed while it saves)."""

import os
import select
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import _zoruvero as z

SIZES = (10, 8, 4, 2, 8, 1)
SEQUENCES = [[1, 2, 3, 4], [5, 6, 7], [8, 9, 1, 2, 3], [4, 0], [9, 8, 7, 6], [3, 3, 2]]
HEAD = 69


def dataset():
    d = z.CausalLMDataset()
    for s in SEQUENCES:
        d.add_sequence(s)
    return d


def optimizer(kind):
    return z.SGD(0.05, 0.9, 0.01) if kind == "sgd" else z.Adam(0.01, 0.9, 0.99, 1e-6, 0.001)


def trainer(kind, epochs=1):
    config = z.TrainerConfig()
    config.epochs = epochs
    config.batch_size = 2
    config.gradient_accumulation_steps = 2
    config.max_grad_norm = 0.5
    return z.Trainer(z.LanguageModel(*SIZES), optimizer(kind), config)


def parameter_bytes(t):
    """Every parameter's values as single-precision bytes, so -0 and NaN payloads count."""
    out = []
    for p in t.model().parameters():
        values = p.tolist()
        while values and isinstance(values[0], list):
            values = [x for row in values for x in row]
        out.append(struct.pack(f"<{len(values)}f", *values))
    return out


@pytest.mark.parametrize("kind", ["sgd", "adam"])
def test_resuming_is_bit_exact(kind, tmp_path):
    whole = trainer(kind, epochs=3)
    whole.fit(dataset())

    path = str(tmp_path / "run.ckpt")
    first = trainer(kind, epochs=1)
    first.fit(dataset())
    first.save_checkpoint(path)
    del first

    resumed = trainer(kind, epochs=3)
    resumed.load_checkpoint(path)
    assert (resumed.current_epoch(), resumed.global_step()) == (1, 2)
    assert resumed.last_metrics().epoch == 1 and resumed.last_metrics().global_step == 2
    assert not resumed.has_best_model()
    last = resumed.fit(dataset())
    assert parameter_bytes(resumed) == parameter_bytes(whole)
    assert resumed.global_step() == whole.global_step() == 6
    assert last.loss == whole.history().at(2).loss
    assert resumed.history().size() == 2
    if kind == "adam":
        assert resumed.optimizer().step_count() == whole.optimizer().step_count()


def layout(data):
    """(offset of the first record's rank, offset of the optimizer name's length)."""
    at = HEAD
    for _ in range(struct.unpack_from("<Q", data, 61)[0]):
        rank = struct.unpack_from("<Q", data, at)[0]
        nbytes = struct.unpack_from("<Q", data, at + 8 * (rank + 2))[0]
        at += 8 * (rank + 3) + nbytes
    return HEAD, at


def patched(data, offset, fmt, *values):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, *values)
    return bytes(out)


@pytest.fixture
def saved(tmp_path):
    t = trainer("sgd")
    t.train_epoch(dataset())
    path = tmp_path / "good.ckpt"
    t.save_checkpoint(str(path))
    return path.read_bytes(), tmp_path


def refusals(data):
    first, name = layout(data)
    return [
        ("three bytes", data[:3], "Invalid ZORUVERO checkpoint magic"),
        ("other magic", b"DKRW0001" + data[8:], "Invalid ZORUVERO checkpoint magic"),
        ("magic only", data[:8], "Checkpoint read failed"),
        ("version 2", patched(data, 8, "<I", 2), "Unsupported ZORUVERO checkpoint version"),
        ("bias byte", patched(data, 60, "<B", 2), "Checkpoint model architecture mismatch"),
        ("layers", patched(data, 52, "<Q", 3), "Checkpoint model architecture mismatch"),
        ("count", patched(data, 61, "<Q", 20), "Checkpoint model parameter count mismatch"),
        ("huge rank", patched(data, first, "<Q", 2**62), "Checkpoint tensor rank mismatch"),
        ("dimension", patched(data, first + 8, "<Q", 11), "Checkpoint tensor shape mismatch"),
        ("element count", patched(data, first + 24, "<Q", 41),
         "Checkpoint tensor element count mismatch"),
        ("byte count", patched(data, first + 32, "<Q", 161), "Checkpoint tensor byte size mismatch"),
        ("cut in the data", data[:first + 50], "Failed to read model tensor"),
        ("huge name length", data[:name] + struct.pack("<Q", 2**62) + b"N" * 100,
         "Checkpoint optimizer type mismatch: " + "N" * 64 + "... (4611686018427387904 bytes)"
         " vs SGD"),
        ("other name", patched(data, name, "<Q4s", 4, b"Adam"),
         "Checkpoint optimizer type mismatch: Adam vs SGD"),
        ("cut in the state", data[:name + 8 + 3 + 10], "Failed to read optimizer checkpoint state"),
        ("cut in the metadata", data[:-3], "Checkpoint read failed"),
    ]


def test_every_refusal_raises_runtime_error_with_its_message(saved):
    data, tmp_path = saved
    path = tmp_path / "bad.ckpt"
    for name, content, message in refusals(data):
        path.write_bytes(content)
        t = trainer("sgd")
        with pytest.raises(RuntimeError) as info:
            t.load_checkpoint(str(path))
        assert str(info.value) == message, name
        assert (t.current_epoch(), t.global_step()) == (0, 0), name


ADAM_STATE = 8 + 4  # the name's length and "Adam"


@pytest.mark.parametrize("offset, fmt, value, field, message", [
    (0, "<f", float("nan"), "learning_rate",
     "Adam checkpoint learning_rate must be finite and greater than zero"),
    (0, "<f", 0.0, "learning_rate",
     "Adam checkpoint learning_rate must be finite and greater than zero"),
    (4, "<f", 1.0, "beta1", "Adam checkpoint beta1 must be in [0, 1)"),
    (8, "<f", -0.5, "beta2", "Adam checkpoint beta2 must be in [0, 1)"),
    (12, "<f", float("inf"), "epsilon",
     "Adam checkpoint epsilon must be finite and greater than zero"),
    (16, "<f", -1.0, "weight_decay", "Adam checkpoint weight_decay must be finite and non-negative"),
    (20, "<Q", 2**64 - 1, "step_count", "Adam checkpoint step_count must be smaller than 2^64 - 1"),
    (36, "<B", 2, None, "Adam checkpoint state flag must be 0 or 1"),
])
def test_stored_settings_the_optimizer_would_refuse_are_refused(tmp_path, offset, fmt, value,
                                                               field, message):
    t = trainer("adam")
    t.train_epoch(dataset())
    path = str(tmp_path / "adam.ckpt")
    t.save_checkpoint(path)
    data = open(path, "rb").read()
    _, name = layout(data)
    with open(path, "wb") as f:
        f.write(patched(data, name + ADAM_STATE + offset, fmt, value))
    own = z.Adam(0.5, 0.5, 0.5, 0.5, 0.5)
    loading = z.Trainer(z.LanguageModel(*SIZES), own)
    with pytest.raises(RuntimeError) as info:
        loading.load_checkpoint(path)
    assert str(info.value) == message
    # A refused setting is never taken: the optimizer keeps its own.
    if field is not None:
        assert getattr(own, field)() == getattr(z.Adam(0.5, 0.5, 0.5, 0.5, 0.5), field)()


# A step from a stored count of 2^64 - 2 would reach the count the loader refuses: it is refused
# with nothing changed, so a save then writes the loaded file again. One below it steps, and the
# checkpoint saved after that step loads.
@pytest.mark.parametrize("stored, refused", [(2**64 - 2, True), (2**64 - 3, False)])
def test_every_adam_step_count_a_step_leaves_loads_again(tmp_path, stored, refused):
    t = trainer("adam")
    t.train_epoch(dataset())
    path = tmp_path / "adam.ckpt"
    t.save_checkpoint(str(path))
    data = path.read_bytes()
    _, name = layout(data)
    data = patched(data, name + ADAM_STATE + 20, "<Q", stored)
    path.write_bytes(data)
    loaded = trainer("adam")
    loaded.load_checkpoint(str(path))
    one_step = z.CausalLMDataset()
    for s in SEQUENCES[:2]:
        one_step.add_sequence(s)

    again = tmp_path / "again.ckpt"
    if refused:
        with pytest.raises(RuntimeError, match=r"^Adam::step: step_count would reach 2\^64 - 1$"):
            loaded.train_epoch(one_step)
        loaded.save_checkpoint(str(again))
        assert again.read_bytes() == data
        return
    loaded.train_epoch(one_step)
    assert loaded.optimizer().step_count() == stored + 1
    loaded.save_checkpoint(str(again))
    resumed = trainer("adam")
    resumed.load_checkpoint(str(again))
    assert resumed.optimizer().step_count() == stored + 1
    assert parameter_bytes(resumed) == parameter_bytes(loaded) != parameter_bytes(t)


def test_a_checkpoint_of_another_optimizer_is_refused_after_the_tensors(saved):
    data, tmp_path = saved
    t = trainer("adam")
    with pytest.raises(RuntimeError, match="^Checkpoint optimizer type mismatch: SGD vs Adam$"):
        t.load_checkpoint(str(tmp_path / "good.ckpt"))
    source = trainer("sgd")
    source.train_epoch(dataset())
    assert parameter_bytes(t) == parameter_bytes(source)
    assert t.optimizer().step_count() == 0


def test_trailing_bytes_and_byte_paths(saved):
    data, tmp_path = saved
    (tmp_path / "long.ckpt").write_bytes(data + b"\0" * 17)
    t = trainer("sgd")
    t.load_checkpoint(os.fsencode(str(tmp_path / "long.ckpt")))
    assert t.global_step() == 2


@pytest.mark.parametrize("method, message", [
    ("save_checkpoint", "Cannot open checkpoint for writing: "),
    ("load_checkpoint", "Cannot open checkpoint for reading: "),
])
def test_open_failures_name_the_path_as_passed(tmp_path, method, message):
    path = str(tmp_path / "missing" / ".." / "c.ckpt")
    for target in (path, str(tmp_path)):
        with pytest.raises(RuntimeError) as info:
            getattr(trainer("sgd"), method)(target)
        assert str(info.value) == message + target


def test_a_fifo_is_refused_without_waiting(tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError, match="^Cannot open checkpoint for reading: "):
        trainer("sgd").load_checkpoint(fifo)


def test_a_full_disk_is_reported():
    with pytest.raises(RuntimeError, match="^Checkpoint write failed$"):
        trainer("adam").save_checkpoint("/dev/full")


WRITE_FAILURES = {
    "Checkpoint write failed", "Failed to write model tensor", "Checkpoint string write failed",
    "Failed to write optimizer checkpoint state", "Failed to write optimizer vector",
}

SAVE_UNDER_LIMIT = textwrap.dedent("""
    import resource, signal, sys
    import _zoruvero as z
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = int(sys.argv[2])
    t = z.Trainer(z.LanguageModel(64, 16, 32, 4, 64, 2), z.Adam())
    d = z.CausalLMDataset()
    d.add_sequence([1, 2, 3, 4, 5])
    t.train_epoch(d)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        t.save_checkpoint(sys.argv[1])
    except RuntimeError as e:
        print(e)
""")


@pytest.mark.parametrize("limit", [100, 5000, 100000, 250000])
def test_a_save_cut_short_keeps_the_earlier_file_and_leaves_nothing_behind(saved, limit):
    data, tmp_path = saved
    target = tmp_path / "good.ckpt"
    result = subprocess.run([sys.executable, "-c", SAVE_UNDER_LIMIT, str(target), str(limit)],
                            capture_output=True, text=True, check=True)
    assert result.stdout.strip() in WRITE_FAILURES, result.stdout + result.stderr
    assert target.read_bytes() == data
    assert os.listdir(tmp_path) == ["good.ckpt"]


# Saves a large model again and again, training one step between saves, and says when each save
# starts and ends.
SAVE_FOREVER = textwrap.dedent("""
    import sys
    import _zoruvero as z
    t = z.Trainer(z.LanguageModel(20000, 4, 256, 1, 8, 1, False), z.SGD(0.01))
    d = z.CausalLMDataset()
    d.add_sequence([1, 2, 3])
    while True:
        print("saving", t.global_step(), flush=True)
        t.save_checkpoint(sys.argv[1])
        print("saved", t.global_step(), flush=True)
        t.train_epoch(d)
""")


def read_line(stream, deadline):
    ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
    assert ready, "the saving process said nothing in time"
    return stream.readline().split()


def test_a_run_killed_while_it_saves_resumes_from_its_previous_checkpoint(tmp_path):
    target = tmp_path / "run.ckpt"
    child = subprocess.Popen([sys.executable, "-c", SAVE_FOREVER, str(target)],
                             stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    try:
        assert read_line(child.stdout, deadline) == ["saving", "0"]
        assert read_line(child.stdout, deadline) == ["saved", "0"]
        assert read_line(child.stdout, deadline) == ["saving", "1"]
        # The second save has begun once its temporary file is there; kill it mid-way.
        while not any(name.endswith(".tmp") for name in os.listdir(tmp_path)):
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.001)
        child.send_signal(signal.SIGKILL)
    finally:
        child.kill()
        child.wait()
        child.stdout.close()

    resumed = z.Trainer(z.LanguageModel(20000, 4, 256, 1, 8, 1, False), z.SGD(0.01))
    resumed.load_checkpoint(str(target))
    # The first checkpoint, unless the second was complete before the signal arrived.
    assert resumed.global_step() in (0, 1)
    d = z.CausalLMDataset()
    d.add_sequence([1, 2, 3])
    assert resumed.train_epoch(d).global_step == resumed.global_step()
    # The next save of the target removes the temporary file of the killed one.
    resumed.save_checkpoint(str(target))
    assert os.listdir(tmp_path) == ["run.ckpt"]
