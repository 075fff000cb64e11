"""Trains a small language model on the Debian fortune cookies, on one core, in a few minutes.

    python3 examples/train_fortunes.py                 # train from scratch
    python3 examples/train_fortunes.py --resume        # go on from the last checkpoint
    python3 examples/train_fortunes.py --epochs 8 --resume   # train two epochs more

It reads the short fortunes of /usr/share/games/fortunes (the Debian package `fortunes`), trains
the byte-pair tokenizer on them, holds out a validation split, and trains a two-layer decoder
with Adam, printing one line per epoch. A checkpoint is saved after every epoch, so an interrupted
run resumes where it stopped; at the end the weights are saved too, loaded into a fresh model,
and that model continues a few prompts greedily and by sampling. Everything it writes goes to
--out (default: ./fortunes-run): besides the tokenizer, the checkpoint and the weights,
model.json (what examples/generate.py needs to load the model) and loss.png, the loss curve. A new
run refuses a folder that holds a run.
"""

import ctrl_c

# Before the other imports, so that it holds while they load too.
ctrl_c.on_ctrl_c("interrupted before training: nothing is saved yet")

import argparse
import math
import os
import random
import sys
import time

import _zoruvero as z

import run_files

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
    parser.add_argument("--epochs", type=run_files.at_least(1), default=6,
                        help="total epochs (default: 6)")
    parser.add_argument("--resume", action="store_true",
                        help="continue from the checkpoint in --out instead of starting over")
    parser.add_argument("--out", default="fortunes-run", type=run_files.out_folder,
                        help="folder for the files it writes")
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
            ids = tokenizer.encode(prompt, True, False)
            out = z.generate(model, z.tensor(ids), settings).tolist()
            print(f"  {prompt!r} -> {tokenizer.decode(out)!r}")


def main():
    args = parse_args()
    checkpoint_path = os.path.join(args.out, FILES["checkpoint"])
    command = run_files.python_command(__file__, "--out", args.out)
    with run_files.Progress(args.out, checkpoint_path, args.epochs, args.resume,
                            command) as progress:
        run_training(args, checkpoint_path, progress)


def run_training(args, checkpoint_path, progress):
    weights_path = os.path.join(args.out, FILES["weights"])
    run_files.check_folder(args.out, args.resume, FILES)
    start = time.monotonic()

    train_texts, validation_texts = split(read_fortunes())
    if args.resume:
        tokenizer = run_files.load_tokenizer(args.out, FILES["tokenizer"])
    else:
        tokenizer = train_tokenizer(train_texts)
    model = new_model(tokenizer.vocab_size())
    trainer = run_files.new_trainer(model, BATCH_SIZE, LEARNING_RATE, MAX_GRAD_NORM)
    if args.resume:
        run_files.load_checkpoint(trainer, checkpoint_path)
        progress.kept = trainer.current_epoch()
        run_files.check_epochs(args.out, trainer.current_epoch(), args.epochs)
    curve = run_files.LossCurve(args.out, trainer.current_epoch())

    # Every check has passed: only now is anything written into --out. A new run writes its files
    # with its first checkpoint, so that one stopped sooner leaves none, and starts over as given.
    # model.json is written on a resume at once, so that a run of an earlier version that lacks
    # it becomes loadable.
    run_files.make_folder(args.out)
    if args.resume:
        run_files.write_info(args.out, model, tokenizer, FILES)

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
    for epoch in range(trainer.current_epoch() + 1, args.epochs + 1):
        progress.epoch = epoch
        trainer.config().epochs = epoch
        m = trainer.fit(dataset(train, epoch), validation_set)
        with progress.saving(epoch):
            print(f"epoch {epoch}/{args.epochs}  train loss {m.loss:.3f}  validation loss "
                  f"{m.eval_loss:.3f}  perplexity {m.eval_perplexity:.1f}  "
                  f"{m.tokens_per_second:.0f} tokens/s  {time.monotonic() - start:.0f} s",
                  flush=True)
            if epoch == 1 and not args.resume:
                run_files.save_tokenizer(tokenizer, args.out, FILES["tokenizer"])
                run_files.write_info(args.out, model, tokenizer, FILES)
            curve.add("train", epoch, epoch * train_tokens, m.loss)
            curve.add("validation", epoch, epoch * train_tokens, m.eval_loss)
            curve.save()
            trainer.save_checkpoint(checkpoint_path)
            if epoch == args.epochs:
                model.save_weights(weights_path)
            curve.draw(title)
    progress.epoch = None

    # A fresh model from the saved files alone, as examples/generate.py loads it.
    _, tokenizer, model = run_files.load(args.out)
    print(f"saved {checkpoint_path} and {weights_path}; reloaded:")
    continuations(model, tokenizer, eos)
    print(f"done in {time.monotonic() - start:.0f} s")
    progress.done()


if __name__ == "__main__":
    main()
