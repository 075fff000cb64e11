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
import errno
import hashlib
import json
import math
import os
import pwd
import secrets
import shlex
import signal
import stat
import struct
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
    """An argparse type: a temperature, a finite number of 0 or more that stays finite as the
    engine's float."""
    value = float(text)
    if not (math.isfinite(value) and value >= 0.0):
        raise argparse.ArgumentTypeError(f"must be a finite number of 0 or more, not {text}")
    if math.isinf(as_float(value)):
        raise argparse.ArgumentTypeError(
            f"must be at most {LARGEST_FLOAT:.8g}, the largest float, not {text}")
    return value


temperature.__name__ = "float"
LARGEST_FLOAT = float.fromhex("0x1.fffffep127")


def as_float(value):
    """value rounded to a float, as the engine receives it."""
    return struct.unpack("f", struct.pack("f", value))[0]


def out_folder(text):
    """An argparse type for --out: the path resolved once as the engine's saves resolve it (see
    resolve), so that the folder checked is the folder written (newdir/../run is run). A relative
    path stays relative to the working directory. A path that is not UTF-8 is refused: the
    engine's saves take none, and no command that goes on could be printed for it."""
    if not text:
        raise argparse.ArgumentTypeError("must name a folder, not an empty path")
    try:
        real = resolve(text)
    except OSError as e:
        where = e.filename or text  # no name where the working directory is gone
        if e.filename and not os.path.isabs(text):
            where = os.path.relpath(e.filename)
        raise argparse.ArgumentTypeError(f"{where}: {e.strerror}") from None
    return utf8_text(real if os.path.isabs(text) else os.path.relpath(real))


OTHERS_LINK = "another user's link in a sticky, world-writable folder, which is not followed"
OTHERS_FILE = "another user's file in a sticky, world-writable folder, which is not written over"
MOST_LINKS = 40  # as many as the kernel follows in one path


def resolve(path):
    """path with its links followed as the engine's saves follow them: entry by entry from / or
    the working directory, and in a sticky, world-writable folder (such as /tmp) only a link of
    this user or of the folder's owner, in every folder on the way and at every link of a chain;
    another link raises PermissionError. From the first entry that is missing (or lies below a
    file) on, the rest is taken as written, ".." dropping the entry before it, as
    os.path.realpath takes it. The result is absolute."""
    pending = path.split("/")[::-1]  # the entries still to walk, the next one last
    current = "/" if path.startswith("/") else os.getcwd()
    found, links = True, 0
    while pending:
        entry = pending.pop()
        if entry in ("", "."):
            continue
        if entry == "..":
            current = os.path.dirname(current)
            continue
        here = os.path.join(current, entry)
        if found:
            try:
                status = os.lstat(here)
            except OSError:
                found = False
            else:
                if stat.S_ISLNK(status.st_mode):
                    if not sticky_folder_allows(os.stat(current), status):
                        raise PermissionError(errno.EACCES, OTHERS_LINK, here)
                    links += 1
                    if links > MOST_LINKS:
                        raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
                    target = os.readlink(here)
                    if target.startswith("/"):
                        current = "/"
                    pending += target.split("/")[::-1]
                    continue
        current = here
    return current


def sticky_folder_allows(folder, entry):
    """The sticky-folder rule, from the stats of a folder and of an entry in it: in a sticky,
    world-writable folder only the entries of this user or of the folder's owner are followed."""
    shared = stat.S_ISVTX | stat.S_IWOTH
    return (folder.st_mode & shared) != shared or entry.st_uid in (os.geteuid(), folder.st_uid)


def utf8_text(text):
    """An argparse type: text that is UTF-8 (an argument that is not arrives with its bytes as
    lone surrogates)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        data = os.fsencode(text)
        start = len(os.fsencode(text[:e.start]))
        raise argparse.ArgumentTypeError(
            f"not UTF-8 text (byte {data[start]:#04x} at offset {start})") from None
    return text


utf8_text.__name__ = "text"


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


def read_json(path, shape):
    """The value of a JSON file, refused in one line when it is not valid JSON or not of shape
    (see mismatch)."""
    try:
        value = json.loads(read_file(path))
    except (ValueError, RecursionError) as e:
        sys.exit(f"{path}: not valid JSON ({e})")
    problem = mismatch(value, shape, "the file")
    if problem:
        sys.exit(f"{path}: {problem}")
    return value


def mismatch(value, shape, where):
    """Where value is not of shape, in words, or None. A shape is a dict (an object with at least
    those keys, each of its shape), a list of one shape (a list of such items), a tuple (a list of
    exactly those shapes) or a Kind."""
    if isinstance(shape, dict):
        if not isinstance(value, dict):
            return f"{where} is {describe(value)}, not an object"
        for key, inner in shape.items():
            inside_key = json.dumps(key) if where == "the file" else f"{where}.{json.dumps(key)}"
            if key not in value:
                return f"{inside_key} is missing"
            problem = mismatch(value[key], inner, inside_key)
            if problem:
                return problem
        return None
    if isinstance(shape, (list, tuple)):
        if not isinstance(value, list):
            return f"{where} is {describe(value)}, not a list"
        if isinstance(shape, tuple) and len(value) != len(shape):
            return f"{where} is a list of {len(value)}, not of {len(shape)}"
        for i, item in enumerate(value):
            problem = mismatch(item, shape[i] if isinstance(shape, tuple) else shape[0],
                               f"{where}[{i}]")
            if problem:
                return problem
        return None
    return None if shape.test(value) else f"{where} is {describe(value)}, not {shape.name}"


class Kind:
    def __init__(self, name, test):
        self.name, self.test = name, test


def describe(value):
    if isinstance(value, bool):
        return "a boolean"
    if value is None:
        return "null"
    return {dict: "an object", list: "a list", str: "a string"}.get(type(value), "a number")


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_name(value):
    """A file name inside the run folder: a run names its files so."""
    return (isinstance(value, str) and value not in ("", ".", "..")
            and "/" not in value and "\0" not in value)


SIZE = Kind("an integer of 1 or more", lambda v: is_int(v) and v >= 1)
COUNT = Kind("an integer of 0 or more", lambda v: is_int(v) and v >= 0)
NAME = Kind("a file name", is_name)
TEXT = Kind("a string", lambda v: isinstance(v, str))
NUMBER = Kind("a number", lambda v: isinstance(v, (int, float)) and not isinstance(v, bool))
BOOLEAN = Kind("a boolean", lambda v: isinstance(v, bool))
INFO_SHAPE = {"model": {**{name: SIZE for name in SIZES}, "use_bias": BOOLEAN},
              "special_ids": {name: COUNT for name in SPECIAL},
              "tokenizer": NAME, "weights": NAME, "checkpoint": NAME}
INPUTS_SHAPE = {"files": [{"path": TEXT, "sha256": TEXT}]}
POINTS = [(COUNT, COUNT, NUMBER)]  # epoch, tokens seen, loss
LOSSES_SHAPE = {"train": POINTS, "validation": POINTS}


def check_folder(out, resume, files):
    """Refuses, before anything is written, an --out that cannot take the run: a path that is no
    folder or lies below a file, a run file that is no regular file or is another user's link
    that the engine's saves would not follow (see resolve), a resume without a checkpoint, a new
    run into a folder that holds one (a model.json or a checkpoint), a folder (or, for a new one,
    the parent it goes into) that this user cannot write, a folder of another user, and a new
    folder that cannot be made (under /proc, say: one is made and removed again to find out). out
    is normalised (out_folder); files maps "tokenizer", "weights" and "checkpoint" to names inside
    out."""
    missing, present = missing_folders(out)
    if not os.path.isdir(present):
        sys.exit(f"--out {out}: {present} is not a folder")
    names = []
    if present == out:
        try:
            names = os.listdir(out)
        except OSError as e:
            sys.exit(f"--out {out}: {e.strerror}")
    if not os.access(present, os.W_OK | os.X_OK):
        sys.exit(f"--out {out}: {present} is not writable")
    if present == out:
        check_owner(out)
    written = [INFO, INPUTS, LOSSES, CURVE, *files.values(), files["tokenizer"] + ".vocab"]
    present_files = {}
    for name in written:
        if name in names:
            path = os.path.join(out, name)
            try:
                real = resolve(path)
                present_files[path] = os.stat(real)
            except FileNotFoundError:
                continue  # a dangling link: a save makes the file it names
            except OSError as e:
                sys.exit(f"{path}: {e.strerror}")
            problem = not_regular(present_files[path].st_mode)
            if not problem and not sticky_folder_allows(os.stat(os.path.dirname(real)),
                                                        present_files[path]):
                problem = OTHERS_FILE
            if problem:
                sys.exit(f"{path}: {problem}")
    checkpoint = os.path.join(out, files["checkpoint"])
    if resume and checkpoint not in present_files:
        hint = "start over with another --out" if holds_run(names) else "run without --resume"
        sys.exit(f"nothing to resume: {checkpoint} does not exist ({hint})")
    if not resume and holds_run(names):
        sys.exit(f"{out} holds a run already: add --resume to go on with it, or start over with "
                 f"another --out or after removing {out}")
    for path, status in present_files.items():
        # A save replaces a file of this user through a new file, but writes another user's file
        # in place, which takes write permission on the file itself.
        if status.st_uid != os.geteuid() and not os.access(path, os.W_OK):
            sys.exit(f"--out {out}: {path} is not writable")
    if missing:
        try:
            os.mkdir(missing[-1])
            os.rmdir(missing[-1])
        except OSError as e:
            sys.exit(f"--out {out}: cannot make {missing[-1]} ({e.strerror})")


def missing_folders(out):
    """The folders on the way to out that do not exist yet, out first, and the folder that the
    last of them goes into."""
    missing, present = [], out
    while not os.path.lexists(present):
        missing.append(present)
        present = os.path.dirname(present) or "."
    return missing, present


def check_owner(out):
    """Refuses a run folder that belongs to another user: what they plant in it would be
    written through."""
    owner = os.stat(out).st_uid
    if owner != os.geteuid():
        try:
            name = pwd.getpwuid(owner).pw_name
        except KeyError:
            name = f"uid {owner}"
        sys.exit(f"--out {out}: {out} belongs to another user ({name})")


def make_folder(out):
    """Makes out, one missing folder at a time, once every check has passed, and checks that it
    is still the folder checked: this user's, and no link that another user planted meanwhile
    leads elsewhere. A folder that cannot be made is refused in one line."""
    missing, _ = missing_folders(out)
    try:
        for folder in reversed(missing):
            os.mkdir(folder)  # never through a link that took the name meanwhile
    except OSError as e:
        sys.exit(f"--out {out}: cannot make {e.filename} ({e.strerror})")
    try:
        real = resolve(out)
    except OSError as e:
        sys.exit(f"--out {out}: {e.strerror}")
    if real != os.path.abspath(out) or not os.path.isdir(out):
        sys.exit(f"--out {out}: {out} leads elsewhere since it was checked")
    check_owner(out)


def holds_run(names):
    return INFO in names or any(name.endswith(".ckpt") for name in names)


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
    if not os.path.lexists(path):
        return False
    stored = read_json(path, INPUTS_SHAPE)["files"]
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
    """The tokenizer saved under name in folder; a missing or damaged file of the two is refused
    in one line that names it."""
    path, vocabulary = os.path.join(folder, name), os.path.join(folder, name + ".vocab")
    for each in (path, vocabulary):
        check_file(each)
    with inside(folder):
        try:
            return z.BPETokenizer.load(name)
        except (RuntimeError, ValueError) as e:
            sys.exit(f"{vocabulary if str(e).startswith('Vocabulary::') else path}: {e}")


def check_file(path):
    """Refuses a file that is missing or no regular file, in one line."""
    try:
        problem = not_regular(os.stat(path).st_mode)
    except OSError as e:
        problem = e.strerror
    if problem:
        sys.exit(f"{path}: {problem}")


@contextlib.contextmanager
def replacing(path, binary=False):
    """A file to write that takes the place of the file at path, whole, when the block ends, as
    the engine's saves do: a link at path is followed under their rule (see resolve), and the
    file it names is replaced. The new file is made beside that file with O_EXCL and O_NOFOLLOW,
    under a random name, so that no one can take its name in advance and no link or FIFO at that
    name is ever followed; it gets the earlier file's permission bits and is synced, then renamed
    over the file, and the folder is synced, so that the rename outlasts a crash of the machine.
    An interrupted or failed write removes the new file and leaves the earlier one as it was."""
    target = resolve(path)
    folder, name = os.path.split(target)
    try:
        bits = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        bits = None  # a new file, made with the bits the umask leaves
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    temporary = fd = None
    try:
        # Named before it is made: a Ctrl-C that Python raises as the open returns still finds
        # the file to remove.
        while fd is None:
            temporary = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
            try:
                fd = os.open(temporary, flags, 0o666)
            except FileExistsError:
                temporary = None  # another file's name
        if bits is not None:
            os.fchmod(fd, bits)
        with open(fd, "wb" if binary else "w", encoding=None if binary else "utf-8") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, target)
    except BaseException:
        if temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        raise
    sync_folder(folder)


def sync_folder(folder):
    """Makes a finished rename in folder outlast a crash of the machine; a folder that takes no
    sync loses nothing by it."""
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def write_json(path, value):
    with replacing(path) as f:
        json.dump(value, f, indent=2)
        f.write("\n")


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
    if not os.path.lexists(path):
        sys.exit(f"{path} is missing: {folder} holds no run of examples/train_text.py or "
                 "examples/train_fortunes.py")
    return read_json(path, INFO_SHAPE)


def new_model(info, folder):
    try:
        return z.LanguageModel(**info["model"])
    except (ValueError, TypeError, OverflowError, MemoryError) as e:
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
        sys.exit(f"{path}: {e}")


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
        sys.exit(f"{weights}: {e}")
    return info, tokenizer, model


def python_command(script, *args):
    """The command line that runs script with args in this interpreter, from the working
    directory."""
    return [os.path.relpath(sys.executable), os.path.relpath(os.path.abspath(script)), *args]


class Progress:
    """What a training run has kept, as a context that ends the script on Ctrl-C with one line on
    standard error and exit status 130: the epoch that stopped, the checkpoint that is kept (or
    that nothing is saved yet) and the command that goes on. The files stay as the last finished
    epoch left them (see saving). command is the script's command line without --epochs and
    --resume."""

    def __init__(self, out, checkpoint, epochs, resume, command):
        self.out, self.checkpoint, self.epochs, self.command = out, checkpoint, epochs, command
        self.resume = resume  # a checkpoint was there from the start
        self.epoch = None  # the epoch being trained
        self.kept = None  # the epoch that the checkpoint holds, once known

    def __enter__(self):
        signal.signal(signal.SIGINT, signal.default_int_handler)
        return self

    def __exit__(self, kind, value, traceback):
        if kind is not KeyboardInterrupt:
            return False
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C cuts no line short
        print(f"interrupted {self.where()}: {self.what_goes_on()}", file=sys.stderr)
        sys.exit(130)

    @contextlib.contextmanager
    def saving(self, epoch):
        """The saves of epoch, its checkpoint among them, which a Ctrl-C does not cut short: one
        that comes meanwhile ends the script once they are all done, so that the files hold the
        epoch whole."""
        held = []
        signal.signal(signal.SIGINT, lambda signum, frame: held.append(signum))
        try:
            yield
            self.kept = epoch
        finally:
            signal.signal(signal.SIGINT, signal.default_int_handler)
        if held:
            raise KeyboardInterrupt

    def done(self):
        """The run's last step: a Ctrl-C from here on finds nothing to stop, and would otherwise
        end the process as a signal while Python shuts down."""
        signal.signal(signal.SIGINT, signal.SIG_IGN)

    def where(self):
        if self.epoch is not None and self.epoch == self.kept:
            return f"after epoch {self.epoch}/{self.epochs}"
        if self.epoch is not None:
            return f"in epoch {self.epoch}/{self.epochs}"
        if self.kept is not None and self.kept >= self.epochs:
            return "after the last epoch"
        return "before training"

    def what_goes_on(self):
        if self.kept is not None or self.resume:
            kept = "is kept" if self.kept is None else f"keeps epoch {self.kept}"
            epochs = self.epochs if self.kept is None else max(self.epochs, self.kept + 1)
            go_on = shlex.join([*self.command, "--epochs", str(epochs), "--resume"])
            return f"{self.checkpoint} {kept}; go on with: {go_on}"
        again = shlex.join([*self.command, "--epochs", str(self.epochs)])
        return f"nothing is saved yet; start over with: {again}"


class LossCurve:
    """Training and validation loss against tokens seen, kept in losses.json and drawn into
    loss.png. A run that resumes after epoch k keeps the points of epochs 1 to k: later ones
    were written before a checkpoint that was never saved."""

    def __init__(self, folder, epochs_done):
        self.folder = folder
        self.points = {"train": [], "validation": []}  # [epoch, tokens seen, loss]
        self.noted = False
        path = os.path.join(folder, LOSSES)
        if epochs_done > 0 and os.path.lexists(path):
            stored = read_json(path, LOSSES_SHAPE)
            for kind in self.points:
                self.points[kind] = [p for p in stored[kind] if p[0] <= epochs_done]

    def add(self, kind, epoch, tokens_seen, loss):
        self.points[kind].append([epoch, tokens_seen, loss])

    def save(self):
        write_json(os.path.join(self.folder, LOSSES), self.points)

    def draw(self, title):
        """loss.png, after the epoch's checkpoint: a drawing that fails says so in one line (the
        first time) and the run goes on."""
        try:
            import matplotlib
        except ImportError:
            self.note("matplotlib is missing, so no loss.png is drawn "
                      "(bash scripts/setup.sh installs it into .venv)")
            return
        try:
            self.draw_with(matplotlib, title)
        except Exception as e:
            message = str(e).splitlines()[0] if str(e) else ""
            self.note(f"{os.path.join(self.folder, CURVE)} is not drawn ({type(e).__name__}: "
                      f"{message}); training goes on")

    def note(self, line):
        if not self.noted:
            print(line, file=sys.stderr, flush=True)
            self.noted = True

    def draw_with(self, matplotlib, title):
        matplotlib.use("Agg")  # files only; no display needed
        import matplotlib.pyplot as plt
        import matplotlib.ticker

        # A file name that is not UTF-8 comes as lone surrogates, which no font draws: shown as
        # its bytes' escapes instead.
        title = title.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        figure, axes = plt.subplots(figsize=(8, 5))
        try:
            for kind, style in (("train", ".-"), ("validation", "o-")):
                points = self.points[kind]
                axes.plot([p[1] for p in points], [p[2] for p in points], style,
                          label=f"{kind} loss")
            axes.set_title(title, parse_math=False)  # a "$" in a file name is no formula
            axes.set_xlabel("tokens seen")
            axes.xaxis.set_major_formatter(matplotlib.ticker.StrMethodFormatter("{x:,.0f}"))
            axes.set_ylabel("loss (nats per token)")
            axes.grid(alpha=0.3)
            axes.legend()
            figure.tight_layout()
            with replacing(os.path.join(self.folder, CURVE), binary=True) as f:
                figure.savefig(f, format="png")
        finally:
            plt.close(figure)
