"""Encode and decode through the Python module on the 1 MB fortune text, best of several runs;
encode also one fortune per call.

Run with the built module on the path: PYTHONPATH=build/python python3 bench/bench_tokenizer.py
"""

import os
import re
import time

import _zoruvero as z

FORTUNES = "/usr/share/games/fortunes"
CORPUS_BYTES = 1 << 20
RUNS = 7


def corpus() -> str:
    """The plain-text fortune files in name order, concatenated up to CORPUS_BYTES."""
    names = sorted(n for n in os.listdir(FORTUNES) if "." not in n)
    data = b""
    for name in names:
        path = os.path.join(FORTUNES, name)
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            part = f.read()
        try:
            part.decode("utf-8")
        except UnicodeDecodeError:
            continue
        data += part
        if len(data) >= CORPUS_BYTES:
            break
    return data[:CORPUS_BYTES].decode("utf-8", errors="ignore")


def best_seconds(call) -> float:
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    text = corpus()
    size = len(text.encode("utf-8"))
    config = z.BPETokenizerConfig()
    config.vocab_size = 4096
    tokenizer = z.BPETokenizer(config)
    tokenizer.train(text)
    ids = tokenizer.encode(text)
    assert tokenizer.decode(ids) == text
    # One fortune per call, each with the "%" line that ends it, as the C++ benchmark cuts them.
    entries = [e for e in re.split(r"(?<=\n%\n)", text) if e]
    encode = best_seconds(lambda: tokenizer.encode(text))
    encode_entries = best_seconds(lambda: [tokenizer.encode(e) for e in entries])
    decode = best_seconds(lambda: tokenizer.decode(ids))
    print(f"corpus {size / 1e6:.3f} MB, {len(ids)} tokens, best of {RUNS}")
    print(f"encode {size / encode / 1e6:8.2f} MB/s  ({encode * 1e3:.1f} ms)")
    calls = len(entries)
    print(f"encode {size / encode_entries / 1e6:8.2f} MB/s  one call per fortune ({calls} calls)")
    print(f"decode {size / decode / 1e6:8.2f} MB/s  ({decode * 1e3:.2f} ms)")


if __name__ == "__main__":
    main()
