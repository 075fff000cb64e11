"""Module start-up: version gate, module cache, attributes and the argument conventions."""

import importlib
import os
import re
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest

import _zoruvero as zv

SHIM = r"""
#include <stdlib.h>
const char* Py_GetVersion(void) { return getenv("FAKE_PY_VERSION"); }
"""


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    """A preloaded library that makes the interpreter report another version text."""
    folder = tmp_path_factory.mktemp("shim")
    source = folder / "shim.c"
    source.write_text(SHIM)
    library = folder / "shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    # An executable that holds libpython itself (Debian's python3) resolves the symbol to its own
    # copy before any preloaded library: the module would see the real version.
    env = dict(os.environ, LD_PRELOAD=str(library), FAKE_PY_VERSION="probe")
    probe = ("import ctypes; f = ctypes.pythonapi.Py_GetVersion; f.restype = ctypes.c_char_p; "
             "print(f().decode())")
    seen = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True,
                          check=True).stdout.strip()
    if seen != "probe":
        pytest.skip(f"{sys.executable} links libpython statically: its own Py_GetVersion wins "
                    "over a preloaded one")
    return library


def import_with_version(shim, version):
    env = dict(os.environ, LD_PRELOAD=str(shim), FAKE_PY_VERSION=version)
    script = textwrap.dedent(
        """
        try:
            import _zoruvero
            print("OK")
        except ImportError as e:
            print("ImportError:", e)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                            text=True, check=True)
    return result.stdout.strip()


@pytest.mark.parametrize("version", ["3.11.9 (main)", "3.11 extra", "3.11", "3.11.0+"])
def test_version_gate_accepts_3_11(version_shim, version):
    assert import_with_version(version_shim, version) == "OK"


@pytest.mark.parametrize("version", ["3.12.1 (main)", "3.110.0", "3.10.4", "2.7"])
def test_version_gate_refuses_other_versions(version_shim, version):
    assert import_with_version(version_shim, version) == (
        "ImportError: Python version mismatch: module was compiled for Python 3.11, but the "
        f"interpreter version is incompatible: {version}."
    )


def test_repeated_import_returns_the_first_module():
    first = sys.modules["_zoruvero"]
    shape_class = first.Shape
    del sys.modules["_zoruvero"]
    again = importlib.import_module("_zoruvero")
    assert again is first
    assert again.Shape is shape_class
    assert again.__version__ == "2.4.0"
    assert importlib.reload(again) is first


def test_module_attributes():
    assert zv.__version__ == "2.4.0"
    assert zv.__doc__.startswith("ZORUVERO")
    assert "\n" not in zv.__doc__
    assert zv.Float32 is zv.DType.Float32
    assert zv.CPU is zv.DeviceType.CPU


def test_version_is_written_once():
    """The module and the package metadata both take CMakeLists.txt's project version."""
    root = Path(__file__).resolve().parents[2]
    cmake = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    assert re.search(r"^project\(zoruvero VERSION (\S+) ", cmake, re.MULTILINE)[1] == zv.__version__
    pyproject = tomllib.loads((root / "pyproject.toml").read_text(encoding="utf-8"))
    assert "version" not in pyproject["project"]
    assert pyproject["project"]["dynamic"] == ["version"]
    # What the build backend's regex provider does with these settings.
    settings = pyproject["tool"]["scikit-build"]["metadata"]["version"]
    assert settings["provider"] == "scikit_build_core.metadata.regex"
    text = (root / settings["input"]).read_text(encoding="utf-8")
    assert re.search(settings["regex"], text, re.MULTILINE)["value"] == zv.__version__


def test_no_dynamic_attributes():
    shape = zv.Shape([1])
    with pytest.raises(AttributeError):
        shape.extra = 1


@pytest.mark.parametrize("bad", [-1, 2.0, "2", None, [2]])
def test_size_arguments_refuse_non_integers(bad):
    with pytest.raises(TypeError):
        zv.Shape([2]).__getitem__(bad)


def test_true_is_taken_as_one():
    assert zv.Shape([4, 5])[True] == 5


def test_size_argument_accepts_index_objects():
    class Index:
        def __index__(self):
            return 1

    assert zv.Shape([4, 5])[Index()] == 5


@pytest.mark.parametrize("bad", ["23", b"23"])
def test_text_is_not_a_list(bad):
    with pytest.raises(TypeError):
        zv.Shape(bad)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: zv.Shape([2])[1], IndexError, "Shape index out of range"),
        (lambda: zv.Stride([2])[3], IndexError, "Stride index out of range"),
        (lambda: zv.dtype_size(zv.DType(99)), RuntimeError, "Unknown DType"),
    ],
)
def test_engine_exceptions_are_translated(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert str(info.value) == message
    assert type(info.value) is error


# ---- None as self

import module_surface  # noqa: E402

MEMBERS = [member for cls in module_surface.classes() for member in module_surface.members(cls)]


def test_every_class_is_walked():
    walked = {label.split(".")[0] for label, _ in MEMBERS}
    assert {"Tensor", "Shape", "Stride", "Device", "BPETokenizer", "DType"} <= walked


@pytest.mark.parametrize("label, member", MEMBERS, ids=[label for label, _ in MEMBERS])
def test_none_as_self_raises_type_error(label, member, tmp_path, monkeypatch):
    """Each overload gets arguments that a real instance accepts (no TypeError), so the TypeError
    with None comes from `self` alone, not from the other arguments."""
    monkeypatch.chdir(tmp_path)  # members that write files write them here
    cls = getattr(zv, label.split(".")[0])
    overloads = module_surface.signatures(member)
    assert overloads, f"{label}: no signature in its docstring"
    for params in overloads:
        if module_surface.takes_native_only(params):
            for makers in module_surface.argument_lists(params[1:]):
                with pytest.raises(TypeError):
                    member(module_surface.instance(cls), *[make() for make in makers])
                with pytest.raises(TypeError):
                    member(None, *[make() for make in makers])
            continue
        chosen = module_surface.accepted_arguments(
            lambda *args: member(module_surface.instance(cls), *args), params[1:]
        )
        assert chosen is not None, f"{label}{params}: no sample arguments that an instance takes"
        with pytest.raises(TypeError):
            member(None, *[make() for make in chosen])


# ---- Objects whose engine object was never made

WALKER = Path(__file__).with_name("unmade_walk.py")
WALKS = [cls.__name__ for cls in module_surface.classes()] + ["--functions"]


@pytest.mark.parametrize("walk", WALKS)
def test_unmade_objects_are_refused(walk, tmp_path):
    """The walk calls every member of the class (or every module function) with unmade objects as
    `self` and as arguments; in a subprocess, so that a crash is reported with its call."""
    result = subprocess.run([sys.executable, str(WALKER), walk], cwd=tmp_path,
                            capture_output=True, text=True, timeout=600)
    lines = result.stdout.splitlines()
    calls = [line for line in lines if line.startswith("call ")]
    last = calls[-1] if calls else "before the first call"
    assert result.returncode >= 0, f"crashed with signal {-result.returncode} at {last}"
    assert not [line for line in lines if line.startswith("FAIL ")], result.stdout
    assert result.returncode == 0, result.stderr[-3000:]
    assert calls


FAILED_INIT = textwrap.dedent(
    """
    import _zoruvero as z
    obj = z.{cls}.__new__(z.{cls})
    try:
        obj.__init__({bad})
    except Exception as error:
        print(type(error).__name__)
    try:
        obj.{use}
    except TypeError as error:
        print(error)
    obj.__init__({good})
    print(obj.{use})
    """
)


@pytest.mark.parametrize(
    "cls, bad, good, use, failure, made",
    [
        ("LanguageModel", "10, 8, 5, 2, 8, 1", "10, 8, 4, 2, 8, 1", "embed_dim()", "ValueError",
         "4"),
        ("SGD", "-1.0", "0.5", "learning_rate()", "ValueError", "0.5"),
        ("Shape", "[-1]", "[2, 3]", "numel()", "TypeError", "6"),
        ("Trainer", "z.LanguageModel(10, 8, 4, 2, 8, 1), z.SGD(), z.TrainerConfig.__new__("
         "z.TrainerConfig)", "z.LanguageModel(10, 8, 4, 2, 8, 1), z.SGD()", "global_step()",
         "TypeError", "0"),
    ],
)
def test_object_of_a_failed_init_is_refused_until_made(cls, bad, good, use, failure, made):
    script = FAILED_INIT.format(cls=cls, bad=bad, good=good, use=use)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [failure, f"{cls} object was not initialised", made]
