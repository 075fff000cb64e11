"""Kills a process that saves two tokenizers in turn at random moments, and counts the kills that
leave the folder without the pair of one save: a vocabulary of one save beside the tokenizer file
of another (the window between the two changes of a tokenizer save), or a vocabulary rewritten in
place that holds parts of two saves; and of those the ones where the earlier vocabulary waits
beside them (`.<name>.vocab.<random>.tmp` or `.kept`), so that putting it back restores the
earlier pair. The vocabulary is a plain file, and then one with a second hard link, which is
rewritten in place.

    PYTHONPATH=build/python python3 bench/tokenizer_kills.py [--kills 6000] [--folder DIR]
"""

import argparse
import os
import random
import shutil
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


def read(name):
    with open(name, "rb") as f:
        return f.read()


def on_disk():
    return read("model.bpe"), read("model.bpe.vocab")


def waiting_vocabularies():
    return [name for name in os.listdir(".") if name.startswith(".model.bpe.vocab.")]


def run(tokenizers, placement, kills, rng):
    pairs = set()
    for t in tokenizers:
        t.save("model.bpe")
        pairs.add(on_disk())
    if placement == "hard-linked vocabulary":
        os.link("model.bpe.vocab", "vocabulary.link")
    started = time.perf_counter()
    for i in range(40):
        tokenizers[i % 2].save("model.bpe")
    cycle = (time.perf_counter() - started) / 20  # the two saves the saver repeats

    vocabularies = {vocabulary for _, vocabulary in pairs}
    mixed = 0
    torn = 0
    restorable = 0
    for _ in range(kills):
        for name in waiting_vocabularies():  # of earlier kills, so that only this one's count
            os.unlink(name)
        saver = os.fork()
        if saver == 0:
            while True:
                tokenizers[0].save("model.bpe")
                tokenizers[1].save("model.bpe")
        time.sleep(rng.uniform(0, 3 * cycle))
        os.kill(saver, signal.SIGKILL)
        os.waitpid(saver, 0)
        tokenizer_file, vocabulary = on_disk()
        if (tokenizer_file, vocabulary) in pairs:
            continue
        if vocabulary in vocabularies:
            mixed += 1
        else:
            torn += 1
        restorable += any((tokenizer_file, read(name)) in pairs for name in waiting_vocabularies())
        tokenizers[0].save("model.bpe")
    left = mixed + torn
    print(f"{placement}: {kills} kills, each at a random moment of a saver's first three cycles "
          f"of two saves ({cycle * 1e3:.2f} ms a cycle): {left} left no pair of one save "
          f"({100 * left / kills:.2f}%), {mixed} of them a mixed pair and {torn} a vocabulary "
          f"with parts of two saves, {restorable} with the earlier vocabulary waiting beside "
          f"them", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kills", type=int, default=6000, help="per case")
    parser.add_argument("--folder", help="where to save (a fresh temporary folder by default)")
    args = parser.parse_args()
    tokenizers = [tokenizer("the first text, with words of its own"),
                  tokenizer("a second text entirely, quite unlike it")]
    rng = random.Random(7)
    start = os.getcwd()
    for placement in ("plain files", "hard-linked vocabulary"):
        folder = tempfile.mkdtemp(prefix="dakro-kills-", dir=args.folder)
        os.chdir(folder)
        try:
            run(tokenizers, placement, args.kills, rng)
        finally:
            os.chdir(start)
            shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
