"""The files a run keeps in its folder, read and written:

    model.json           the model's sizes, the special token ids and the names of the files below
    inputs.json          the files a run of train_text.py trained on, with a digest of each
    <name>.bpe, .vocab   the tokenizer and its vocabulary
    <name>.weights       the trained parameters
    <name>.ckpt          model, optimizer and trainer state, to resume from
    losses.json          the points of the loss curve
    loss.png             training and validation loss against tokens seen

With model.json a new process, from any working directory, loads the model again (load) without
knowing the script that trained it. Every file is saved by the engine (z.save_file for those the
scripts make), so all of them are replaced whole and carry what the earlier file carried.
"""

import contextlib
import errno
import hashlib
import json
import os
import stat
import sys

import _zoruvero as z

from kit import shapes
from kit.progress import failed_file

INFO = "model.json"
INPUTS = "inputs.json"
LOSSES = "losses.json"
CURVE = "loss.png"

KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device",
         stat.S_IFSOCK: "a socket"}


def not_regular(mode):
    """What a file of this mode is, as the end of a line after its path, or None for a regular
    file."""
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISDIR(mode):
        return os.strerror(errno.EISDIR)
    return f"not a regular file ({KINDS.get(stat.S_IFMT(mode), 'of another kind')})"


def read_file(path):
    """The bytes of a regular file. Opened without blocking (and never as a controlling
    terminal) and examined through the descriptor it opened, so that a FIFO or a device, swapped
    in or not, is refused, never read from."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        sys.exit(f"{path}: {e.strerror}")
    problem = not_regular(os.fstat(fd).st_mode)
    if problem:
        os.close(fd)
        sys.exit(f"{path}: {problem}")
    with open(fd, "rb") as f:
        try:
            return f.read()
        except OSError as e:
            sys.exit(f"{path}: {e.strerror}")


def check_file(path):
    """Refuses a file that is missing or no regular file, in one line."""
    try:
        problem = not_regular(os.stat(path).st_mode)
    except OSError as e:
        problem = e.strerror
    if problem:
        sys.exit(f"{path}: {problem}")


def read_json(path, shape):
    """The value of a JSON file, refused in one line when it is not valid JSON or not of shape."""
    try:
        value = json.loads(read_file(path))
    except (ValueError, RecursionError) as e:
        sys.exit(f"{path}: not valid JSON ({e})")
    problem = shapes.mismatch(value, shape, "the file")
    if problem:
        sys.exit(f"{path}: {problem}")
    return value


def save_json(path, value):
    z.save_file(path, json.dumps(value, indent=2) + "\n")


def digest(data):
    return hashlib.sha256(data).hexdigest()


def check_inputs(folder, digests):
    """Refuses a resume on files other than those the run trained on (their bytes, in order).
    Whether the folder records them: one of an earlier version, or whose save of inputs.json
    failed, does not, and its run is taken as trained on these."""
    path = os.path.join(folder, INPUTS)
    if not os.path.lexists(path):
        return False
    stored = read_json(path, shapes.INPUTS)["files"]
    if [entry["sha256"] for entry in stored] != digests:
        names = ", ".join(entry["path"] for entry in stored)
        sys.exit(f"--resume on other text: the run in {folder} was trained on {names} (give "
                 "those files, or start over with another --out)")
    return True


def save_inputs(folder, paths, digests):
    entries = [{"path": path, "sha256": d} for path, d in zip(paths, digests)]
    save_json(os.path.join(folder, INPUTS), {"files": entries})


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
        try:
            tokenizer.save(name)
        except RuntimeError as e:
            if getattr(e, "filename", None) is not None:
                e.filename = os.path.join(folder, e.filename)  # named from inside the folder
            raise


def load_tokenizer(folder, name):
    """The tokenizer saved under name in folder; a missing or damaged file of the two is refused
    in one line that names it."""
    path, vocabulary = os.path.join(folder, name), os.path.join(folder, name + ".vocab")
    for each in (path, vocabulary):
        check_file(each)
    with inside(folder):
        try:
            return z.BPETokenizer.load(name)
        except (RuntimeError, ValueError) as e:
            sys.exit(failed_file(e, vocabulary if str(e).startswith("Vocabulary::") else path))


def save_info(folder, model, tokenizer, files):
    """model.json: what builds the model again, and which file holds what. files maps
    "tokenizer", "weights" and "checkpoint" to names inside folder."""
    sizes = {name: getattr(model, name)() for name in shapes.SIZES}
    sizes["use_bias"] = model.has_bias()
    tokens = tokenizer.vocabulary()
    special_ids = {name: tokens.index(text) for name, text in shapes.SPECIAL.items()}
    save_json(os.path.join(folder, INFO), {"model": sizes, "special_ids": special_ids, **files})


def read_info(folder):
    path = os.path.join(folder, INFO)
    if not os.path.lexists(path):
        sys.exit(f"{path} is missing: {folder} holds no run of examples/train_text.py or "
                 "examples/train_fortunes.py")
    return read_json(path, shapes.INFO)


def new_model(info, folder):
    try:
        return z.LanguageModel(**info["model"])
    except MemoryError:
        sys.exit(f"{os.path.join(folder, INFO)}: no model of these sizes (not enough memory "
                 "for its parameters)")
    except (ValueError, TypeError, OverflowError) as e:
        sys.exit(f"{os.path.join(folder, INFO)}: no model of these sizes "
                 f"({str(e).splitlines()[0]})")


def new_trainer(model, batch_size, learning_rate, max_grad_norm):
    """Adam with gradient clipping, for one epoch: the examples raise config().epochs one epoch at
    a time. Adam's learning rate is kept in the checkpoint: a resumed run starts from it."""
    config = z.TrainerConfig()
    config.batch_size = batch_size
    config.max_grad_norm = max_grad_norm
    config.epochs = 1
    return z.Trainer(model, z.Adam(learning_rate), config)


def load_checkpoint(trainer, path):
    check_file(path)
    try:
        trainer.load_checkpoint(path)
    except (RuntimeError, ValueError) as e:
        sys.exit(failed_file(e, path))


def load(folder):
    """(info, tokenizer, model) from what a run saved in folder, the model with its weights."""
    if os.path.exists(folder) and not os.path.isdir(folder):
        sys.exit(f"{folder} is not a folder")
    info = read_info(folder)
    weights = os.path.join(folder, info["weights"])
    if not os.path.lexists(weights):
        sys.exit(f"{weights} is missing: the run in {folder} has not saved its weights yet")
    check_file(weights)
    tokenizer = load_tokenizer(folder, info["tokenizer"])
    model = new_model(info, folder)
    try:
        model.load_weights(weights)
    except (RuntimeError, ValueError) as e:
        sys.exit(failed_file(e, weights))
    return info, tokenizer, model
