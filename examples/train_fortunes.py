"""Trains a small language model on the Debian fortune cookies, on one core, in a few minutes.

    .venv/bin/python3 examples/train_fortunes.py                 # train from scratch
    .venv/bin/python3 examples/train_fortunes.py --resume        # go on from the last checkpoint
    .venv/bin/python3 examples/train_fortunes.py --epochs 8 --resume   # train two epochs more

It reads the short fortunes of /usr/share/games/fortunes (the Debian package `fortunes`), trains
the byte-pair tokenizer on them, holds out a validation split, and trains a two-layer decoder
with Adam, printing one line per epoch. A checkpoint is saved after every epoch, so an interrupted
run resumes where it stopped; at the end the weights are saved too, loaded into a fresh model,
and that model continues a few prompts greedily and by sampling. Everything it writes goes to
--out (default: ./fortunes-run): besides the tokenizer, the checkpoint and the weights,
model.json (what examples/generate.py needs to load the model) and loss.png, the loss curve. A new
run refuses a folder that holds a run, and a folder takes one run at a time.
"""

from kit import startup

# Before the other imports, so that it holds while they load too.
startup.begin("interrupted before training: no file was changed")

import argparse
import math
import os
import random
import sys
import time

import _zoruvero as z

from kit import arguments, files, folder
from kit.curve import LossCurve
from kit.progress import Progress, continuation, python_command

FORTUNES = "/usr/share/games/fortunes"

# Sizes chosen to learn well within a few minutes on one core.
VOCAB_SIZE = 512
MAX_CHARS = 80  # fortunes longer than this are left out
MAX_TOKENS = 64  # the model's max_seq_len; longer encodings are left out
EMBED_DIM, NUM_HEADS, HIDDEN_DIM, NUM_LAYERS = 96, 4, 384, 2
BATCH_SIZE = 16
LEARNING_RATE = 1e-3
MAX_GRAD_NORM = 1.0
VALIDATION_SHARE = 0.05
SEED = 1

PROMPTS = ["You will", "A", "The best way to", "Never", "Q: What", "Love is"]
FILES = {"tokenizer": "fortunes.bpe", "weights": "fortunes.weights",
         "checkpoint": "fortunes.ckpt"}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--epochs", type=arguments.epochs, default=6,
                        help=f"total epochs, at most {arguments.MOST_EPOCHS} (default: 6)")
    parser.add_argument("--resume", action="store_true",
                        help="continue from the checkpoint in --out instead of starting over")
    parser.add_argument("--out", default="fortunes-run", type=arguments.out_folder,
                        help="folder for the files it writes (default: fortunes-run)")
    return parser.parse_args()


def read_fortunes():
    """The short one-paragraph fortunes of every plain-text fortune file, white space folded."""
    if not os.path.isdir(FORTUNES):
        sys.exit(f"{FORTUNES} is missing: install the Debian package `fortunes` "
                 "(bash scripts/setup.sh installs it)")
    texts = []
    for name in sorted(os.listdir(FORTUNES)):
        path = os.path.join(FORTUNES, name)
        if "." in name or not os.path.isfile(path):
            continue  # the .dat indexes and the .u8 links
        with open(path, "rb") as f:
            raw = f.read().decode("utf-8", errors="replace")
        for fortune in raw.split("\n%\n"):
            text = " ".join(fortune.split())
            if 8 <= len(text) <= MAX_CHARS and text.isascii() and text.isprintable():
                texts.append(text)
    return texts


def split(texts):
    rng = random.Random(SEED)
    texts = sorted(set(texts))
    rng.shuffle(texts)
    held = max(1, int(len(texts) * VALIDATION_SHARE))
    return texts[held:], texts[:held]


def train_tokenizer(texts):
    config = z.BPETokenizerConfig()
    config.vocab_size = VOCAB_SIZE
    tokenizer = z.BPETokenizer(config)
    tokenizer.train_documents(texts)
    return tokenizer


def encode_all(tokenizer, texts):
    """Each text as <BOS> tokens <EOS>, leaving out those longer than the model takes."""
    out = [tokenizer.encode(t, True, True) for t in texts]
    return [ids for ids in out if len(ids) <= MAX_TOKENS]


def dataset(sequences, epoch):
    """The sequences in batches of similar lengths, so little of each batch is padding; the
    batches in an order of their own for every epoch (the same order again on a resumed run)."""
    rng = random.Random(SEED * 1000 + epoch)
    order = list(sequences)
    rng.shuffle(order)
    batches = []
    chunk = BATCH_SIZE * 32
    for start in range(0, len(order), chunk):
        group = sorted(order[start:start + chunk], key=len)
        batches += [group[i:i + BATCH_SIZE] for i in range(0, len(group), BATCH_SIZE)]
    rng.shuffle(batches)
    d = z.CausalLMDataset()  # pad 0 is <PAD>; padded targets hold -100, which the loss skips
    for batch in batches:
        for ids in batch:
            d.add_sequence(ids)
    return d


def unigram_loss(train, validation, vocab_size):
    """Validation cross-entropy, in nats per token, of the training targets' unigram frequencies
    (add-one smoothed): what a model that ignores the context can reach."""
    counts = [1] * vocab_size
    for ids in train:
        for t in ids[1:]:
            counts[t] += 1
    total = sum(counts)
    targets = [t for ids in validation for t in ids[1:]]
    return -sum(math.log(counts[t] / total) for t in targets) / len(targets)


def new_model(vocab_size):
    return z.LanguageModel(vocab_size, MAX_TOKENS, EMBED_DIM, NUM_HEADS, HIDDEN_DIM, NUM_LAYERS)


def continuations(model, tokenizer, eos):
    for temperature in (0.0, 0.8):
        settings = z.GenerationConfig()
        settings.max_new_tokens = 40
        settings.temperature = temperature
        settings.eos_token_id = eos
        print("greedy:" if temperature == 0.0 else f"sampled at temperature {temperature}:")
        for prompt in PROMPTS:
            print(f"  {continuation(model, tokenizer, prompt, settings)}")


def main():
    args = parse_args()
    checkpoint_path = os.path.join(args.out, FILES["checkpoint"])
    command = python_command(__file__, "--out", args.out)
    with Progress(args.out, checkpoint_path, args.epochs, args.resume, command) as progress:
        run_training(args, progress)


def run_training(args, progress):
    weights_path = os.path.join(args.out, FILES["weights"])
    folder.check_folder(args.out, args.resume, FILES)
    start = time.monotonic()

    train_texts, validation_texts = split(read_fortunes())
    if not args.resume:
        tokenizer = train_tokenizer(train_texts)
    # Every check that the folder's contents do not decide has passed, and nothing is written
    # yet. From here on the folder is this run's alone, and judged again.
    folder.take(args.out, args.resume, FILES)
    if args.resume:
        tokenizer = files.load_tokenizer(args.out, FILES["tokenizer"])
    model = new_model(tokenizer.vocab_size())
    trainer = files.new_trainer(model, BATCH_SIZE, LEARNING_RATE, MAX_GRAD_NORM)
    if args.resume:
        files.load_checkpoint(trainer, progress.checkpoint)
        progress.kept = trainer.current_epoch()
        folder.check_epochs(args.out, trainer.current_epoch(), args.epochs)
    curve = LossCurve(args.out, trainer.current_epoch())

    train, validation = encode_all(tokenizer, train_texts), encode_all(tokenizer, validation_texts)
    vocab_size = tokenizer.vocab_size()
    eos = tokenizer.encode("", False, True)[-1]
    train_tokens = sum(len(ids) - 1 for ids in train)
    print(f"{len(train)} fortunes for training ({train_tokens} tokens), {len(validation)} for "
          f"validation; vocabulary of {vocab_size} ({time.monotonic() - start:.1f} s)")
    baseline = unigram_loss(train, validation, vocab_size)
    print(f"unigram baseline: validation loss {baseline:.3f}, perplexity {math.exp(baseline):.1f}")
    if args.resume:
        print(f"resumed after epoch {trainer.current_epoch()} (step {trainer.global_step()})")
    title = f"{len(train)} fortunes, {train_tokens} tokens an epoch"
    validation_set = dataset(validation, 0)
    first = trainer.current_epoch() + 1
    for epoch in range(first, args.epochs + 1):
        progress.epoch = epoch
        trainer.config().epochs = epoch
        m = trainer.fit(dataset(train, epoch), validation_set)
        with progress.saving(epoch):
            print(f"epoch {epoch}/{args.epochs}  train loss {m.loss:.3f}  validation loss "
                  f"{m.eval_loss:.3f}  perplexity {m.eval_perplexity:.1f}  "
                  f"{m.tokens_per_second:.0f} tokens/s  {time.monotonic() - start:.0f} s",
                  flush=True)
            if epoch == 1:
                files.save_tokenizer(tokenizer, args.out, FILES["tokenizer"])
            progress.save_checkpoint(trainer, epoch)
            if epoch == args.epochs:
                model.save_weights(weights_path)
            # What describes the run comes after the checkpoint, so that it never claims an epoch
            # that the checkpoint does not hold. A resume saves model.json too, which a run of an
            # earlier version lacks.
            if epoch == first:
                files.save_info(args.out, model, tokenizer, FILES)
            curve.add("train", epoch, epoch * train_tokens, m.loss)
            curve.add("validation", epoch, epoch * train_tokens, m.eval_loss)
            curve.save(title)
    progress.epoch = None

    # A fresh model from the saved files alone, as examples/generate.py loads it.
    _, tokenizer, model = files.load(args.out)
    print(f"saved {progress.checkpoint} and {weights_path}; reloaded:")
    continuations(model, tokenizer, eos)
    print(f"done in {time.monotonic() - start:.0f} s")
    progress.done()


if __name__ == "__main__":
    main()
