"""Calls every member of one class, or every module function, with objects whose engine object was
never made (`Cls.__new__(Cls)`): as `self`, and in turn in each parameter of a class type. Every
such call must raise TypeError "<class> object was not initialised". The other arguments are ones
that a made object accepts, so the refusal comes from the unmade object alone.

    python tests/python/unmade_walk.py Shape
    python tests/python/unmade_walk.py --functions

prints "call <label>" before each call and "FAIL <label>: <why>" for a call that went wrong, so
that a crash is reported with the call that caused it. test_module.py runs it in a subprocess per
class. Calls that write files write them in the working directory.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _zoruvero as z  # noqa: E402
import module_surface as surface  # noqa: E402

# They make the object they are given, so an unmade `self` is what they expect.
CONSTRUCTORS = {"__init__", "__setstate__"}

REFUSAL = re.compile(r"(\w+) object was not initialised")


def module_classes(cls):
    """`cls` and its subclasses in the module: an unmade SGD is an unmade Optimizer too."""
    return [cls] + [sub for sub in cls.__subclasses__() if sub.__module__ == "_zoruvero"]


def refusal_names(cls):
    """The classes a refusal of an unmade `cls` may name: the one it is loaded as, or its own."""
    return {base.__name__ for base in cls.__mro__ if base.__module__ == "_zoruvero"}


def substitutes(annotation, owner):
    """(label, maker, names, strict) for each unmade object that fits one parameter. `strict`: the
    parameter is of that class, so the refusal must name it. An `object` parameter converts by
    hand and may refuse an object it does not read with another TypeError."""
    sequence = re.fullmatch(r"(?:collections\.abc\.Sequence|list)\[(.*)\]", annotation)
    if sequence:
        return [
            (f"[{label}]", lambda make=make: [make()], names, strict)
            for label, make, names, strict in substitutes(sequence.group(1), owner)
        ]
    if annotation.startswith("_zoruvero."):
        classes, strict = module_classes(getattr(z, annotation.split(".", 1)[1])), True
    elif annotation == "object" and owner is not None and hasattr(owner, "__members__"):
        classes, strict = [owner], True  # an enumeration compares with its own kind only
    elif annotation == "object":
        classes, strict = [z.Tensor, z.Shape], False
    else:
        return []
    return [
        (f"unmade {cls.__name__}", lambda cls=cls: surface.unmade(cls), refusal_names(cls), strict)
        for cls in classes
    ]


class Walk:
    def __init__(self):
        self.calls = 0
        self.failures = 0

    def check(self, label, call, args, names, strict):
        self.calls += 1
        print(f"call {label}", flush=True)
        try:
            call(*args)
        except TypeError as error:
            found = REFUSAL.fullmatch(str(error))
            if found and found.group(1) in names:
                return
            if found or strict:
                self.fail(label, f"TypeError {str(error)[:200]!r}, expected one naming {names}")
        except Exception as error:  # noqa: BLE001 - every other outcome is a failure
            self.fail(label, f"{type(error).__name__}: {str(error)[:200]}")
        else:
            self.fail(label, "returned")

    def fail(self, label, why):
        self.failures += 1
        print(f"FAIL {label}: {why}", flush=True)

    def overload(self, label, call, params, owner, unmade_self, first=0):
        """One overload: `call(*args)` with the parameters `params` (without `self`, numbered from
        `first`); the unmade `self` objects, if any, each with arguments a made object takes."""
        if surface.takes_native_only(params):
            # No argument converts, so no call with a made object gets past its arguments; the
            # unmade `self` is loaded first and refused all the same.
            makers = surface.argument_lists(params)[0]
        else:
            makers = surface.accepted_arguments(call, params)
            if makers is None:
                self.fail(label, f"no sample arguments that a made object takes for {params}")
                return
        for cls, bound in unmade_self:
            args = [make() for make in makers]
            self.check(f"{label} with unmade {cls.__name__} as self", bound, args,
                       refusal_names(cls), True)
        for position, annotation in enumerate(params):
            for name, make, names, strict in substitutes(annotation, owner):
                args = [m() for m in makers]
                args[position] = make()
                self.check(f"{label} with {name} as parameter {first + position}", call, args,
                           names, strict)

    def members(self, cls):
        for label, member in surface.members(cls):
            overloads = surface.signatures(member)
            if not overloads:
                self.fail(label, "no signature in its docstring")
                continue
            constructor = label.split(".")[1] in CONSTRUCTORS
            for params in overloads:
                if constructor:
                    call = lambda *a, member=member: member(surface.unmade(cls), *a)  # noqa: E731
                    unmade_self = []
                else:
                    call = lambda *a, member=member: member(surface.instance(cls), *a)  # noqa: E731
                    unmade_self = [
                        (sub, lambda *a, member=member, sub=sub: member(surface.unmade(sub), *a))
                        for sub in module_classes(cls)
                    ]
                self.overload(label, call, params[1:], cls, unmade_self, first=1)

    def functions(self):
        for name, fn in surface.functions().items():
            for params in surface.signatures(fn):
                self.overload(name, fn, params, None, [])


def main(argv):
    walk = Walk()
    if argv == ["--functions"]:
        walk.functions()
    else:
        (name,) = argv
        walk.members(getattr(z, name))
    print(f"{walk.calls} calls, {walk.failures} failed", flush=True)
    return 1 if walk.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
