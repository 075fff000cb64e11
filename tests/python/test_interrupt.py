"""Ctrl-C during the long calls: training, evaluation and generation see a pending signal between
batches or tokens and raise what its handler raises; the trainer then works on."""

import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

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
    lines = queue.Queue()

    def read():
        for line in child.stdout:
            lines.put(line)
        lines.put("end of output\n")

    threading.Thread(target=read, daemon=True).start()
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
