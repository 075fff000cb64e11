"""Kills a process that saves two tokenizers in turn at random moments, and counts the kills that
leave the folder with a vocabulary of one save beside the tokenizer file of another (the window
between the two renames of a tokenizer save), and of those the ones where the earlier vocabulary
is kept beside them, so that renaming it back restores the earlier pair.

    PYTHONPATH=build/python python3 bench/tokenizer_kills.py [--kills 6000] [--folder DIR]
"""

import argparse
import os
import random
import signal
import sys
import tempfile
import time

import _zoruvero as z


def tokenizer(text):
    config = z.BPETokenizerConfig()
    config.vocab_size = 40
    config.min_frequency = 1
    t = z.BPETokenizer(config)
    t.train(text)
    return t


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kills", type=int, default=6000)
    parser.add_argument("--folder", help="where to save (a fresh temporary folder by default)")
    args = parser.parse_args()
    folder = args.folder or tempfile.mkdtemp(prefix="dakro-kills-")
    os.chdir(folder)
    tokenizers = [tokenizer("the first text, with words of its own"),
                  tokenizer("a second text entirely, quite unlike it")]

    def on_disk():
        with open("model.bpe", "rb") as t, open("model.bpe.vocab", "rb") as v:
            return t.read(), v.read()

    pairs = set()
    for t in tokenizers:
        t.save("model.bpe")
        pairs.add(on_disk())
    started = time.perf_counter()
    for i in range(40):
        tokenizers[i % 2].save("model.bpe")
    cycle = (time.perf_counter() - started) / 20  # the two saves the saver repeats

    def kept_files():
        return [name for name in os.listdir(".")
                if name.startswith(".model.bpe.vocab.") and name.endswith(".kept")]

    def kept_restores(tokenizer_file):
        for name in kept_files():
            with open(name, "rb") as kept:
                if (tokenizer_file, kept.read()) in pairs:
                    return True
        return False

    rng = random.Random(7)
    mismatched = 0
    restorable = 0
    for _ in range(args.kills):
        for name in kept_files():  # of earlier kills, so that only this one's count
            os.unlink(name)
        saver = os.fork()
        if saver == 0:
            while True:
                tokenizers[0].save("model.bpe")
                tokenizers[1].save("model.bpe")
        time.sleep(rng.uniform(0, 3 * cycle))
        os.kill(saver, signal.SIGKILL)
        os.waitpid(saver, 0)
        if on_disk() not in pairs:
            mismatched += 1
            restorable += kept_restores(on_disk()[0])
            tokenizers[0].save("model.bpe")
    print(f"{args.kills} kills, each at a random moment of a saver's first three cycles of two "
          f"saves ({cycle * 1e3:.2f} ms a cycle): {mismatched} pairs left mismatched "
          f"({100 * mismatched / args.kills:.2f}%), {restorable} of them with the earlier "
          f"vocabulary kept beside them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
