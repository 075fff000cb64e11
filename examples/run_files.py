"""What the examples share: the trainer they use, and the files a run keeps in its folder.

    model.json           the model's sizes, the special token ids and the names of the files below
    inputs.json          the files a run of train_text.py trained on, with a digest of each
    <name>.bpe, .vocab   the tokenizer and its vocabulary
    <name>.weights       the trained parameters
    <name>.ckpt          model, optimizer and trainer state, to resume from
    losses.json          the points of the loss curve
    loss.png             training and validation loss against tokens seen

With model.json a new process, from any working directory, loads the model again (load) without
knowing the script that trained it.
"""

import argparse
import contextlib
import hashlib
import json
import math
import os
import sys

import _zoruvero as z

INFO = "model.json"
INPUTS = "inputs.json"
LOSSES = "losses.json"
CURVE = "loss.png"
SIZES = ("vocab_size", "max_seq_len", "embed_dim", "num_heads", "hidden_dim", "num_layers")
SPECIAL = {"pad": "<PAD>", "unk": "<UNK>", "bos": "<BOS>", "eos": "<EOS>"}


def at_least(minimum):
    """An argparse type: an integer of at least minimum."""
    def parse(text):
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, not {value}")
        return value
    parse.__name__ = "int"  # argparse's "invalid int value" names the type by it
    return parse


def temperature(text):
    """An argparse type: a temperature, a finite number of 0 or more."""
    value = float(text)
    if not (math.isfinite(value) and value >= 0.0):
        raise argparse.ArgumentTypeError(f"must be a finite number of 0 or more, not {text}")
    return value


temperature.__name__ = "float"


def check_folder(out, resume, files):
    """Refuses, before anything is written, an --out that cannot take the run: a path that is no
    folder or lies below a file, a resume without a checkpoint, a new run into a folder that
    holds one (a model.json or a checkpoint), and a folder (or, for a new one, the parent it goes
    into) that this user cannot write. files maps "tokenizer", "weights" and "checkpoint" to
    names inside out."""
    present = out
    while not os.path.lexists(present):
        present = os.path.dirname(present) or "."
    if not os.path.isdir(present):
        sys.exit(f"--out {out}: {present} is not a folder")
    names = []
    if present == out:
        try:
            names = os.listdir(out)
        except OSError as e:
            sys.exit(f"--out {out}: {e.strerror}")
    holds_run = INFO in names or any(name.endswith(".ckpt") for name in names)
    checkpoint = os.path.join(out, files["checkpoint"])
    if resume and not os.path.isfile(checkpoint):
        hint = "start over with another --out" if holds_run else "run without --resume"
        sys.exit(f"nothing to resume: {checkpoint} does not exist ({hint})")
    if not resume and holds_run:
        sys.exit(f"{out} holds a run already: add --resume to go on with it, or start over with "
                 f"another --out or after removing {out}")
    if not os.access(present, os.W_OK | os.X_OK):
        sys.exit(f"--out {out}: {present} is not writable")
    written = [INFO, INPUTS, LOSSES, CURVE, *files.values(), files["tokenizer"] + ".vocab"]
    for path in (os.path.join(out, name) for name in written if name in names):
        # A save replaces a file of this user through a new file, but writes another user's file
        # in place, which takes write permission on the file itself.
        if os.stat(path).st_uid != os.geteuid() and not os.access(path, os.W_OK):
            sys.exit(f"--out {out}: {path} is not writable")


def check_epochs(folder, epochs_done, epochs):
    if epochs <= epochs_done:
        sys.exit(f"nothing to do: the run in {folder} is at epoch {epochs_done}, and --epochs "
                 f"{epochs} asks for no more (give --epochs {epochs_done + 1} or more to go on)")


def digest(data):
    return hashlib.sha256(data).hexdigest()


def check_inputs(folder, digests):
    """Refuses a resume on files other than those the run trained on (their bytes, in order).
    Whether the folder records them: one of an earlier version does not, and its run is taken as
    trained on these."""
    path = os.path.join(folder, INPUTS)
    if not os.path.isfile(path):
        return False
    with open(path, encoding="utf-8") as f:
        stored = json.load(f)["files"]
    if [entry["sha256"] for entry in stored] != digests:
        names = ", ".join(entry["path"] for entry in stored)
        sys.exit(f"--resume on other text: the run in {folder} was trained on {names} (give "
                 "those files, or start over with another --out)")
    return True


def write_inputs(folder, paths, digests):
    entries = [{"path": path, "sha256": d} for path, d in zip(paths, digests)]
    write_json(os.path.join(folder, INPUTS), {"files": entries})


@contextlib.contextmanager
def inside(folder):
    """The tokenizer file names its vocabulary by the path it was saved under, resolved against
    the working directory of the process that loads it. Saved and loaded from inside the folder,
    that path is a bare file name, so the folder loads from anywhere, and moved elsewhere too."""
    cwd = os.getcwd()
    os.chdir(folder)
    try:
        yield
    finally:
        os.chdir(cwd)


def save_tokenizer(tokenizer, folder, name):
    with inside(folder):
        tokenizer.save(name)


def load_tokenizer(folder, name):
    with inside(folder):
        return z.BPETokenizer.load(name)


def write_json(path, value):
    """Through a temporary file, so that an interrupted run never leaves half a file."""
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
        f.write("\n")
    os.replace(temporary, path)


def write_info(folder, model, tokenizer, files):
    """model.json: what builds the model again, and which file holds what. files maps
    "tokenizer", "weights" and "checkpoint" to names inside folder."""
    sizes = {name: getattr(model, name)() for name in SIZES}
    sizes["use_bias"] = model.has_bias()
    tokens = tokenizer.vocabulary()
    special_ids = {name: tokens.index(text) for name, text in SPECIAL.items()}
    write_json(os.path.join(folder, INFO), {"model": sizes, "special_ids": special_ids, **files})


def read_info(folder):
    path = os.path.join(folder, INFO)
    if not os.path.isfile(path):
        sys.exit(f"{path} is missing: {folder} holds no run of examples/train_text.py or "
                 "examples/train_fortunes.py")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def new_model(info):
    return z.LanguageModel(**info["model"])


def new_trainer(model, batch_size, learning_rate, max_grad_norm):
    """Adam with gradient clipping, for one epoch: the examples raise config().epochs one epoch at
    a time. Adam's learning rate is kept in the checkpoint: a resumed run starts from it."""
    config = z.TrainerConfig()
    config.batch_size = batch_size
    config.max_grad_norm = max_grad_norm
    config.epochs = 1
    return z.Trainer(model, z.Adam(learning_rate), config)


def load(folder):
    """(info, tokenizer, model) from what a run saved in folder, the model with its weights."""
    info = read_info(folder)
    weights = os.path.join(folder, info["weights"])
    if not os.path.isfile(weights):
        sys.exit(f"{weights} is missing: the run in {folder} has not saved its weights yet")
    tokenizer = load_tokenizer(folder, info["tokenizer"])
    model = new_model(info)
    model.load_weights(weights)
    return info, tokenizer, model


class LossCurve:
    """Training and validation loss against tokens seen, kept in losses.json and drawn into
    loss.png. A run that resumes after epoch k keeps the points of epochs 1 to k: later ones
    were written before a checkpoint that was never saved."""

    def __init__(self, folder, epochs_done):
        self.folder = folder
        self.points = {"train": [], "validation": []}  # [epoch, tokens seen, loss]
        self.noted = False
        path = os.path.join(folder, LOSSES)
        if epochs_done > 0 and os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                stored = json.load(f)
            for kind in self.points:
                self.points[kind] = [p for p in stored[kind] if p[0] <= epochs_done]

    def add(self, kind, epoch, tokens_seen, loss):
        self.points[kind].append([epoch, tokens_seen, loss])

    def save(self, title):
        write_json(os.path.join(self.folder, LOSSES), self.points)
        self.draw(title)

    def draw(self, title):
        try:
            import matplotlib
        except ImportError:
            if not self.noted:
                print("matplotlib is missing, so no loss.png is drawn "
                      "(bash scripts/setup.sh installs it into .venv)", flush=True)
                self.noted = True
            return
        matplotlib.use("Agg")  # files only; no display needed
        import matplotlib.pyplot as plt
        import matplotlib.ticker

        figure, axes = plt.subplots(figsize=(8, 5))
        for kind, style in (("train", ".-"), ("validation", "o-")):
            points = self.points[kind]
            axes.plot([p[1] for p in points], [p[2] for p in points], style,
                      label=f"{kind} loss")
        axes.set_title(title)
        axes.set_xlabel("tokens seen")
        axes.xaxis.set_major_formatter(matplotlib.ticker.StrMethodFormatter("{x:,.0f}"))
        axes.set_ylabel("loss (nats per token)")
        axes.grid(alpha=0.3)
        axes.legend()
        figure.tight_layout()
        path = os.path.join(self.folder, CURVE)
        figure.savefig(path + ".tmp.png")
        plt.close(figure)
        os.replace(path + ".tmp.png", path)
