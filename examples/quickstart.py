"""A first look at the engine: tensors, broadcasting, matrix products, gradients, tokens."""

from kit import startup

# Before the other imports, so that it holds while they load too.
startup.begin("interrupted")

import os
import tempfile

import _zoruvero as zv

TEXT = (
    "the quick brown fox jumps over the lazy dog. "
    "the lazy dog sleeps while the quick fox runs. "
) * 20


def shown(value):
    """A tensor's list with each float at the 7 significant digits that a float holds, not the
    17 of the double Python reads it as."""
    if isinstance(value, list):
        return [shown(item) for item in value]
    return float(f"{value:.7g}")


def main() -> None:
    print(zv.__doc__)
    print("version", zv.__version__)

    # Tensors start zero-filled; elements are set through rank-0 tensors and stacking.
    w = zv.stack([zv.ones([3]) * float(i + 1) for i in range(2)], 0)  # [2, 3]
    w.requires_grad_(True)
    x = zv.ones([4, 2]) * 0.5
    y = x @ w + zv.ones([3])  # [4, 2] x [2, 3], then a broadcast [3] row
    loss = zv.mean(y * y)
    print("y =", shown(y.tolist()))
    print("loss =", shown(loss.item()))

    loss.backward()
    print("d loss / d w =", shown(w.grad().tolist()))

    # A byte-pair tokenizer trained on a small text, saved and loaded back.
    config = zv.BPETokenizerConfig()
    config.vocab_size = 80
    tokenizer = zv.Tokenizer(config)
    tokenizer.train(TEXT)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "fox.bpe")
        tokenizer.save(path)
        tokenizer = zv.BPETokenizer.load(path)
    ids = tokenizer.encode("the quick dog", True, True)
    print(f"{tokenizer.merge_count()} merges, vocabulary of {tokenizer.vocab_size()}")
    print("ids", ids, "->", repr(tokenizer.decode(ids)))
    token_tensor = zv.tensor(ids)
    print("as a tensor", token_tensor.shape, token_tensor.dtype)
    print(zv.Shape([2, 3, 4]), "has strides", zv.Stride(zv.Shape([2, 3, 4])))


if __name__ == "__main__":
    main()
