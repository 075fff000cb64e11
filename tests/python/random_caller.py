"""A seeded random caller over the whole module: every module function and every method and
property of every class (found by introspection, so later additions are covered), called with a
mix of fitting and hostile arguments, results fed back as later arguments.

Calls run in subprocess batches, so a crash or a hang ends one batch and is reported with the
seed, the batch and the call that caused it (a batch replays exactly from its seed). Any Python
exception is a fine outcome, except SystemError and pybind11's internal "Unable to cast" error,
which are reported too.

    python tests/python/random_caller.py --calls 200000 --seed 7

needs the module on PYTHONPATH. Calls that write files write them in a temporary directory.
"""

import argparse
import math
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Exit code of a worker that met a forbidden exception.
FORBIDDEN = 3


def hostile_values(folder):
    """Values no parameter expects, or expects only at its edges."""
    import _zoruvero as z

    big = [2**31, 2**32, 2**40, 2**62, 2**63 - 1, 2**63, 2**64 - 1, 2**64, 10**400]
    return (
        [0, 1, 2, 3, 5, -1, -(2**63), -(2**64), True, False]
        + big
        + [0.0, -0.0, 0.5, 1e39, -1e-45, math.nan, math.inf, -math.inf]
        + ["", "a", "ab ab abc", "\x00", "caf\u00e9 \u20ac", "\ud800", "x" * 300]
        + [b"", b"\xff\xfe", bytearray(b"ab"), 1j, None, object(), {}, set(), range(3)]
        + [[], [0], [2, 3], [-1], [2**64], [1.5], ["a"], [None], [[1]], (2, 0), [2**40, 0]]
        + [[2**62, 0, 7], [0] * 40, [z.ones([2])], [z.Tensor()], [z.zeros([2]), z.zeros([3])]]
        + [z.Shape(), z.Shape([0]), z.Shape([2, 3]), z.Stride([1]), z.Device(), z.DType(99)]
        + list(z.DType.__members__.values())
        + [os.path.join(folder, name) for name in ("fifo", "full", "dir", "missing/x", "t")]
        + unmade_objects()
    )


def unmade_objects():
    """One object of every class whose engine object was never made (`Cls.__new__(Cls)`)."""
    import module_surface

    return [module_surface.unmade(cls) for cls in module_surface.classes()]


def tensors():
    import _zoruvero as z

    grad = z.ones([2, 3])
    grad.requires_grad_()
    return [
        z.Tensor(),
        z.zeros([]),
        z.ones([1]),
        z.ones([2, 3]),
        z.zeros([3, 2]),
        z.zeros([0]),
        z.zeros([2**40, 0]),
        z.zeros([1, 1, 1]),
        z.tensor([1, 2, 3]),
        z.tensor_int32([0, 5]),
        z.zeros([2], dtype=z.Int8),
        z.zeros([2], dtype=z.Complex128),
        grad,
        grad * 2.0,
    ]


def describe(value):
    try:
        text = repr(value)
    except Exception as error:  # noqa: BLE001 - an unmade object refuses its repr too
        text = f"<{type(value).__name__} whose repr raised {type(error).__name__}>"
    return text if len(text) <= 80 else text[:77] + "..."


class Worker:
    def __init__(self, seed, batch, folder):
        import _zoruvero as z
        import module_surface

        self.z = z
        self.surface = module_surface
        self.rng = random.Random(f"{seed}:{batch}")
        os.mkfifo(os.path.join(folder, "fifo"))
        os.symlink("/dev/full", os.path.join(folder, "full"))
        os.mkdir(os.path.join(folder, "dir"))
        self.hostile = hostile_values(folder)
        self.results = tensors()
        self.functions = sorted(module_surface.functions().items())
        self.classes = module_surface.classes()

    def value(self, annotation):
        """A value for one parameter: mostly one that fits, sometimes anything at all."""
        r = self.rng.random()
        if r < 0.3:
            return self.rng.choice(self.hostile)
        if r < 0.45:
            return self.rng.choice(self.results)
        sequence = re.fullmatch(r"(?:collections\.abc\.Sequence|list)\[(.*)\]", annotation)
        if sequence:
            return [self.value(sequence.group(1)) for _ in range(self.rng.randint(0, 3))]
        if annotation.startswith("_zoruvero.") and r < 0.8:
            cls = getattr(self.z, annotation.split(".", 1)[1], None)
            same = [v for v in self.results if type(v) is cls]
            if same:
                return self.rng.choice(same)
        try:
            return self.rng.choice(self.surface.candidates(annotation))()
        except self.surface.NoSample:
            return self.rng.choice(self.hostile)

    def arguments(self, fn):
        overloads = self.surface.signatures(fn) or [[]]
        params = list(self.rng.choice(overloads))
        args = [self.value(a) for a in params]
        r = self.rng.random()
        if r < 0.05 and args:
            args.pop()
        elif r < 0.1:
            args.append(self.rng.choice(self.hostile))
        return args

    def instance(self, cls):
        same = [v for v in self.results if type(v) is cls]
        if same and self.rng.random() < 0.5:
            return self.rng.choice(same)
        try:
            return self.surface.instance(cls)
        except self.surface.NoSample:
            return self.rng.choice(self.hostile)

    def next_call(self):
        """(label, callable, args) of a module function or a member of some instance."""
        if self.rng.random() < 0.5:
            name, fn = self.rng.choice(self.functions)
            return name, fn, self.arguments(fn)
        cls = self.rng.choice(self.classes)
        members = self.surface.members(cls)
        label, member = self.rng.choice(members)
        args = self.arguments(member)
        if args:
            r = self.rng.random()
            if r < 0.05:
                args[0] = None
            elif r < 0.1:
                args[0] = self.surface.unmade(cls)
            else:
                args[0] = self.instance(cls)
        return label, member, args

    def run(self, calls, log):
        for k in range(calls):
            label, fn, args = self.next_call()
            log.write(f"call {k}: {label}({', '.join(describe(a) for a in args)})\n")
            log.flush()
            try:
                result = fn(*args)
            except SystemError as error:
                return self.forbidden(log, error)
            except Exception as error:  # noqa: BLE001 - any other Python exception is fine
                if "Unable to cast" in str(error):
                    return self.forbidden(log, error)
                continue
            try:
                str(result)
            except Exception:  # noqa: BLE001
                pass
            if isinstance(result, (self.z.Tensor, self.z.BPETokenizer, self.z.Shape)):
                if len(self.results) >= 64:
                    self.results.pop(self.rng.randrange(len(self.results)))
                self.results.append(result)
        return 0

    @staticmethod
    def forbidden(log, error):
        log.write(f"forbidden {type(error).__name__}: {error}\n")
        log.flush()
        return FORBIDDEN


def worker_main(seed, batch, calls, folder):
    sys.path.insert(0, HERE)
    # Sizes from the hostile values could ask for huge buffers: cap memory so they fail fast.
    cap = 4 << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    os.chdir(folder)
    return Worker(seed, batch, folder).run(calls, sys.stdout)


def run_batches(calls, seed, batch_size, timeout):
    """Runs the calls in subprocess batches; returns the reports of the failed batches."""
    failures = []
    batches = max(1, math.ceil(calls / batch_size))
    for batch in range(batches):
        count = min(batch_size, calls - batch * batch_size)
        folder = tempfile.mkdtemp(prefix="random-caller-")
        command = [sys.executable, os.path.abspath(__file__), "--worker", "--seed", str(seed)]
        command += ["--batch-index", str(batch), "--calls", str(count), "--folder", folder]
        outcome = None
        try:
            with tempfile.TemporaryFile("w+") as log:
                try:
                    result = subprocess.run(
                        command, stdout=log, stderr=subprocess.STDOUT, timeout=timeout
                    )
                    code = result.returncode
                    if code < 0:
                        outcome = f"crashed with signal {-code}"
                    elif code != 0:
                        outcome = f"exited with code {code}"
                except subprocess.TimeoutExpired:
                    outcome = f"hung (no end within {timeout} s)"
                log.seek(0)
                lines = log.read().splitlines()
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        if outcome is not None:
            calls_made = [line for line in lines if line.startswith("call ")]
            last = calls_made[-1] if calls_made else "before the first call"
            tail = [line for line in lines[-20:] if not line.startswith("call ")]
            failures.append(
                f"seed {seed}, batch {batch}: {outcome} at {last}"
                + "".join(f"\n    {line}" for line in tail)
            )
    return failures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=5000, help="total number of calls")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--batch", type=int, default=1000, help="calls per subprocess")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per batch")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--batch-index", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return worker_main(args.seed, args.batch_index, args.calls, args.folder)
    failures = run_batches(args.calls, args.seed, args.batch, args.timeout)
    for failure in failures:
        print(failure)
    print(f"{args.calls} calls in batches of {args.batch}, seed {args.seed}: "
          f"{len(failures)} failed batches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
