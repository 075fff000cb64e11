#!/usr/bin/env python3
"""The whole model side by side with PyTorch, one thread each, in one run.

    python3 bench/compare_torch.py [--build build-bench] [--repeats 10] [--venv DIR]

Our side is the _zoruvero module of the build tree (<build>/python). Its forward, loss and
backward pass alone runs through _zoruvero_bench beside it, since the module has no loss function
of its own; the whole training step (forward, loss, backward, clipping, Adam) runs through
Trainer.train_epoch on a dataset of one batch of equal-length sequences. PyTorch is the
reference for speed only: it lives in its own virtual environment (by default <build>/torch-venv),
which this script creates with pip when torch is missing, and then runs itself there. It is never
a dependency of the engine, its tests or CI.

The PyTorch model: nn.Embedding, the fixed sinusoidal table added, post-norm
nn.TransformerEncoderLayer blocks (norm_first=False, activation="gelu", dropout=0.0,
batch_first=True) under a causal mask, nn.Linear to the vocabulary, F.cross_entropy,
clip_grad_norm_ and torch.optim.Adam. Generation is greedy, 32 tokens after a 16-token prompt on
the small configuration, with no key/value cache on either side: every step runs the whole
sequence again (generate on our side, a loop of forward passes under no_grad on PyTorch's). Each
figure is the best of the repeats, the two sides taking turns; the ratio is ours over PyTorch's.

The floor is the time the matrix sums of the model's numerics (the products, each with its
addition) take at this core's measured fused multiply-add peak, double-precision sums at the
double peak and single-precision ones at the single peak, with everything else (GELU, the softmax
and loss exponentials, layer norms, memory traffic) free. Where floor/torch exceeds 1, no
implementation that does these sums with the core's vector multiply-adds reaches PyTorch's time.

A case is one entry of CASES: a name, one function per side that takes a Setup (the two
models and their inputs for one configuration) and returns the callable to time, and the names of
the configurations it runs on (all when empty).
"""

import argparse
import math
import os
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Callable

TORCH_VERSION = "2.13.0"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclass(frozen=True)
class Config:
    name: str
    vocab: int
    max_seq_len: int
    embed: int
    heads: int
    hidden: int
    layers: int
    batch: int
    seq: int


CONFIGS = [
    Config("small", 256, 64, 128, 4, 512, 2, 8, 64),
    Config("large", 1024, 128, 256, 8, 1024, 4, 8, 128),
]


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                        help="build tree holding python/_zoruvero (default: build-bench)")
    parser.add_argument("--repeats", type=int, default=10, help="timed runs per side and case")
    parser.add_argument("--venv", default=None,
                        help="virtual environment for torch (default: <build>/torch-venv)")
    return parser.parse_args()


def ensure_torch(args):
    """Re-runs this script in a virtual environment that has torch, unless torch is here."""
    try:
        import torch  # noqa: F401
        return
    except ImportError:
        pass
    venv = os.path.abspath(args.venv or os.path.join(args.build, "torch-venv"))
    python = os.path.join(venv, "bin", "python")
    if os.environ.get("ZORUVERO_BENCH_IN_VENV"):
        sys.exit(f"torch is still missing in {venv}")
    if not os.path.exists(python):
        print(f"creating {venv} for torch", flush=True)
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    if subprocess.run([python, "-c", "import torch"], capture_output=True).returncode != 0:
        print(f"installing torch=={TORCH_VERSION} into {venv}", flush=True)
        subprocess.run([python, "-m", "pip", "install", "--quiet", f"torch=={TORCH_VERSION}"],
                       check=True)
    env = dict(os.environ, ZORUVERO_BENCH_IN_VENV="1")
    os.execve(python, [python, os.path.abspath(__file__), *sys.argv[1:]], env)


def sum_flops(c, with_backward):
    """(double, single) flops of the model's matrix sums, a product and its addition counted as 2.

    Forward: the attention projections, causal scores and value sums and both feed-forward maps in
    double, the vocabulary projection in single. Backward: the attention and feed-forward nodes
    recompute their projections, scores and first feed-forward map in double; the softmax
    gradient's dot products and the query and key gradients' products are double, every other
    gradient sum (weights, inputs, the recomputed context, the value gradient) single."""
    rows, e, f, v = c.batch * c.seq, c.embed, c.hidden, c.vocab
    square, ff, head = 2 * rows * e * e, 2 * rows * e * f, 2 * rows * e * v
    causal = c.batch * e * c.seq * (c.seq + 1)  # every (query, visible key, head column) product
    double = c.layers * (4 * square + 2 * causal + 2 * ff)
    single = head
    if with_backward:
        double += c.layers * (3 * square + causal + ff + 3 * causal)
        single += 2 * head + c.layers * (8 * square + 2 * causal + 4 * ff)
    return double, single


def floor_seconds(c, with_backward, peak_double, peak_single):
    double, single = sum_flops(c, with_backward)
    return double / peak_double + single / peak_single


def sinusoidal_table(rows, width):
    """PE[pos][2i] = sin(pos / 10000^(2i / width)), PE[pos][2i + 1] = cos(the same angle)."""
    import torch
    table = torch.zeros(rows, width)
    for pos in range(rows):
        for i in range(0, width, 2):
            angle = pos / math.pow(10000.0, i / width)
            table[pos, i] = math.sin(angle)
            if i + 1 < width:
                table[pos, i + 1] = math.cos(angle)
    return table


class TorchModel:
    def __init__(self, c):
        import torch
        from torch import nn
        self.torch = torch
        self.embedding = nn.Embedding(c.vocab, c.embed)
        self.table = sinusoidal_table(c.max_seq_len, c.embed)
        self.layers = nn.ModuleList(
            nn.TransformerEncoderLayer(c.embed, c.heads, c.hidden, dropout=0.0, activation="gelu",
                                       batch_first=True, norm_first=False)
            for _ in range(c.layers))
        self.head = nn.Linear(c.embed, c.vocab)
        self.masks = {}  # the causal mask of each sequence length, made once
        self.parameters = [*self.embedding.parameters(), *self.layers.parameters(),
                           *self.head.parameters()]

    def mask(self, length):
        if length not in self.masks:
            from torch import nn
            self.masks[length] = nn.Transformer.generate_square_subsequent_mask(length)
        return self.masks[length]

    def forward(self, ids):
        x = self.embedding(ids) + self.table[: ids.shape[1]]
        mask = self.mask(ids.shape[1])
        for layer in self.layers:
            x = layer(x, src_mask=mask, is_causal=True)
        return self.head(x)


class Setup:
    """Both models of one configuration and the same token batch for each."""

    def __init__(self, c):
        import random

        import _zoruvero as z
        import torch
        self.config = c
        rng = random.Random(1)
        ids = [rng.randrange(c.vocab) for _ in range(c.batch * c.seq)]
        targets = [rng.randrange(c.vocab) for _ in range(c.batch * c.seq)]
        shape = z.Shape([c.batch, c.seq])
        self.ours = z.LanguageModel(c.vocab, c.max_seq_len, c.embed, c.heads, c.hidden, c.layers,
                                    True)
        self.our_ids = z.reshape(z.tensor(ids), shape)
        self.our_targets = z.reshape(z.tensor(targets), shape)
        self.theirs = TorchModel(c)
        self.torch_ids = torch.tensor(ids).reshape(c.batch, c.seq)
        self.torch_targets = torch.tensor(targets).reshape(-1)
        # A batch of sequences one token longer: inputs and next-token targets of the same length.
        self.sequences = [[rng.randrange(c.vocab) for _ in range(c.seq + 1)]
                          for _ in range(c.batch)]
        self.prompt = [rng.randrange(c.vocab) for _ in range(PROMPT_TOKENS)]


def our_forward(s):
    return lambda: s.ours.forward(s.our_ids)


def torch_forward(s):
    torch = s.theirs.torch

    def run():
        with torch.no_grad():
            return s.theirs.forward(s.torch_ids)
    return run


def our_training_pass(s):
    import _zoruvero_bench as zb
    return lambda: zb.forward_loss_backward(s.ours, s.our_ids, s.our_targets)


def torch_training_pass(s):
    import torch.nn.functional as F

    def run():
        logits = s.theirs.forward(s.torch_ids)
        loss = F.cross_entropy(logits.reshape(-1, s.config.vocab), s.torch_targets)
        loss.backward()
        for p in s.theirs.parameters:
            p.grad = None
        return loss
    return run


# A small learning rate, so that the repeated steps on random tokens stay finite.
STEP_LEARNING_RATE = 1e-4
MAX_GRAD_NORM = 1.0


def our_training_step(s):
    import _zoruvero as z
    data = z.CausalLMDataset()
    for tokens in s.sequences:
        data.add_sequence(tokens)
    config = z.TrainerConfig()
    config.batch_size = s.config.batch  # one batch, so one optimizer step per epoch
    config.max_grad_norm = MAX_GRAD_NORM
    trainer = z.Trainer(s.ours, z.Adam(STEP_LEARNING_RATE), config)
    return lambda: trainer.train_epoch(data)


def torch_training_step(s):
    torch = s.theirs.torch
    import torch.nn.functional as F
    tokens = torch.tensor(s.sequences)
    inputs, targets = tokens[:, :-1], tokens[:, 1:].reshape(-1)
    optimizer = torch.optim.Adam(s.theirs.parameters, lr=STEP_LEARNING_RATE)

    def run():
        logits = s.theirs.forward(inputs)
        loss = F.cross_entropy(logits.reshape(-1, s.config.vocab), targets)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(s.theirs.parameters, MAX_GRAD_NORM)
        optimizer.step()
        optimizer.zero_grad()
        return loss
    return run


PROMPT_TOKENS = 16
NEW_TOKENS = 32


def our_generation(s):
    import _zoruvero as z
    prompt = z.tensor(s.prompt)
    config = z.GenerationConfig()  # greedy, and no end token: all 32 are made
    config.max_new_tokens = NEW_TOKENS
    return lambda: z.generate(s.ours, prompt, config)


def torch_generation(s):
    torch = s.theirs.torch
    prompt = torch.tensor([s.prompt])

    def run():
        tokens = prompt
        with torch.no_grad():
            for _ in range(NEW_TOKENS):
                logits = s.theirs.forward(tokens)
                tokens = torch.cat([tokens, logits[:, -1].argmax(-1, keepdim=True)], 1)
        return tokens
    return run


@dataclass(frozen=True)
class Case:
    name: str
    ours: Callable[[Setup], Callable[[], object]]
    torch: Callable[[Setup], Callable[[], object]]
    configs: tuple = ()
    floor: str = ""  # "forward" or "backward": the sums whose floor applies; none when empty


CASES = [
    Case("forward", our_forward, torch_forward, floor="forward"),
    Case("forward+loss+backward", our_training_pass, torch_training_pass, floor="backward"),
    Case("training step", our_training_step, torch_training_step, floor="backward"),
    Case("generate 32 after 16", our_generation, torch_generation, ("small",)),
]


def best_of(calls, repeats):
    """The least time of each callable over `repeats` turns, the callables taking turns."""
    for call in calls:
        call()  # warm-up: first-touch pages, caches, lazy set-up
    best = [math.inf] * len(calls)
    for _ in range(repeats):
        for i, call in enumerate(calls):
            start = time.perf_counter()
            call()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def main():
    args = parse_args()
    ensure_torch(args)
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    import torch

    import _zoruvero
    import _zoruvero_bench
    torch.set_num_threads(1)
    torch.manual_seed(0)
    peak_single, peak_double = _zoruvero_bench.fma_peak(True), _zoruvero_bench.fma_peak(False)
    print(f"_zoruvero {_zoruvero.__version__} from {args.build}; torch {torch.__version__}, "
          f"{torch.get_num_threads()} thread; best of {args.repeats}; torch's forward runs "
          "under no_grad")
    print(f"fused multiply-add peak of one core: {peak_single * 1e-9:.1f} GFLOP/s single, "
          f"{peak_double * 1e-9:.1f} double")
    print(f"{'config':<7} {'case':<24} {'ours ms':>10} {'torch ms':>10} {'ours/torch':>11} "
          f"{'floor ms':>10} {'floor/torch':>12}")
    for c in CONFIGS:
        setup = Setup(c)
        for case in CASES:
            if case.configs and c.name not in case.configs:
                continue
            ours, theirs = best_of([case.ours(setup), case.torch(setup)], args.repeats)
            line = (f"{c.name:<7} {case.name:<24} {ours * 1e3:10.2f} {theirs * 1e3:10.2f} "
                    f"{ours / theirs:10.2f}x")
            if case.floor:
                floor = floor_seconds(c, case.floor == "backward", peak_double, peak_single)
                line += f" {floor * 1e3:10.2f} {floor / theirs:11.2f}x"
            print(line, flush=True)


if __name__ == "__main__":
    main()
