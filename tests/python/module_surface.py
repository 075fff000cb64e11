"""The module's callable surface, found by introspection: every class with its methods and
property accessors, every module function, the overload signatures pybind11 writes into their
docstrings, and sample arguments for each parameter type. Members added later are found the same
way; a parameter type without a sample is reported, so that one gets added here."""

import itertools
import re

import _zoruvero as z

# pybind11's own plumbing on every class: its `self` is any object, and it never reads it.
BINDING_PLUMBING = {"_pybind11_conduit_v1_"}

# A class without a constructor keeps CPython's slot wrapper as `__init__`: the interpreter checks
# its `self`, and it only raises.
SLOT_WRAPPER = type(object.__init__)


def classes():
    """Every class of the module, once (Tokenizer is a second name of BPETokenizer)."""
    seen = {}
    for name in sorted(vars(z)):
        value = getattr(z, name)
        if isinstance(value, type) and value.__module__ == "_zoruvero":
            seen.setdefault(id(value), value)
    return list(seen.values())


def functions():
    """Every module function, by name."""
    return {
        name: value
        for name, value in sorted(vars(z).items())
        if callable(value) and not isinstance(value, type) and not name.startswith("__")
    }


def is_class_level(value):
    """Static methods and static properties: their first argument, if any, is no instance."""
    return isinstance(value, (staticmethod, classmethod)) or (
        type(value).__name__ == "pybind11_static_property"
    )


def members(cls):
    """(label, callable) for every method and property accessor that takes `self`."""
    found = []
    for name, value in vars(cls).items():
        if name in BINDING_PLUMBING or is_class_level(value) or isinstance(value, SLOT_WRAPPER):
            continue
        if isinstance(value, property):
            for kind in ("fget", "fset"):
                accessor = getattr(value, kind)
                if accessor is not None:
                    found.append((f"{cls.__name__}.{name}.{kind}", accessor))
        elif callable(value) and not isinstance(value, type):
            found.append((f"{cls.__name__}.{name}", getattr(cls, name)))
    return found


def _split_top_level(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[<(":
            depth += 1
        elif ch in "]>)":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


_SIGNATURE = re.compile(r"^(?:\d+\. )?[A-Za-z_0-9]*\((.*)\) -> (.+)$")


def signatures(fn):
    """Parameter annotations of each overload, `self` included, parsed from the docstring."""
    found = []
    for line in (fn.__doc__ or "").splitlines():
        match = _SIGNATURE.match(line.strip())
        if not match or match.group(1) == "*args, **kwargs":
            continue
        params = []
        for param in _split_top_level(match.group(1)):
            if param in ("/", "*"):  # positional-only and keyword-only markers
                continue
            annotation = param.split(": ", 1)[1] if ": " in param else "object"
            params.append(annotation.split(" = ", 1)[0].strip())
        found.append(params)
    return found


class NoSample(Exception):
    pass


def _tokenizer():
    t = z.BPETokenizer(_config())
    t.train("ab ab abc")
    return t


def _config():
    c = z.BPETokenizerConfig()
    c.vocab_size = 12
    return c


def _model():
    return z.LanguageModel(10, 8, 4, 2, 8, 1)


def _dataset():
    d = z.CausalLMDataset()
    for tokens in ([1, 2, 3], [4, 5, 6, 7], [8, 9]):
        d.add_sequence(tokens)
    return d


# Ready instances of the classes that a default constructor does not make useful. Training and
# generation run on a small model and dataset, so no call on them takes long.
INSTANCES = {
    "Tensor": lambda: z.ones([2]),
    "Shape": lambda: z.Shape([2]),
    "Stride": lambda: z.Stride([1]),
    "BPETokenizer": _tokenizer,
    "BPETokenizerConfig": _config,
    "Optimizer": lambda: z.SGD(),
    "CausalLMBatch": lambda: z.make_causal_lm_batch(z.tensor([1, 2, 3])),
    "CausalLMDataset": _dataset,
    "LanguageModel": _model,
    "Trainer": lambda: z.Trainer(_model(), z.Adam()),
}

# Native interfaces without a Python class: a member that takes one refuses every Python argument.
NATIVE_ONLY = {"dakro::TrainerCallback"}


def takes_native_only(params):
    return any(annotation in NATIVE_ONLY for annotation in params)


def instance(cls):
    """A fresh instance of `cls`, or raises NoSample."""
    make = INSTANCES.get(cls.__name__)
    if make is not None:
        return make()
    if hasattr(cls, "__members__"):
        return next(iter(cls.__members__.values()))
    try:
        return cls()
    except TypeError as error:
        raise NoSample(f"no instance of {cls.__name__}: add one to INSTANCES") from error


def candidates(annotation):
    """Sample values for one parameter annotation, most useful first (made fresh per call)."""
    sequence = re.fullmatch(r"(?:collections\.abc\.Sequence|list)\[(.*)\]", annotation)
    if sequence:
        return [lambda make=make: [make()] for make in candidates(sequence.group(1))] + [
            lambda: []
        ]
    if annotation == "bool":
        return [lambda: True]
    if "SupportsInt" in annotation or annotation == "int":
        return [lambda: 0, lambda: 1]
    if "SupportsFloat" in annotation or annotation == "float":
        return [lambda: 1.0]
    if annotation == "str":
        return [lambda: "a"]
    if annotation == "bytes":
        return [lambda: b"a"]
    if annotation == "object":
        return [lambda: 1.0, lambda: [2], lambda: z.ones([2])]
    if annotation in NATIVE_ONLY:
        return [lambda: None, lambda: object()]
    if annotation.startswith("_zoruvero."):
        cls = getattr(z, annotation.split(".", 1)[1])
        instance(cls)  # raises NoSample early
        return [lambda: instance(cls)]
    raise NoSample(f"no sample for parameter type {annotation!r}: add one to candidates()")


def argument_lists(params, limit=64):
    """Argument lists (without `self`) for the parameters, as lists of zero-arg makers."""
    pools = [candidates(annotation) for annotation in params]
    return list(itertools.islice(itertools.product(*pools), limit))


def accepted_arguments(call, params):
    """The first argument list for `params` (as zero-arg makers) that `call(*args)` takes without
    a TypeError, or None. Any other exception counts as taken: the arguments matched."""
    for makers in argument_lists(params):
        try:
            call(*[make() for make in makers])
        except TypeError:
            continue
        except NoSample:
            raise
        except Exception:  # noqa: BLE001 - matched, then refused by the engine
            pass
        return makers
    return None


def unmade(cls):
    """An object of `cls` whose engine object was never made: `__new__` without `__init__`."""
    return cls.__new__(cls)
