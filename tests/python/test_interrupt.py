"""Ctrl-C during the long calls: training, evaluation and generation see a pending signal between
batches or tokens and raise what its handler raises; the trainer then works on. A handler that
calls back into the running trainer is refused."""

import fcntl
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _zoruvero as z

# Each call would run for minutes or for ever; a SIGINT sent from outside, as Ctrl-C is, must end
# it. After the interrupt the same trainer saves, trains, evaluates and generates.
CHILD = textwrap.dedent(
    """
    import signal
    import sys

    import _zoruvero as z

    call, handler = sys.argv[1], sys.argv[2]
    if handler == "custom":
        def refuse(signum, frame):
            raise ValueError("refused by the handler")
        signal.signal(signal.SIGINT, refuse)

    model = z.LanguageModel(10, 8192, 8, 2, 16, 1)
    config = z.TrainerConfig()
    config.epochs = 2**40
    trainer = z.Trainer(model, z.SGD(0.01), config)
    endless = z.CausalLMDataset()
    for i in range(1_000_000):
        endless.add_sequence([i % 10, (i + 1) % 10, (i + 3) % 10])
    small = z.CausalLMDataset()
    small.add_sequence([1, 2, 3])
    generation = z.GenerationConfig()
    generation.max_new_tokens = 2**40
    calls = {
        "fit": lambda: trainer.fit(small),
        "fit with validation": lambda: trainer.fit(small, endless),
        "train_epoch": lambda: trainer.train_epoch(endless),
        "evaluate": lambda: trainer.evaluate(endless),
        "generate": lambda: z.generate(model, z.tensor([1, 2]), generation),
    }
    print("started", flush=True)
    try:
        calls[call]()
        print("returned", flush=True)
    except BaseException as error:
        print(f"raised {type(error).__name__}: {error}", flush=True)

    epochs = trainer.history().size()
    trainer.save_checkpoint("after.ckpt")
    trainer.config().epochs = trainer.current_epoch() + 1
    trainer.fit(small)
    trainer.evaluate(small)
    generation.max_new_tokens = 3
    assert len(z.generate(model, z.tensor([1, 2]), generation).tolist()) == 5
    assert trainer.history().size() == epochs + 1
    print("works on", flush=True)
    """
)


def lines_of(child):
    """A queue of the lines the child prints, read as they come, then "end of output"."""
    lines = queue.Queue()

    def read():
        for line in child.stdout:
            lines.put(line)
        lines.put("end of output\n")

    threading.Thread(target=read, daemon=True).start()
    return lines


@pytest.mark.parametrize("call", ["fit", "fit with validation", "train_epoch", "evaluate",
                                  "generate"])
@pytest.mark.parametrize("handler, raised", [
    ("default", "KeyboardInterrupt: "),
    ("custom", "ValueError: refused by the handler"),
])
def test_sigint_stops_the_call_and_the_trainer_works_on(call, handler, raised, tmp_path):
    errors = tmp_path / "stderr"
    with open(errors, "w") as stderr:
        child = subprocess.Popen([sys.executable, "-c", CHILD, call, handler], cwd=tmp_path,
                                 stdout=subprocess.PIPE, stderr=stderr, text=True)
    lines = lines_of(child)
    try:
        assert lines.get(timeout=120) == "started\n"
        time.sleep(0.3)  # well inside the call
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = lines.get(timeout=120)
        waited = time.monotonic() - sent
        assert line == f"raised {raised}\n", errors.read_text()
        # One batch or token takes milliseconds; the calls left alone run for minutes.
        assert waited < 10
        assert lines.get(timeout=120) == "works on\n", errors.read_text()
        assert child.wait(timeout=120) == 0, errors.read_text()
    finally:
        child.kill()
        child.wait()



# A save into a FIFO whose reader never reads blocks once the pipe is full; Ctrl-C ends it.
BLOCKED_SAVE = textwrap.dedent(
    """
    import sys

    import _zoruvero as z

    kind, path = sys.argv[1], sys.argv[2]
    model = z.LanguageModel(2000, 8, 256, 2, 256, 1)  # megabytes, far more than a pipe holds
    saves = {
        "weights": lambda: model.save_weights(path),
        "checkpoint": lambda: z.Trainer(model, z.Adam()).save_checkpoint(path),
    }
    print("started", flush=True)
    try:
        saves[kind]()
        print("returned", flush=True)
    except BaseException as error:
        print(f"raised {type(error).__name__}", flush=True)
    """
)


@pytest.mark.parametrize("kind", ["weights", "checkpoint"])
def test_sigint_ends_a_save_that_waits_on_a_fifo(kind, tmp_path):
    fifo = tmp_path / "saved"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # never reads
    child = subprocess.Popen([sys.executable, "-c", BLOCKED_SAVE, kind, str(fifo)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = lines_of(child)
    try:
        assert lines.get(timeout=120) == "started\n"
        time.sleep(0.5)  # the pipe is full by now
        child.send_signal(signal.SIGINT)
        assert lines.get(timeout=10) == "raised KeyboardInterrupt\n"
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
        child.wait()
        os.close(reader)
    assert os.listdir(tmp_path) == ["saved"]


# A save of a tokenizer on another thread that waits for another save of the same pair has
# written every byte by then, and waits outside the interpreter: Ctrl-C reaches the main thread
# at once. The save goes on waiting, and commits once the pair is free, unless the process ends
# first.
WAITING_PAIR = textwrap.dedent(
    """
    import sys
    import threading
    import time

    import _zoruvero as z

    config = z.BPETokenizerConfig()
    config.vocab_size = 40
    config.min_frequency = 1
    tokenizer = z.BPETokenizer(config)
    tokenizer.train("a tokenizer saved while another save holds the pair")
    save = threading.Thread(target=tokenizer.save, args=(sys.argv[1],), daemon=True)
    save.start()
    print("started", flush=True)
    try:
        time.sleep(120)
        print("slept", flush=True)
    except KeyboardInterrupt:
        print("raised KeyboardInterrupt", flush=True)
    if sys.argv[2] == "waits":
        save.join()
        print("saved", flush=True)
    """
)


@pytest.mark.parametrize("then", ["ends", "waits"])
@pytest.mark.parametrize("lock", ["folder", "saved.vocab", "saved"])
def test_sigint_reaches_the_main_thread_while_another_thread_waits_for_a_pair(tmp_path, then,
                                                                               lock):
    path = tmp_path / "saved"
    config = z.BPETokenizerConfig()
    config.vocab_size = 40
    config.min_frequency = 1
    earlier = z.BPETokenizer(config)
    earlier.train("the earlier pair")
    earlier.save(str(path))
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    # Another save holds one of the locks that a commit of the pair takes: that of the folder, or
    # of a file at one of the names. Each alone keeps the save waiting.
    held = [os.open(tmp_path if lock == "folder" else tmp_path / lock, os.O_RDONLY)]
    child = None
    try:
        for fd in held:
            fcntl.flock(fd, fcntl.LOCK_EX)
        child = subprocess.Popen([sys.executable, "-c", WAITING_PAIR, str(path), then],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = lines_of(child)
        assert lines.get(timeout=120) == "started\n"
        time.sleep(1)  # the save waits by now
        child.send_signal(signal.SIGINT)
        assert lines.get(timeout=10) == "raised KeyboardInterrupt\n"
        if then == "waits":
            for fd in held:
                fcntl.flock(fd, fcntl.LOCK_UN)
            assert lines.get(timeout=10) == "saved\n"
        assert child.wait(timeout=10) == 0
    finally:
        if child is not None:
            child.kill()
            child.wait()
        for fd in held:
            os.close(fd)
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    if then == "waits":
        assert sorted(after) == sorted(before) and after != before
        return
    # Ended with the process, the save is as a killed one: the earlier pair stands, beside the
    # temporary files that the next save of the pair removes.
    assert {name: data for name, data in after.items() if not name.startswith(".")} == before
    subprocess.run([sys.executable, "-c", "import sys, _zoruvero as z; "
                    "z.BPETokenizer.load(sys.argv[1]).save(sys.argv[1])", str(path)], check=True)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


# A signal handler runs between two batches of the trainer's call. What it calls on that trainer
# is refused and changes nothing: a save from there used to store the epoch half done as done.
# Another trainer works meanwhile, and once the call has ended the trainer works as before.
SIZES = (10, 8, 4, 2, 8, 1)


class Stop(Exception):
    pass


def sequences(count):
    d = z.CausalLMDataset()
    for i in range(count):
        d.add_sequence([i % 10, (i + 1) % 10, (i + 3) % 10])
    return d


@pytest.fixture(scope="module")
def long_data():
    return sequences(200_000)  # an epoch or an evaluation of seconds


def state(trainer, folder):
    """What a refused call could change: weights, Adam's count, counters, records, files."""
    last = trainer.last_metrics()
    return ([p.tolist() for p in trainer.model().parameters()],
            trainer.optimizer().step_count(), trainer.current_epoch(), trainer.global_step(),
            trainer.history().size(), last.epoch, last.global_step, last.loss,
            sorted(os.listdir(folder)))


@pytest.mark.parametrize("signum", [signal.SIGALRM, signal.SIGTERM], ids=["SIGALRM", "SIGTERM"])
@pytest.mark.parametrize("call, running", [
    ("fit", "fit"), ("fit with validation", "fit"), ("train_epoch", "train_epoch"),
    ("evaluate", "evaluate"),
])
def test_a_signal_handler_cannot_reenter_the_running_trainer(signum, call, running, long_data,
                                                             tmp_path):
    config = z.TrainerConfig()
    config.epochs = 2
    trainer = z.Trainer(z.LanguageModel(*SIZES), z.Adam(0.01), config)
    other = z.Trainer(z.LanguageModel(*SIZES), z.Adam(0.01))
    small = sequences(3)
    start = str(tmp_path / "start.ckpt")
    trainer.save_checkpoint(start)
    mid = str(tmp_path / "mid.ckpt")
    reentries = [
        ("fit", lambda: trainer.fit(small)),
        ("fit", lambda: trainer.fit(small, small)),
        ("train_epoch", lambda: trainer.train_epoch(small)),
        ("evaluate", lambda: trainer.evaluate(small)),
        ("save_checkpoint", lambda: trainer.save_checkpoint(mid)),
        ("load_checkpoint", lambda: trainer.load_checkpoint(start)),
    ]
    seen = []

    def handler(number, frame):
        for name, reentry in reentries:
            before = state(trainer, tmp_path)
            try:
                reentry()
                seen.append((name, "returned"))
            except RuntimeError as error:
                seen.append((name, str(error)))
            seen.append(state(trainer, tmp_path) == before)
        other.fit(small)
        other.train_epoch(small)
        other.evaluate(small)
        other.save_checkpoint(str(tmp_path / "other.ckpt"))
        other.load_checkpoint(str(tmp_path / "other.ckpt"))
        raise Stop

    calls = {
        "fit": lambda: trainer.fit(long_data),
        "fit with validation": lambda: trainer.fit(small, long_data),
        "train_epoch": lambda: trainer.train_epoch(long_data),
        "evaluate": lambda: trainer.evaluate(long_data),
    }
    previous = signal.signal(signum, handler)
    # Sent from outside, as Ctrl-C is: the call holds the interpreter lock until it ends.
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.1; kill -{signum.name[3:]} {os.getpid()}"])
    try:
        with pytest.raises(Stop):
            calls[call]()
    finally:
        sender.wait()
        signal.signal(signum, previous)

    refused = f" not allowed while this trainer's {running} is running"
    expected = []
    for name, _ in reentries:
        expected += [(name, f"Trainer::{name}:{refused}"), True]
    assert seen == expected
    assert (other.current_epoch(), other.global_step()) == (1, 6)

    after = str(tmp_path / "after.ckpt")
    trainer.save_checkpoint(after)
    steps, records = trainer.global_step(), trainer.history().size()
    trainer.train_epoch(small)
    trainer.evaluate(small)
    trainer.load_checkpoint(after)
    assert trainer.global_step() == steps
    trainer.config().epochs = trainer.current_epoch() + 1
    trainer.fit(small, small)
    assert (trainer.global_step(), trainer.history().size()) == (steps + 3, records + 1)


# ---- saves that wait while the process exits or forks

def held_file(folder):
    """A file rewritten in place (it has a second name), whose commit takes its lock."""
    target = folder / "saved"
    target.write_bytes(b"earlier")
    os.link(target, folder / "link")
    return target


# The save's thread waits for the lock while the interpreter exits: a module-level object that
# takes its time to go keeps the process in its exit when the lock is let go.
EXITS_WHILE_A_SAVE_WAITS = textwrap.dedent(
    """
    import sys
    import threading
    import time

    import _zoruvero as z

    class SlowToGo:
        def __del__(self):
            time.sleep(3)

    slow = SlowToGo()
    threading.Thread(target=z.save_file, args=(sys.argv[1], b"new"), daemon=True).start()
    time.sleep(0.5)
    print("waiting", flush=True)
    """
)


def test_a_save_that_waits_while_the_interpreter_exits_ends_with_the_process(tmp_path):
    target = held_file(tmp_path)
    with open(target, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        child = subprocess.Popen([sys.executable, "-c", EXITS_WHILE_A_SAVE_WAITS, str(target)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert child.stdout.readline() == b"waiting\n"
        time.sleep(1)  # the interpreter exits by now
    _, errors = child.communicate(timeout=60)
    assert child.returncode == 0, errors.decode()
    assert errors == b""
    # As a killed save leaves it.
    assert target.read_bytes() == b"earlier"


# A save waits for the lock on one thread while the main thread forks a child that outlives the
# wait: the lock, once the save has it, is the parent's alone, and its next save does not wait
# for the child.
FORKS_WHILE_A_SAVE_WAITS = textwrap.dedent(
    """
    import os
    import sys
    import threading
    import time

    import _zoruvero as z

    save = threading.Thread(target=z.save_file, args=(sys.argv[1], b"first"))
    save.start()
    time.sleep(0.5)
    child = os.fork()
    if child == 0:
        time.sleep(60)
        os._exit(0)
    print("forked", flush=True)
    save.join()
    started = time.monotonic()
    z.save_file(sys.argv[1], b"second")
    print(f"saved again in {time.monotonic() - started:.1f} s", flush=True)
    os.kill(child, 9)
    os.waitpid(child, 0)
    """
)


def test_a_forked_child_holds_no_lock_of_a_save(tmp_path):
    target = held_file(tmp_path)
    with open(target, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        parent = subprocess.Popen([sys.executable, "-c", FORKS_WHILE_A_SAVE_WAITS, str(target)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert parent.stdout.readline() == "forked\n"
    try:
        output, errors = parent.communicate(timeout=30)
    finally:
        parent.kill()
    assert parent.returncode == 0, errors
    seconds = float(output.split()[3])
    assert seconds < 10, output
    assert target.read_bytes() == b"second"
