"""The shapes of the JSON files a run keeps, and the words for where a value is not of its
shape."""

import json

SIZES = ("vocab_size", "max_seq_len", "embed_dim", "num_heads", "hidden_dim", "num_layers")
SPECIAL = {"pad": "<PAD>", "unk": "<UNK>", "bos": "<BOS>", "eos": "<EOS>"}


def mismatch(value, shape, where):
    """Where value is not of shape, in words, or None. A shape is a dict (an object with at least
    those keys, each of its shape), a list of one shape (a list of such items), a tuple (a list of
    exactly those shapes) or a Kind."""
    if isinstance(shape, dict):
        if not isinstance(value, dict):
            return f"{where} is {describe(value)}, not an object"
        for key, inner in shape.items():
            inside_key = json.dumps(key) if where == "the file" else f"{where}.{json.dumps(key)}"
            if key not in value:
                return f"{inside_key} is missing"
            problem = mismatch(value[key], inner, inside_key)
            if problem:
                return problem
        return None
    if isinstance(shape, (list, tuple)):
        if not isinstance(value, list):
            return f"{where} is {describe(value)}, not a list"
        if isinstance(shape, tuple) and len(value) != len(shape):
            return f"{where} is a list of {len(value)}, not of {len(shape)}"
        for i, item in enumerate(value):
            problem = mismatch(item, shape[i] if isinstance(shape, tuple) else shape[0],
                               f"{where}[{i}]")
            if problem:
                return problem
        return None
    return None if shape.test(value) else f"{where} is {describe(value)}, not {shape.name}"


class Kind:
    def __init__(self, name, test):
        self.name, self.test = name, test


def describe(value):
    if isinstance(value, bool):
        return "a boolean"
    if value is None:
        return "null"
    return {dict: "an object", list: "a list", str: "a string"}.get(type(value), "a number")


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_name(value):
    """A file name inside the run folder: a run names its files so."""
    return (isinstance(value, str) and value not in ("", ".", "..")
            and "/" not in value and "\0" not in value)


SIZE = Kind("an integer of 1 or more", lambda v: is_int(v) and v >= 1)
COUNT = Kind("an integer of 0 or more", lambda v: is_int(v) and v >= 0)
NAME = Kind("a file name", is_name)
TEXT = Kind("a string", lambda v: isinstance(v, str))
NUMBER = Kind("a number", lambda v: isinstance(v, (int, float)) and not isinstance(v, bool))
BOOLEAN = Kind("a boolean", lambda v: isinstance(v, bool))
INFO = {"model": {**{name: SIZE for name in SIZES}, "use_bias": BOOLEAN},
        "special_ids": {name: COUNT for name in SPECIAL},
        "tokenizer": NAME, "weights": NAME, "checkpoint": NAME}
INPUTS = {"files": [{"path": TEXT, "sha256": TEXT}]}
POINTS = [(COUNT, COUNT, NUMBER)]  # epoch, tokens seen, loss
LOSSES = {"train": POINTS, "validation": POINTS}
