"""What the scripts tell their user: the commands they print, which paste into bash whatever
bytes their names hold, a prompt's continuation, and the one line that ends a training run on
Ctrl-C or on a failed save."""

import contextlib
import os
import shlex
import signal
import sys

import _zoruvero as z


def quoted(word):
    """word as bash reads it back: shlex.quote for printable text, and otherwise $'...', with
    every byte of a character that does not print (a lone surrogate stands for a byte that is no
    UTF-8, a line break would cut the line) written as \\xNN."""
    if word.isprintable():
        return shlex.quote(word)
    parts = []
    for char in word:
        if char in "\\'":
            parts.append("\\" + char)
        elif char.isprintable():
            parts.append(char)
        else:
            parts += [f"\\x{byte:02x}" for byte in os.fsencode(char)]
    return "$'" + "".join(parts) + "'"


def command_line(words):
    return " ".join(quoted(str(word)) for word in words)


def python_command(script, *args):
    """The command line that runs script with args in this interpreter, from the working
    directory."""
    return [os.path.relpath(sys.executable), os.path.relpath(os.path.abspath(script)), *args]


def continuation(model, tokenizer, prompt, settings):
    """The line for prompt and what the model continues it with; a prompt longer than the model
    takes is refused in one line."""
    ids = tokenizer.encode(prompt, True, False)
    if len(ids) > model.max_seq_len():
        sys.exit(f"prompt too long: {prompt[:20]!r}... is {len(ids)} tokens, and the model "
                 f"takes at most {model.max_seq_len()}")
    out = z.generate(model, z.tensor(ids), settings).tolist()
    return f"{prompt!r} -> {tokenizer.decode(out[len(ids):])!r}"


def failed_file(error, path=None):
    """The line for an engine's failed save or load: the file (path, or the one the error names),
    the engine's message and, where the system gave one, its reason."""
    where = path or error.filename
    reason = getattr(error, "strerror", None)
    return f"{where}: {error}" + (f" ({reason})" if reason else "")


class Progress:
    """What a training run has kept, as a context that ends the script in one line on standard
    error: on Ctrl-C with exit status 130, on a failed save with 1. The line gives the epoch that
    stopped, the checkpoint that is kept (or that no epoch is), and the command that goes on. The
    files stay as the last whole epoch left them (see saving). command is the script's command
    line without --epochs and --resume."""

    def __init__(self, out, checkpoint, epochs, resume, command):
        self.out, self.checkpoint, self.epochs, self.command = out, checkpoint, epochs, command
        self.resume = resume  # a checkpoint was there from the start
        self.epoch = None  # the epoch being trained
        self.kept = None  # the epoch that the checkpoint holds, once known

    def __enter__(self):
        signal.signal(signal.SIGINT, signal.default_int_handler)
        return self

    def __exit__(self, kind, value, traceback):
        if kind is KeyboardInterrupt:
            signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C cuts no line short
            print(f"interrupted {self.where()}: {self.what_goes_on()}", file=sys.stderr)
            sys.exit(130)
        # Only the engine's file errors carry a file name; the loads have said theirs already, so
        # this is a save of the run's.
        if kind is RuntimeError and getattr(value, "filename", None) is not None:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            print(f"{failed_file(value)}; {self.what_goes_on()}", file=sys.stderr)
            sys.exit(1)
        return False

    @contextlib.contextmanager
    def saving(self, epoch):
        """The saves of epoch, its checkpoint first, which a Ctrl-C does not cut short: one that
        comes meanwhile ends the script once they are all done, so that the files hold the epoch
        whole. The checkpoint holds the epoch from the moment its save returns."""
        held = []
        signal.signal(signal.SIGINT, lambda signum, frame: held.append(signum))
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, signal.default_int_handler)
        if held:
            raise KeyboardInterrupt

    def save_checkpoint(self, trainer, epoch):
        trainer.save_checkpoint(self.checkpoint)
        self.kept = epoch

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
            go_on = command_line([*self.command, "--epochs", epochs, "--resume"])
            return f"{self.checkpoint} {kept}; go on with: {go_on}"
        again = command_line([*self.command, "--epochs", self.epochs])
        return f"no epoch is saved yet; start over with: {again}"
