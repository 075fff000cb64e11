"""Kills a process that saves weights or a checkpoint rewritten in place (a file with a second hard
link, and, run as root, a bind-mounted file) at random moments, and counts the kills that leave a
file that is neither save's bytes whole: those that the loader refuses and those that it takes,
holding parts of two saves; and of them the ones with a copy of the earlier bytes kept beside it
(`.<name>.<random>.kept`) that is one save's whole.

    PYTHONPATH=build/python python3 bench/rewrite_kills.py [--kills 150] [--folder DIR]
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import _zoruvero as z

SIZES = (4000, 16, 256, 4, 512, 2, False)  # about 12 MB of weights, 37 MB of checkpoint


def trainer(steps):
    t = z.Trainer(z.LanguageModel(*SIZES), z.Adam())
    if steps:
        data = z.CausalLMDataset()
        data.add_sequence([1, 2, 3, 4, 5, 6])
        t.fit(data)
    return t


def loads(kind, checker, path):
    try:
        if kind == "weights":
            checker.model().load_weights(path)
        else:
            checker.load_checkpoint(path)
    except Exception:  # the loader's refusal of a torn file
        return False
    return True


def kept_copies(folder, name):
    return [os.path.join(folder, n) for n in os.listdir(folder)
            if n.startswith(f".{name}.") and n.endswith(".kept")]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(kind, placement, kills, folder, rng):
    # Two saves of different bytes: a rewrite over the same bytes would never tear.
    trainers = [trainer(0), trainer(1)]
    checker = trainer(0)
    if kind == "weights":
        saves = [t.model().save_weights for t in trainers]
    else:
        saves = [t.save_checkpoint for t in trainers]
    whole = set()
    for i, save in enumerate(saves):
        save(os.path.join(folder, f"whole-{i}"))
        whole.add(read(os.path.join(folder, f"whole-{i}")))
    target = os.path.join(folder, kind)
    mounted = False
    if placement == "second hard link":
        saves[0](target)
        os.link(target, target + ".link")
    else:
        os.makedirs(os.path.join(folder, "volume"), exist_ok=True)
        source = os.path.join(folder, "volume", kind)
        saves[0](source)
        open(target, "wb").close()
        subprocess.run(["mount", "--bind", source, target], check=True)
        mounted = True
    try:
        started = time.perf_counter()
        for i in range(20):
            saves[i % 2](target)
        cycle = (time.perf_counter() - started) / 10  # the two saves the saver repeats
        refused = 0
        taken = 0
        restorable = 0
        for _ in range(kills):
            for path in kept_copies(folder, kind):  # of earlier kills: only this one's count
                os.unlink(path)
            saver = os.fork()
            if saver == 0:
                try:
                    while True:
                        saves[0](target)
                        saves[1](target)
                finally:
                    os._exit(1)
            time.sleep(rng.uniform(0, 3 * cycle))
            os.kill(saver, signal.SIGKILL)
            os.waitpid(saver, 0)
            if read(target) in whole:
                continue
            if loads(kind, checker, target):
                taken += 1
            else:
                refused += 1
            restorable += any(read(p) in whole for p in kept_copies(folder, kind))
            saves[0](target)
    finally:
        if mounted:
            subprocess.run(["umount", target], check=True)
    torn = refused + taken
    print(f"{kind}, {placement}: {kills} kills, each at a random moment of a saver's first three "
          f"cycles of two saves ({cycle * 1e3:.1f} ms a cycle): {torn} left a file that is "
          f"neither save's whole ({100 * torn / kills:.1f}%), {refused} of them refused by the "
          f"loader and {taken} loaded, {restorable} with a kept copy beside it that is one "
          f"save's whole", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kills", type=int, default=150, help="per case")
    parser.add_argument("--folder", help="where to save (a fresh temporary folder by default)")
    args = parser.parse_args()
    rng = random.Random(7)
    for kind in ("weights", "checkpoint"):
        for placement in ("second hard link", "bind-mounted file"):
            if placement == "bind-mounted file" and os.geteuid() != 0:
                print(f"{kind}, {placement}: skipped, needs root to mount")
                continue
            folder = tempfile.mkdtemp(prefix="dakro-rewrite-kills-", dir=args.folder)
            try:
                run(kind, placement, args.kills, folder, rng)
            finally:
                shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
