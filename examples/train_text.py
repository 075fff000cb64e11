"""Trains a byte-pair tokenizer and a language model on your own UTF-8 text files.

    .venv/bin/python3 examples/train_text.py book.txt notes.txt --out book-run   # from scratch
    .venv/bin/python3 examples/train_text.py book.txt notes.txt --out book-run --epochs 30 --resume
    .venv/bin/python3 examples/generate.py book-run "It was"                     # use the model

The files become one token stream, each between <BOS> and <EOS>, cut into windows of the model's
length; a share of the windows is held out for validation. The model trains with Adam and
gradient clipping, with a progress line every few seconds and a line per epoch, and a checkpoint
after every epoch that --resume goes on from (give it the same files: a digest of each is kept).
--out then holds the tokenizer, the weights, model.json (the sizes and special token ids that load
the model again) and loss.png, the loss curve. A new run refuses a folder that holds a run, and
a folder takes one run at a time. An epoch of 35 KB of text takes a few seconds on one core.
"""

from kit import startup

# Before the other imports, so that it holds while they load too.
startup.begin("interrupted before training: no file was changed")

import argparse
import os
import random
import sys
import time

import _zoruvero as z

from kit import arguments, files, folder
from kit.curve import LossCurve
from kit.progress import Progress, command_line, python_command

# Sizes that learn from a few tens of KB of text: some 9,000 tokens/s on one core, so an epoch of
# 35 KB takes a few seconds and one of 1 MB under a minute.
VOCAB_SIZE = 512
MAX_SEQ_LEN = 128  # the window: the model sees at most this many tokens
EMBED_DIM, NUM_HEADS, HIDDEN_DIM, NUM_LAYERS = 128, 4, 512, 2
BATCH_SIZE = 4  # small batches: more steps from a small text
LEARNING_RATE = 1e-3
MAX_GRAD_NORM = 1.0
VALIDATION_SHARE = 0.1
SEED = 1
PROGRESS_SECONDS = 5.0  # aim for a progress line this often

NAME = "text"
FILES = {"tokenizer": NAME + ".bpe", "weights": NAME + ".weights", "checkpoint": NAME + ".ckpt"}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="+", metavar="FILE", help="UTF-8 text files")
    parser.add_argument("--out", required=True, metavar="DIR", type=arguments.out_folder,
                        help="folder for the files it writes")
    parser.add_argument("--epochs", type=arguments.epochs, default=15,
                        help=f"total epochs, at most {arguments.MOST_EPOCHS} (default: 15)")
    parser.add_argument("--resume", action="store_true",
                        help="continue from the checkpoint in DIR instead of starting over")
    return parser.parse_args()


def read_texts(paths):
    """The texts of the files, and a digest of each file's bytes."""
    texts, digests = [], []
    for path in paths:
        data = files.read_file(path)
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as e:
            sys.exit(f"{path}: not UTF-8 text (byte {e.object[e.start]:#04x} at offset {e.start})")
        if not text:
            sys.exit(f"{path} is empty")
        if text.isspace():
            sys.exit(f"{path} holds no text, only white space")
        texts.append(text)
        digests.append(files.digest(data))
    return texts, digests


def windows(stream, length):
    """Windows of length + 1 tokens that overlap by one, so that every token after the first is
    a target exactly once and every input is at most the model's length."""
    return [stream[i:i + length + 1] for i in range(0, len(stream) - 1, length)]


def split(all_windows):
    rng = random.Random(SEED)
    order = list(all_windows)
    rng.shuffle(order)
    held = max(1, round(len(order) * VALIDATION_SHARE))
    return order[held:], order[:held]


def batches(train, epoch):
    """The training windows in batches, in an order of their own for every epoch (the same order
    again on a resumed run)."""
    order = list(train)
    random.Random(SEED * 1000 + epoch).shuffle(order)
    return [order[i:i + BATCH_SIZE] for i in range(0, len(order), BATCH_SIZE)]


def dataset(batch_list):
    d = z.CausalLMDataset()
    for batch in batch_list:
        for window in batch:
            d.add_sequence(window)
    return d


def train_one_epoch(trainer, epoch, epochs, epoch_batches, validation_set):
    """Trains on the epoch's batches, one call per batch, and prints a progress line after the
    first and then about every PROGRESS_SECONDS, with the epoch's loss so far. One optimizer
    step per batch, so the calls change no bit of the weights; the loss is summed as the trainer
    sums it over a call, each batch's loss times its tokens in order in a double, divided by the
    tokens and rounded to a float, so that it has the bits of one call at any speed. The last
    batch goes through fit, which counts the epoch in the trainer (and so in the checkpoint) and
    evaluates the validation set."""
    tokens, weighted, seconds, shown, first = 0, 0.0, 0.0, 0.0, 0.0
    for done, batch in enumerate(epoch_batches, 1):
        if done == len(epoch_batches):
            trainer.config().epochs = epoch
            m = trainer.fit(dataset([batch]), validation_set)
        else:
            m = trainer.train_epoch(dataset([batch]))
        # A call of one batch gives its loss exactly, and the product with its tokens is exact.
        tokens += m.tokens
        weighted += m.loss * m.tokens
        seconds += m.epoch_seconds
        loss = arguments.as_float(weighted / tokens)
        if done == len(epoch_batches):
            return m, loss, tokens, seconds
        if done == 1:
            first = seconds
        if done == 1 or seconds - shown >= PROGRESS_SECONDS:
            shown = seconds
            # The first batch of a process takes longer (its memory is new): the time left is
            # estimated from the batches after it, once there are any.
            per_batch = first if done == 1 else (seconds - first) / (done - 1)
            left = per_batch * (len(epoch_batches) - done)
            print(f"epoch {epoch}/{epochs}  {done}/{len(epoch_batches)} batches  train loss "
                  f"{loss:.3f}  {tokens / seconds:.0f} tokens/s  {left:.0f} s left", flush=True)


def main():
    args = parse_args()
    checkpoint_path = os.path.join(args.out, FILES["checkpoint"])
    command = python_command(__file__, *args.files, "--out", args.out)
    with Progress(args.out, checkpoint_path, args.epochs, args.resume, command) as progress:
        run_training(args, progress)


def new_model(vocab_size):
    return z.LanguageModel(vocab_size, MAX_SEQ_LEN, EMBED_DIM, NUM_HEADS, HIDDEN_DIM, NUM_LAYERS)


def token_windows(texts, tokenizer, model):
    """The token stream of the texts and its windows, refused in one line when there are too few
    for training and validation."""
    stream = [t for text in texts for t in tokenizer.encode(text, True, True)]
    all_windows = windows(stream, model.max_seq_len())
    if len(all_windows) < 2:
        sys.exit(f"too little text: {len(stream)} tokens make one window of "
                 f"{model.max_seq_len()}, and training and validation need one each")
    return stream, all_windows


def run_training(args, progress):
    out = args.out
    folder.check_folder(out, args.resume, FILES)
    texts, digests = read_texts(args.files)
    start = time.monotonic()
    if not args.resume:
        config = z.BPETokenizerConfig()
        config.vocab_size = VOCAB_SIZE
        tokenizer = z.BPETokenizer(config)
        tokenizer.train_documents(texts)
        model = new_model(tokenizer.vocab_size())
        stream, all_windows = token_windows(texts, tokenizer, model)

    # Every check that the folder's contents do not decide has passed, and nothing is written
    # yet. From here on the folder is this run's alone, and judged again.
    folder.take(out, args.resume, FILES)
    recorded = False
    if args.resume:
        recorded = files.check_inputs(out, digests)
        # model.json is saved after the checkpoint: a run whose save of it failed has none, and
        # its sizes are the script's own.
        info = files.read_info(out) if os.path.lexists(os.path.join(out, files.INFO)) else None
        tokenizer = files.load_tokenizer(out, info["tokenizer"] if info else FILES["tokenizer"])
        model = files.new_model(info, out) if info else new_model(tokenizer.vocab_size())
    trainer = files.new_trainer(model, BATCH_SIZE, LEARNING_RATE, MAX_GRAD_NORM)
    if args.resume:
        files.load_checkpoint(trainer, progress.checkpoint)
        progress.kept = trainer.current_epoch()
        folder.check_epochs(out, trainer.current_epoch(), args.epochs)
        stream, all_windows = token_windows(texts, tokenizer, model)
    curve = LossCurve(out, trainer.current_epoch())

    train, validation = split(all_windows)
    epoch_tokens = sum(len(w) - 1 for w in train)
    print(f"{len(stream)} tokens from {len(texts)} file(s): {len(train)} windows for training "
          f"({epoch_tokens} tokens), {len(validation)} for validation; vocabulary of "
          f"{tokenizer.vocab_size()} ({time.monotonic() - start:.1f} s)", flush=True)
    if args.resume:
        print(f"resumed after epoch {trainer.current_epoch()} (step {trainer.global_step()})")
    title = f"{', '.join(os.path.basename(p) for p in args.files)}: {len(stream)} tokens"
    validation_set = dataset([validation])
    first = trainer.current_epoch() + 1
    for epoch in range(first, args.epochs + 1):
        progress.epoch = epoch
        m, loss, tokens, seconds = train_one_epoch(trainer, epoch, args.epochs,
                                                   batches(train, epoch), validation_set)
        with progress.saving(epoch):
            print(f"epoch {epoch}/{args.epochs}  train loss {loss:.3f}  validation loss "
                  f"{m.eval_loss:.3f}  perplexity {m.eval_perplexity:.1f}  "
                  f"{tokens / seconds:.0f} tokens/s  {time.monotonic() - start:.0f} s", flush=True)
            if epoch == 1:
                files.save_tokenizer(tokenizer, out, FILES["tokenizer"])
            progress.save_checkpoint(trainer, epoch)
            model.save_weights(os.path.join(out, FILES["weights"]))
            # What describes the run comes after the checkpoint, so that it never claims an epoch
            # that the checkpoint does not hold.
            if epoch == first:
                files.save_info(out, model, tokenizer, FILES)
                if not recorded:
                    files.save_inputs(out, args.files, digests)
            seen = epoch * epoch_tokens
            curve.add("train", epoch, seen, loss)
            curve.add("validation", epoch, seen, m.eval_loss)
            curve.save(title)
    progress.epoch = None
    generate = os.path.join(os.path.dirname(os.path.abspath(__file__)), "generate.py")
    command = python_command(generate, out, "PROMPT")
    print(f"saved in {out}; continue a prompt with: {command_line(command)}")
    progress.done()


if __name__ == "__main__":
    main()
