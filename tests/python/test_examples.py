"""The examples as a user runs them: own-text training on a tiny corpus, a resume, generation in
a new process from another working directory, the fortunes job on made-up fortunes, and the
one-line messages for what cannot run and for Ctrl-C, which leave every file as it was, also
where another user planted links."""

import argparse
import ast
import hashlib
import importlib.util
import json
import math
import os
import random
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import types
from pathlib import Path

import pytest

import _zoruvero as z
import as_nobody
from as_nobody import open_tmp_path  # noqa: F401 (a fixture)

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
MATPLOTLIB_NOTE = ("matplotlib is missing, so no loss.png is drawn "
                   "(bash scripts/setup.sh installs it into .venv)")


# A script with some of its names replaced first: sys.argv[3] runs after the script's import, with
# the script's module as `script`. The fortunes job on a folder of made-up fortunes, so that an
# epoch takes a fraction of a second; a Ctrl-C at a chosen step.
PATCHED_JOB = ("import importlib, sys; sys.path.insert(0, sys.argv[1]); "
               "script = importlib.import_module(sys.argv[2]); exec(sys.argv[3]); "
               "sys.argv[:4] = [script.__file__]; script.main()")


def command_of(script, *args, fortunes=None, user=None, patch=None, examples=EXAMPLES):
    """The command line that runs script of the folder examples with args; train_fortunes.py on
    the fortunes folder given; with the code patch run before its main; as user nobody when user
    says so."""
    if fortunes is not None:
        patch = f"script.FORTUNES = {str(fortunes)!r}\n{patch or ''}"
    if patch is None:
        command = [sys.executable, str(examples / script)]
    else:
        command = [sys.executable, "-c", PATCHED_JOB, str(examples), Path(script).stem, patch]
    if user == "nobody":
        command = as_nobody.COMMAND + command
    return [*command, *map(str, args)]


def run(script, *args, cwd, env=None, **options):
    """script in a process of its own (see command_of)."""
    return subprocess.run(command_of(script, *args, **options), cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def ok(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout.splitlines()


def corpus_text(count=700):
    """count made-up words, the same every time: 700 make about 3.5 KB, varied enough that the
    tokenizer leaves some 1000 tokens, eight windows of the model's length."""
    rng = random.Random(7)
    syllables = ["ka", "lo", "mi", "ne", "ru", "ta", "shi", "po", "an", "el", "is", "or", "ve",
                 "du", "ga", "be"]
    words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 3)))
             for _ in range(count)]
    lines = [" ".join(words[i:i + 9]).capitalize() + "." for i in range(0, len(words), 9)]
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    folder = tmp_path_factory.mktemp("corpus")
    text = corpus_text()
    (folder / "part1.txt").write_text(text[:1800], encoding="utf-8")
    (folder / "part2.txt").write_text(text[1800:], encoding="utf-8")
    return [folder / "part1.txt", folder / "part2.txt"]


def fortunes_text():
    """Some 400 made-up fortunes in the form of a fortune file, each ended by a "%" line."""
    rng = random.Random(11)
    words = corpus_text().split()
    fortunes = [" ".join(rng.choice(words) for _ in range(rng.randint(3, 9))).capitalize()
                for _ in range(400)]
    return "".join(f"{fortune}\n%\n" for fortune in fortunes)


@pytest.fixture(scope="module")
def fortunes(tmp_path_factory):
    """A fortunes folder for train_fortunes.py, in place of the Debian package's."""
    folder = tmp_path_factory.mktemp("fortunes")
    (folder / "made-up").write_text(fortunes_text(), encoding="utf-8")
    return folder


@pytest.fixture(scope="module")
def fortunes_run(fortunes, tmp_path_factory):
    """One epoch of the fortunes job: its folder and output."""
    work = tmp_path_factory.mktemp("fortunes-job")
    lines = ok(run("train_fortunes.py", "--epochs", 1, cwd=work, fortunes=fortunes))
    return work / "fortunes-run", lines


@pytest.fixture(scope="module")
def trained(corpus, tmp_path_factory):
    """One epoch from scratch, then a resume to two: the folder and both runs' output."""
    work = tmp_path_factory.mktemp("trained")
    first = ok(run("train_text.py", *corpus, "--out", "run", "--epochs", 1, cwd=work))
    losses_after_one = json.loads((work / "run" / "losses.json").read_text())
    second = ok(run("train_text.py", *corpus, "--out", "run", "--epochs", 2, "--resume",
                    cwd=work))
    return work / "run", first, second, losses_after_one


def test_a_first_run_reports_its_data_progress_and_epoch(trained):
    _, first, _, _ = trained
    assert re.fullmatch(r"\d+ tokens from 2 file\(s\): \d+ windows for training \(\d+ tokens\), "
                        r"1 for validation; vocabulary of \d+ \(\d+\.\d s\)", first[0])
    progress = [line for line in first if " batches " in line]
    assert progress and all(
        re.fullmatch(r"epoch 1/1  \d+/\d+ batches  train loss \d+\.\d{3}  \d+ tokens/s  "
                     r"\d+ s left", line) for line in progress)
    epoch = [line for line in first if line.startswith("epoch 1/1  train loss")]
    assert len(epoch) == 1
    assert re.fullmatch(r"epoch 1/1  train loss \d+\.\d{3}  validation loss \d+\.\d{3}  "
                        r"perplexity \d+\.\d  \d+ tokens/s  \d+ s", epoch[0])


def load_tokenizer(folder, monkeypatch):
    """The tokenizer file names its vocabulary file by a bare name, seen from inside folder."""
    with monkeypatch.context() as m:
        m.chdir(folder)
        return z.BPETokenizer.load("text.bpe")


def test_the_folder_holds_what_loads_the_model_again(corpus, trained, monkeypatch):
    folder, _, _, _ = trained
    info = json.loads((folder / "model.json").read_text())
    assert json.loads((folder / "inputs.json").read_text()) == {"files": [
        {"path": str(path), "sha256": hashlib.sha256(path.read_bytes()).hexdigest()}
        for path in corpus]}
    assert info["special_ids"] == {"pad": 0, "unk": 1, "bos": 2, "eos": 3}
    assert info["tokenizer"] == "text.bpe" and info["weights"] == "text.weights"
    assert info["model"]["vocab_size"] == load_tokenizer(folder, monkeypatch).vocab_size()
    # The sizes alone rebuild a model that the saved weights fit.
    z.LanguageModel(**info["model"]).load_weights(str(folder / info["weights"]))
    for name in ("text.bpe", "text.bpe.vocab", "text.weights", "text.ckpt"):
        assert (folder / name).stat().st_size > 0


def test_a_resume_goes_on_from_the_checkpoint_and_keeps_the_curve(trained):
    folder, first, second, losses_after_one = trained
    windows = int(re.search(r"(\d+) windows for training", first[0]).group(1))
    assert second[1] == f"resumed after epoch 1 (step {math.ceil(windows / 4)})"
    assert any(line.startswith("epoch 2/2  train loss") for line in second)
    assert not any(line.startswith("epoch 1/") for line in second)
    losses = json.loads((folder / "losses.json").read_text())
    for kind in ("train", "validation"):
        assert losses[kind][0] == losses_after_one[kind][0]
        assert [p[0] for p in losses[kind]] == [1, 2]
        assert losses[kind][1][1] == 2 * losses[kind][0][1]  # tokens seen
    if HAVE_MATPLOTLIB:
        assert (folder / "loss.png").read_bytes().startswith(PNG_SIGNATURE)
    else:
        assert not (folder / "loss.png").exists()


def test_a_resumed_run_ends_with_the_bits_of_one_run(corpus, trained, tmp_path):
    folder, _, _, _ = trained
    ok(run("train_text.py", *corpus, "--out", "run", "--epochs", 2, cwd=tmp_path))
    for name in ("text.weights", "losses.json"):
        assert (tmp_path / "run" / name).read_bytes() == (folder / name).read_bytes()


def test_a_resume_of_a_run_without_a_digest_records_one(corpus, trained, tmp_path):
    """A folder of an earlier version keeps no digest of its files: its resume is taken as one on
    the files it trained on, and is checked from then on."""
    folder, _, _, _ = trained
    shutil.copytree(folder, tmp_path / "run")
    (tmp_path / "run" / "inputs.json").unlink()
    ok(run("train_text.py", *corpus, "--out", "run", "--epochs", 3, "--resume", cwd=tmp_path))
    assert (tmp_path / "run" / "inputs.json").read_bytes() == (folder / "inputs.json").read_bytes()
    result = run("train_text.py", corpus[1], corpus[0], "--out", "run", "--epochs", 4,
                 "--resume", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("--resume on other text: ")


def test_generate_loads_a_moved_folder_from_another_working_directory(trained, tmp_path):
    folder, _, _, _ = trained
    moved = tmp_path / "moved"
    shutil.copytree(folder, moved)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    prompts = ["Kalo mi", "Ta"]
    lines = ok(run("generate.py", os.path.join("..", "moved"), *prompts, "--max-new-tokens", 8,
                   cwd=elsewhere))
    assert len(lines) == 2
    for prompt, line in zip(prompts, lines):
        assert re.fullmatch(re.escape(repr(prompt)) + r" -> (['\"]).+\1", line)
    sampled = ok(run("generate.py", moved, *prompts, "--temperature", 0.8, cwd=elsewhere))
    assert len(sampled) == 2 and sampled != lines


def test_generate_stops_at_the_end_token_that_model_json_names(trained, tmp_path, monkeypatch):
    folder, _, _, _ = trained
    shutil.copytree(folder, tmp_path / "run")
    info_path = tmp_path / "run" / "model.json"
    info = json.loads(info_path.read_text())
    tokenizer = load_tokenizer(folder, monkeypatch)
    model = z.LanguageModel(**info["model"])
    model.load_weights(str(folder / "text.weights"))
    prompt = tokenizer.encode("Ka", True, False)
    settings = z.GenerationConfig()
    settings.max_new_tokens = 1
    first = z.generate(model, z.tensor(prompt), settings).tolist()[-1]
    info["special_ids"]["eos"] = first  # what the model says first now ends the continuation
    info_path.write_text(json.dumps(info))
    # More new tokens than the model's length, which no continuation goes past.
    lines = ok(run("generate.py", "run", "Ka", "--max-new-tokens", 2**64, cwd=tmp_path))
    assert lines == [f"'Ka' -> {tokenizer.decode([first])!r}"]


def replacing_matplotlib(folder, package):
    """An environment in which `import matplotlib` runs the code package."""
    (folder / "matplotlib").mkdir(parents=True)
    (folder / "matplotlib" / "__init__.py").write_text(package)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(folder), env.get("PYTHONPATH")]))
    return env


BLOCKED = "raise ImportError('blocked for this test')\n"


@pytest.mark.parametrize("package, note", [
    pytest.param(BLOCKED, MATPLOTLIB_NOTE, id="without matplotlib"),
    pytest.param("def use(backend):\n    raise RuntimeError('no backend in this test')\n",
                 "run/loss.png is not drawn (RuntimeError: no backend in this test); training "
                 "goes on", id="a drawing that fails"),
])
def test_without_a_drawing_training_goes_on_with_a_one_line_note(package, note, corpus, tmp_path):
    env = replacing_matplotlib(tmp_path / "blocker", package)
    result = run("train_text.py", *corpus, "--out", "run", "--epochs", 2, cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [note]  # on standard error, once, though two epochs ended
    assert note not in result.stdout
    assert not (tmp_path / "run" / "loss.png").exists()
    for name in ("losses.json", "text.weights", "text.ckpt"):
        assert (tmp_path / "run" / name).exists()


@pytest.mark.skipif(not HAVE_MATPLOTLIB, reason="draws the loss curve, which takes matplotlib")
def test_a_file_name_that_is_not_utf8_is_drawn_in_the_title(corpus, tmp_path):
    name = os.fsdecode(b"caf\xe9 $x^$.txt")  # and a "$", which is no formula in a title
    shutil.copy(corpus[0], tmp_path / name)
    shutil.copy(corpus[1], tmp_path / "part2.txt")
    result = run("train_text.py", name, "part2.txt", "--out", "run", "--epochs", 1, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert (tmp_path / "run" / "loss.png").read_bytes().startswith(PNG_SIGNATURE)
    assert (tmp_path / "run" / "text.ckpt").exists()


def snapshot(folder):
    """Every file under folder by path: its bytes, or what it is when it is no regular file."""
    def content(path):
        if path.is_symlink():
            return "link to " + os.readlink(path)
        if path.is_fifo():
            return "FIFO"
        return None if path.is_dir() else path.read_bytes()
    return {str(path.relative_to(folder)): content(path) for path in sorted(folder.rglob("*"))}


# What prepare makes of a file.
FOLDER, FIFO, HALF, DEVICE = "a folder", "a FIFO", "its first half", "a link to /dev/null"
OPEN = "a folder that everyone can write, not sticky"


def too_large(info):
    """model.json of a model whose parameters no memory holds."""
    value = json.loads(info)
    value["model"]["vocab_size"] = 2**40
    return json.dumps(value).encode()


def prepare(work, corpus, folder, trained, fortunes_run):
    """The files that the mistakes name, and the run folder given: its name, or its name (or
    None) and what becomes of files in work, by path (bytes to hold, FOLDER, OPEN, FIFO, HALF, a
    function of the bytes it held, or None for none)."""
    folder, changes = folder if isinstance(folder, tuple) else (folder, {})
    (work / "sub").mkdir()
    for name, data in {"empty.txt": b"", "blank.txt": b" \n\n\t\n", "binary.txt": b"abc\xff",
                       "short.txt": b"hello", "afile": b"not a folder"}.items():
        (work / name).write_bytes(data)
    for path in corpus:  # the same bytes as the files the run trained on, under other names
        shutil.copy(path, work / path.name)
    text_run, _, _, _ = trained
    if folder == "run":
        shutil.copytree(text_run, work / "run")
    elif folder in ("model.json", "text.ckpt"):
        (work / "run").mkdir()
        shutil.copy(text_run / folder, work / "run")
    elif folder == "fortunes-run":
        shutil.copytree(fortunes_run[0], work / "fortunes-run")
    for name, change in changes.items():
        path = work / name
        if change == OPEN:
            path.mkdir(exist_ok=True)
            path.chmod(0o777)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        data = path.read_bytes() if path.exists() else b""
        if path.exists():
            path.unlink()
        if callable(change):
            path.write_bytes(change(data))
        elif change == FOLDER:
            path.mkdir()
        elif change == FIFO:
            os.mkfifo(path)
        elif change == DEVICE:
            path.symlink_to("/dev/null")
        elif change == HALF:
            path.write_bytes(data[:len(data) // 2])
        elif change is not None:
            path.write_bytes(change)


def check_refused(result, expected):
    """One line on standard error and a non-zero status; argparse's own message after its usage
    for an argument it refuses."""
    assert result.stdout == "" and "Traceback" not in result.stderr, result.stderr
    if ": error: argument " in expected:
        assert result.returncode == 2 and result.stderr.startswith("usage: ")
        assert result.stderr.splitlines()[-1] == expected
    else:
        assert (result.returncode, result.stderr) == (1, expected + "\n")


TEXT, FORTUNES, GENERATE = "train_text.py", "train_fortunes.py", "generate.py"
PARTS = ["part1.txt", "part2.txt"]
HOLDS_RUN = ("{d} holds a run already: add --resume to go on with it, or start over with another "
             "--out or after removing {d}")
OTHER_TEXT = ("--resume on other text: the run in run was trained on {part1}, {part2} (give those "
              "files, or start over with another --out)")
TEMPERATURE = "generate.py: error: argument --temperature: must be a finite number of 0 or more, "
TOO_HOT = ("generate.py: error: argument --temperature: must be at most 3.4028235e+38, the largest "
           "float, not ")
EMPTY_OUT = "{}: error: argument --out: must name a folder, not an empty path"
NOT_UTF8_OUT = "{}: error: argument --out: not UTF-8 text (byte 0xff at offset 3)"


def no_folder_at(path):
    """A case of the mistakes below: --out where the system makes no folder (under /proc), with
    the system's reason; for root, who may write every folder."""
    try:
        os.mkdir(path)
        os.rmdir(path)
        reason = None
    except OSError as e:
        reason = e.strerror
    return pytest.param(TEXT, [*PARTS, "--out", path], None,
                        f"--out {path}: cannot make {path} ({reason})", id=f"--out {path}",
                        marks=pytest.mark.skipif(os.geteuid() != 0 or reason is None,
                                                 reason=f"as root, and {path} cannot be made"))


RESUME = [*PARTS, "--out", "run", "--resume", "--epochs", 3]


@pytest.mark.parametrize("script, args, folder, expected", [
    pytest.param(TEXT, ["part1.txt", "--out", "out", "--resume"], None,
                 "nothing to resume: out/text.ckpt does not exist (run without --resume)",
                 id="resume"),
    pytest.param(TEXT, ["part1.txt", "missing.txt", "--out", "out"], None,
                 "missing.txt: No such file or directory", id="missing"),
    pytest.param(TEXT, ["sub", "--out", "out"], None, "sub: Is a directory", id="directory"),
    pytest.param(TEXT, ["empty.txt", "--out", "out"], None, "empty.txt is empty", id="empty"),
    pytest.param(TEXT, ["blank.txt", "--out", "out"], None,
                 "blank.txt holds no text, only white space", id="blank"),
    pytest.param(TEXT, ["binary.txt", "--out", "out"], None,
                 "binary.txt: not UTF-8 text (byte 0xff at offset 3)", id="binary"),
    pytest.param(TEXT, ["short.txt", "--out", "out"], None,
                 "too little text: 7 tokens make one window of 128, and training and validation "
                 "need one each", id="short"),
    pytest.param(TEXT, ["short.txt", "--out", "run"], "run", HOLDS_RUN.format(d="run"),
                 id="a new run into a run"),
    pytest.param(TEXT, [*PARTS, "--out", "run"], "text.ckpt", HOLDS_RUN.format(d="run"),
                 id="a new run into a checkpoint"),
    pytest.param(TEXT, [*PARTS, "--out", "run", "--resume"], "model.json",
                 "nothing to resume: run/text.ckpt does not exist (run without --resume)",
                 id="a resume of a run without checkpoint"),
    pytest.param(TEXT, ["short.txt", "--out", "run", "--resume", "--epochs", 3], "run",
                 OTHER_TEXT, id="a resume on other text"),
    pytest.param(TEXT, ["part2.txt", "part1.txt", "--out", "run", "--resume", "--epochs", 3],
                 "run", OTHER_TEXT, id="a resume on the files in another order"),
    pytest.param(TEXT, [*PARTS, "--out", "run", "--resume", "--epochs", 2], "run",
                 "nothing to do: the run in run is at epoch 2, and --epochs 2 asks for no more "
                 "(give --epochs 3 or more to go on)", id="a resume with nothing to do"),
    pytest.param(TEXT, [*PARTS, "--out", "afile"], None, "--out afile: afile is not a folder",
                 id="--out a file"),
    pytest.param(TEXT, [*PARTS, "--out", "afile/run"], None,
                 "--out afile/run: afile is not a folder", id="--out below a file"),
    pytest.param(TEXT, [*PARTS, "--out", "out", "--epochs", 0], None,
                 "train_text.py: error: argument --epochs: must be at least 1, not 0",
                 id="--epochs 0"),
    pytest.param(TEXT, [*PARTS, "--out", "out", "--epochs", -1], None,
                 "train_text.py: error: argument --epochs: must be at least 1, not -1",
                 id="--epochs -1"),
    pytest.param(TEXT, [*PARTS, "--out", "out", "--epochs", 10**30], None,
                 f"train_text.py: error: argument --epochs: must be at most 10000, not {10**30}",
                 id="a huge --epochs"),
    pytest.param(TEXT, [*PARTS, "--out", "new\nrun"], None,
                 "train_text.py: error: argument --out: must not hold a line break",
                 id="--out with a line break"),
    pytest.param(TEXT, [*PARTS, "--out", "open/sub/run"],
                 (None, {"open": OPEN, "open/sub": FOLDER}),
                 "--out open/sub/run: open lets other users write into it and is not sticky, so "
                 "they could rename the run folder away", id="--out below a folder open to all"),
    pytest.param(TEXT, RESUME, ("run", {"run": OPEN}),
                 "--out run: run lets other users write into it and is not sticky, so they could "
                 "rename the run folder away", id="a resume of a run folder open to all"),
    pytest.param(FORTUNES, ["--resume", "--out", "nothing-here"], None,
                 "nothing to resume: nothing-here/fortunes.ckpt does not exist "
                 "(run without --resume)", id="fortunes: resume"),
    pytest.param(FORTUNES, [], "fortunes-run", HOLDS_RUN.format(d="fortunes-run"),
                 id="fortunes: a new run into a run"),
    pytest.param(FORTUNES, ["--resume", "--epochs", 1], "fortunes-run",
                 "nothing to do: the run in fortunes-run is at epoch 1, and --epochs 1 asks for no "
                 "more (give --epochs 2 or more to go on)", id="fortunes: nothing to do"),
    pytest.param(FORTUNES, ["--out", "afile/run"], None, "--out afile/run: afile is not a folder",
                 id="fortunes: --out below a file"),
    pytest.param(FORTUNES, ["--epochs", 0], None,
                 "train_fortunes.py: error: argument --epochs: must be at least 1, not 0",
                 id="fortunes: --epochs 0"),
    pytest.param(GENERATE, ["run", "Ka", "--temperature", -1], "run", TEMPERATURE + "not -1",
                 id="generate: --temperature -1"),
    pytest.param(GENERATE, ["run", "Ka", "--temperature", "nan"], "run", TEMPERATURE + "not nan",
                 id="generate: --temperature nan"),
    pytest.param(GENERATE, ["run", "Ka", "--temperature", "inf"], "run", TEMPERATURE + "not inf",
                 id="generate: --temperature inf"),
    pytest.param(GENERATE, ["run", "Ka", "--max-new-tokens", -1], "run",
                 "generate.py: error: argument --max-new-tokens: must be at least 0, not -1",
                 id="generate: --max-new-tokens -1"),
    # Paths that reach another folder than the one checked, and files that are no files.
    pytest.param(TEXT, [*PARTS, "--out", ""], None, EMPTY_OUT.format(TEXT), id="--out empty"),
    pytest.param(TEXT, [*PARTS, "--out", "newdir/../run"], "run", HOLDS_RUN.format(d="run"),
                 id="--out through .. into a run"),
    pytest.param(TEXT, ["fifo", "--out", "out"], (None, {"fifo": FIFO}),
                 "fifo: not a regular file (a FIFO)", id="a FIFO"),
    pytest.param(TEXT, ["/dev/zero", "--out", "out"], None,
                 "/dev/zero: not a regular file (a character device)", id="/dev/zero"),
    pytest.param(TEXT, [*PARTS, "--out", "out"], (None, {"out/text.weights": FOLDER}),
                 "out/text.weights: Is a directory", id="a folder at the weights"),
    pytest.param(TEXT, RESUME, ("run", {"run/inputs.json": FOLDER}),
                 "run/inputs.json: Is a directory", id="a folder at inputs.json"),
    pytest.param(TEXT, RESUME, ("run", {"run/text.ckpt": FIFO}),
                 "run/text.ckpt: not a regular file (a FIFO)", id="a FIFO at the checkpoint"),
    pytest.param(TEXT, [*PARTS, "--out", "out"], (None, {"out/model.json": DEVICE}),
                 "out/model.json: not a regular file (a character device)",
                 id="a device at model.json"),
    pytest.param(TEXT, [*PARTS, "--out", os.fsdecode(b"run\xff")], None,
                 NOT_UTF8_OUT.format(TEXT), id="--out not UTF-8"),
    pytest.param(FORTUNES, ["--out", os.fsdecode(b"run\xff")], None,
                 NOT_UTF8_OUT.format(FORTUNES), id="fortunes: --out not UTF-8"),
    no_folder_at("/proc/x"),
    no_folder_at("/sys/x"),
    pytest.param(FORTUNES, ["--out", ""], None, EMPTY_OUT.format(FORTUNES),
                 id="fortunes: --out empty"),
    pytest.param(FORTUNES, ["--out", "newdir/../fortunes-run"], "fortunes-run",
                 HOLDS_RUN.format(d="fortunes-run"), id="fortunes: --out through .. into a run"),
    pytest.param(GENERATE, ["run", os.fsdecode(b"Ka\xff")], "run",
                 "generate.py: error: argument PROMPT: not UTF-8 text (byte 0xff at offset 2)",
                 id="generate: a prompt that is not UTF-8"),
    pytest.param(GENERATE, ["afile", "Ka"], None, "afile is not a folder",
                 id="generate: DIR a file"),
    pytest.param(GENERATE, ["run", "Ka", "--temperature", "1e39"], "run", TOO_HOT + "1e39",
                 id="generate: --temperature 1e39"),
    pytest.param(GENERATE, ["run", "Ka", "--temperature", "1e308"], "run", TOO_HOT + "1e308",
                 id="generate: --temperature 1e308"),
    # Damaged files of a run, found before anything is printed or trained.
    pytest.param(TEXT, RESUME, ("run", {"run/text.ckpt": HALF}),
                 "run/text.ckpt: Failed to read optimizer vector", id="a truncated checkpoint"),
    pytest.param(TEXT, RESUME, ("run", {"run/model.json": b"{"}),
                 "run/model.json: not valid JSON (Expecting property name enclosed in double "
                 "quotes: line 1 column 2 (char 1))", id="a model.json that is no JSON"),
    pytest.param(TEXT, RESUME, ("run", {"run/model.json": b'{"model": [512]}'}),
                 'run/model.json: "model" is a list, not an object', id="a model.json of a list"),
    pytest.param(TEXT, RESUME, ("run", {"run/inputs.json": b"[]"}),
                 "run/inputs.json: the file is a list, not an object", id="an inputs.json list"),
    pytest.param(TEXT, RESUME, ("run", {"run/inputs.json": b'{"files": [{"path": "a"}]}'}),
                 'run/inputs.json: "files"[0]."sha256" is missing',
                 id="an inputs.json without a digest"),
    pytest.param(TEXT, RESUME, ("run", {"run/losses.json": b""}),
                 "run/losses.json: not valid JSON (Expecting value: line 1 column 1 (char 0))",
                 id="an empty losses.json"),
    pytest.param(TEXT, RESUME, ("run", {"run/losses.json": b'{"train": [[1, 9]]}'}),
                 'run/losses.json: "train"[0] is a list of 2, not of 3',
                 id="a losses.json of short points"),
    pytest.param(TEXT, RESUME, ("run", {"run/text.bpe.vocab": None}),
                 "run/text.bpe.vocab: No such file or directory", id="no vocabulary"),
    pytest.param(TEXT, RESUME, ("run", {"run/text.bpe": HALF}),
                 "run/text.bpe: BPETokenizer::load: invalid right token",
                 id="a truncated tokenizer"),
    pytest.param(FORTUNES, ["--resume", "--epochs", 2],
                 ("fortunes-run", {"fortunes-run/fortunes.ckpt": HALF}),
                 "fortunes-run/fortunes.ckpt: Failed to read optimizer vector",
                 id="fortunes: a truncated checkpoint"),
    pytest.param(FORTUNES, ["--resume", "--epochs", 2],
                 ("fortunes-run", {"fortunes-run/losses.json": b"[]"}),
                 "fortunes-run/losses.json: the file is a list, not an object",
                 id="fortunes: a losses.json list"),
    pytest.param(FORTUNES, ["--resume", "--epochs", 2],
                 ("fortunes-run", {"fortunes-run/fortunes.bpe.vocab": None}),
                 "fortunes-run/fortunes.bpe.vocab: No such file or directory",
                 id="fortunes: no vocabulary"),
    pytest.param(GENERATE, ["run", "Ka"], ("run", {"run/text.weights": HALF}),
                 "run/text.weights: ZORUVERO: gagal membaca parameter.",
                 id="generate: truncated weights"),
    pytest.param(GENERATE, ["run", "Ka"], ("run", {"run/text.bpe": HALF}),
                 "run/text.bpe: BPETokenizer::load: invalid right token",
                 id="generate: a truncated tokenizer"),
    pytest.param(GENERATE, ["run", "Ka"], ("run", {"run/model.json": b"[1, 2]"}),
                 "run/model.json: the file is a list, not an object",
                 id="generate: a model.json list"),
    pytest.param(GENERATE, ["run", "Ka"], ("run", {"run/model.json": too_large}),
                 "run/model.json: no model of these sizes (not enough memory for its parameters)",
                 id="generate: a model.json of a model too large for memory"),
    pytest.param(GENERATE, ["run", "Ka"], ("run", {"run/model.json": b"\xff"}),
                 "run/model.json: not valid JSON ('utf-8' codec can't decode byte 0xff in "
                 "position 0: invalid start byte)", id="generate: a model.json of no text"),
    pytest.param(GENERATE, ["run", "Ka"], ("run", {"run/text.bpe.vocab": None}),
                 "run/text.bpe.vocab: No such file or directory", id="generate: no vocabulary"),
])
def test_a_mistake_is_refused_in_one_line_and_changes_no_file(script, args, folder, expected,
                                                              corpus, trained, fortunes,
                                                              fortunes_run, tmp_path):
    prepare(tmp_path, corpus, folder, trained, fortunes_run)
    before = snapshot(tmp_path)
    result = run(script, *args, cwd=tmp_path, fortunes=fortunes if script == FORTUNES else None)
    check_refused(result, expected.format(part1=corpus[0], part2=corpus[1]))
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("args, folder, expected", [
    pytest.param([*PARTS, "--out", "run", "--resume", "--epochs", 3], "run",
                 "--out run: run is not writable", id="a resume of root's run"),
    pytest.param([*PARTS, "--out", "new/run"], None, "--out new/run: . is not writable",
                 id="a new run in root's folder"),
])
def test_a_folder_that_the_user_cannot_write_is_refused_before_training(
        args, folder, expected, corpus, trained, fortunes_run, open_tmp_path):
    as_nobody.skip_unless_possible(EXAMPLES / TEXT, *(EXAMPLES / "kit").glob("*.py"))
    prepare(open_tmp_path, corpus, folder, trained, fortunes_run)
    before = snapshot(open_tmp_path)
    check_refused(run(TEXT, *args, cwd=open_tmp_path, user="nobody"), expected)
    assert snapshot(open_tmp_path) == before


NOBODY = 65534
OTHERS_LINK = "another user's link in a sticky, world-writable folder, which is not followed"
OTHERS_FILE = "another user's file in a sticky, world-writable folder, which is not written over"


@pytest.fixture(scope="module")
def kit():
    """The package that the scripts share, imported as they import it."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        return types.SimpleNamespace(**{name: importlib.import_module(f"kit.{name}")
                                        for name in ("arguments", "folder", "progress")})
    finally:
        sys.path.remove(str(EXAMPLES))


def plant_link(path, target, owner):
    path.symlink_to(target)
    os.lchown(path, owner, owner)


@pytest.mark.parametrize("mode, owner, links, path, refused_at", [
    pytest.param(0o1777, 0, {"run": ("../target", NOBODY)}, "shared/run", "shared/run",
                 id="another user's link"),
    pytest.param(0o1777, 0, {"link": ("../target", NOBODY)}, "shared/link/run", "shared/link",
                 id="another user's link on the way"),
    pytest.param(0o1777, 0, {"mine": ("theirs", 0), "theirs": ("../target", NOBODY)},
                 "shared/mine", "shared/theirs", id="another user's link in a chain"),
    pytest.param(0o1777, 0, {"mine": ("../target", 0)}, "shared/mine", None,
                 id="this user's link"),
    pytest.param(0o1777, NOBODY, {"run": ("../target", NOBODY)}, "shared/run", None,
                 id="the folder owner's link"),
    pytest.param(0o0777, 0, {"run": ("../target", NOBODY)}, "shared/run", None,
                 id="a folder that is not sticky"),
    pytest.param(0o1755, 0, {"run": ("../target", NOBODY)}, "shared/run", None,
                 id="a sticky folder that others cannot write"),
])
def test_out_follows_a_link_where_the_engines_saves_follow_it(mode, owner, links, path,
                                                              refused_at, kit, tmp_path,
                                                              monkeypatch):
    """--out is resolved as the engine's saves resolve a path: the engine itself is the reference
    for which links it follows, and where the run's files then go."""
    if os.geteuid() != 0:
        pytest.skip("plants links of user nobody, which takes root")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "target").mkdir()
    shared = tmp_path / "shared"
    shared.mkdir()
    for name, (target, uid) in links.items():
        plant_link(shared / name, target, uid)
    os.chown(shared, owner, owner)
    shared.chmod(mode)
    model = z.LanguageModel(8, 4, 4, 1, 8, 1)
    if refused_at:
        with pytest.raises(argparse.ArgumentTypeError) as refusal:
            kit.arguments.out_folder(path)
        assert str(refusal.value) == f"{refused_at}: {OTHERS_LINK}"
        with pytest.raises(RuntimeError, match="tidak dapat membuka file weights"):
            model.save_weights(f"{path}/w")
        assert not any((tmp_path / "target").iterdir())
    else:
        assert kit.arguments.out_folder(path) == "target"
        model.save_weights(f"{path}/w")
        assert (tmp_path / "target" / "w").exists()


THEIRS = "--out shared/{0}: shared/{0} belongs to another user (nobody)"


@pytest.mark.parametrize("script, args, expected", [
    pytest.param(TEXT, [*PARTS, "--out", "shared/run"],
                 f"{TEXT}: error: argument --out: shared/run: {OTHERS_LINK}",
                 id="--out through another user's link in a sticky folder"),
    pytest.param(TEXT, [*PARTS, "--out", "shared/theirs"], THEIRS.format("theirs"),
                 id="a folder of another user, with links to root's files"),
    pytest.param(TEXT, [*PARTS, "--out", "shared/their-run", "--resume", "--epochs", 3],
                 THEIRS.format("their-run"), id="a resume of another user's run"),
    pytest.param(TEXT, [*PARTS, "--out", "shared/open-run"],
                 f"shared/open-run/text.weights: {OTHERS_LINK}",
                 id="another user's link in a run folder that everyone can write"),
    pytest.param(TEXT, [*PARTS, "--out", "shared/open-run-file"],
                 f"shared/open-run-file/text.weights: {OTHERS_FILE}",
                 id="another user's file in a run folder that everyone can write"),
    pytest.param(FORTUNES, ["--out", "shared/run"],
                 f"{FORTUNES}: error: argument --out: shared/run: {OTHERS_LINK}",
                 id="fortunes: --out through another user's link in a sticky folder"),
    pytest.param(FORTUNES, ["--out", "shared/theirs"], THEIRS.format("theirs"),
                 id="fortunes: a folder of another user"),
    pytest.param(TEXT, [*PARTS, "--out", "shared/theirs/new/run"],
                 "--out shared/theirs/new/run: shared/theirs belongs to another user (nobody), who "
                 "could rename the run folder away", id="a new run below a folder of another user"),
])
def test_root_writes_nothing_through_what_another_user_planted(script, args, expected, corpus,
                                                                trained, fortunes, tmp_path):
    """In a sticky folder that everyone can write, such as /tmp, user nobody plants a link to a
    folder of root's, a folder of links to root's files, a run of their own, and a link to a
    file of root's or a file of their own in a run folder of root's that everyone can write:
    root's run is refused in one line, and every file stays as it was."""
    if os.geteuid() != 0:
        pytest.skip("plants files of user nobody, which takes root")
    for path in corpus:
        shutil.copy(path, tmp_path / path.name)
    own = tmp_path / "root-only"
    own.mkdir(mode=0o700)
    for name in ("model.json", "text.bpe", "text.bpe.vocab", "text.weights", "text.ckpt"):
        (own / name).write_bytes(b"root's own\n")
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    plant_link(shared / "run", "../root-only", NOBODY)
    (shared / "theirs").mkdir()
    for name in ("text.bpe", "text.bpe.vocab", "text.weights"):
        plant_link(shared / "theirs" / name, f"../../root-only/{name}", NOBODY)
    os.chown(shared / "theirs", NOBODY, NOBODY)
    (shared / "open-run").mkdir()
    (shared / "open-run").chmod(0o1777)
    plant_link(shared / "open-run" / "text.weights", "../../root-only/text.weights", NOBODY)
    (shared / "open-run-file").mkdir()
    (shared / "open-run-file").chmod(0o1777)
    (shared / "open-run-file" / "text.weights").write_bytes(b"nobody's\n")
    os.chown(shared / "open-run-file" / "text.weights", NOBODY, NOBODY)
    shutil.copytree(trained[0], shared / "their-run")
    for path in [shared / "their-run", *(shared / "their-run").iterdir()]:
        os.chown(path, NOBODY, NOBODY)
    before = snapshot(tmp_path)
    check_refused(run(script, *args, cwd=tmp_path,
                      fortunes=fortunes if script == FORTUNES else None), expected)
    assert snapshot(tmp_path) == before


def test_a_run_writes_through_no_link_or_fifo_planted_at_its_new_files(corpus, tmp_path):
    """In a run folder that everyone can write (sticky, as /tmp is), user nobody plants links to
    a file of root's and a FIFO at names of the form that the saves' new files take: the run
    leaves what was planted as it was."""
    if os.geteuid() != 0:
        pytest.skip("plants files of user nobody, which takes root")
    secret = tmp_path / "secret"
    secret.write_bytes(b"root's own\n")
    secret.chmod(0o600)
    folder = tmp_path / "run"
    folder.mkdir()
    folder.chmod(0o1777)
    fixed = "00" * 6
    for name in ("model.json", "inputs.json", "loss.png"):
        plant_link(folder / f".{name}.{fixed}.tmp", secret, NOBODY)
    os.mkfifo(folder / f".losses.json.{fixed}.tmp")
    os.chown(folder / f".losses.json.{fixed}.tmp", NOBODY, NOBODY)
    planted = snapshot(folder)
    ok(run(TEXT, *corpus, "--out", "run", "--epochs", 1, cwd=tmp_path))
    assert secret.read_bytes() == b"root's own\n"
    after = snapshot(folder)
    assert {name: after[name] for name in planted} == planted
    assert set(after) - set(planted) == {
        "model.json", "inputs.json", "losses.json", "text.bpe", "text.bpe.vocab", "text.weights",
        "text.ckpt", ".lock", *(["loss.png"] if HAVE_MATPLOTLIB else [])}


@pytest.mark.parametrize("as_link", [pytest.param(False, id="a file"),
                                     pytest.param(True, id="a link to a file elsewhere")])
def test_a_resume_keeps_the_bits_and_links_of_its_files_as_the_engine_keeps_its_own(
        as_link, corpus, trained, tmp_path):
    """losses.json, which the script saves, and the weights, which the engine saves, with bits of
    their own, or as links to files elsewhere: a resume writes both alike."""
    folder = tmp_path / "run"
    shutil.copytree(trained[0], folder)
    (tmp_path / "kept").mkdir()
    files = {}
    for name in ("losses.json", "text.weights"):
        files[name] = tmp_path / "kept" / name if as_link else folder / name
        if as_link:
            shutil.move(folder / name, files[name])
            (folder / name).symlink_to(f"../kept/{name}")
        files[name].chmod(0o640)
    ok(run(TEXT, *corpus, "--out", "run", "--epochs", 3, "--resume", cwd=tmp_path))
    for name, path in files.items():
        assert (folder / name).is_symlink() == as_link
        assert stat.S_IMODE(path.stat().st_mode) == 0o640
    losses = json.loads(files["losses.json"].read_text())
    assert [point[0] for point in losses["train"]] == [1, 2, 3]


@pytest.fixture(scope="module")
def long_corpus(tmp_path_factory):
    """Some 50 windows, twelve batches an epoch: a SIGINT sent at the first batch's line finds
    the epoch still running."""
    path = tmp_path_factory.mktemp("long-corpus") / "long.txt"
    path.write_text(corpus_text(5000), encoding="utf-8")
    return path


@pytest.fixture
def faster(tmp_path):
    """An environment without matplotlib, which takes its time to load."""
    return replacing_matplotlib(tmp_path.parent / f"{tmp_path.name}-blocker", BLOCKED)


def without_note(stderr):
    """Standard error without the line that says that matplotlib is missing."""
    return stderr.replace(MATPLOTLIB_NOTE + "\n", "", 1)


def test_the_losses_have_the_same_bits_at_any_speed(long_corpus, faster, tmp_path):
    """A progress line after every batch, as on a slow machine, or after the first only, as on a
    fast one: the same losses, in losses.json and in every line."""
    seen = {}
    for seconds in (0, 1e9):
        work = tmp_path / str(seconds)
        work.mkdir()
        lines = ok(run(TEXT, long_corpus, "--out", "run", "--epochs", 1, cwd=work, env=faster,
                       patch=f"script.PROGRESS_SECONDS = {seconds}"))
        losses = [re.search(r" train loss (\S+) ", line).group(1) for line in lines
                  if " train loss " in line]
        seen[seconds] = (work / "run" / "losses.json").read_bytes(), losses
    (every_batch, every_loss), (first_only, first_loss) = seen[0], seen[1e9]
    assert every_batch == first_only
    assert len(every_loss) == 12 and len(first_loss) == 2
    assert first_loss == [every_loss[0], every_loss[-1]]


def go_on_command(cwd, script, *args):
    """The command line that the scripts print, run from cwd."""
    return shlex.join([os.path.relpath(sys.executable, cwd),
                       os.path.relpath(EXAMPLES / script, cwd), *map(str, args)])


@pytest.mark.parametrize("epoch, expected", [
    pytest.param(1, "interrupted in epoch 1/2: no epoch is saved yet; start over with: {again}",
                 id="before the first checkpoint"),
    pytest.param(2, "interrupted in epoch 2/2: run/text.ckpt keeps epoch 1; go on with: {go_on}",
                 id="after a checkpoint"),
])
def test_ctrl_c_mid_epoch_says_in_one_line_what_is_kept_and_what_goes_on(epoch, expected,
                                                                          long_corpus, faster,
                                                                          tmp_path):
    command = [sys.executable, str(EXAMPLES / TEXT), str(long_corpus), "--out", "run"]
    process = subprocess.Popen([*command, "--epochs", "2"], cwd=tmp_path, env=faster, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for line in process.stdout:
            if line.startswith(f"epoch {epoch}/2  1/"):  # the first batch of the epoch is done
                break
        before = snapshot(tmp_path)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 130, stderr
    again = go_on_command(tmp_path, TEXT, long_corpus, "--out", "run", "--epochs", 2)
    go_on = f"{again} --resume"
    assert without_note(stderr) == expected.format(again=again, go_on=go_on) + "\n"
    assert snapshot(tmp_path) == before
    # The command given leads to a finished run, with nothing removed by hand.
    lines = ok(subprocess.run(shlex.split(again if epoch == 1 else go_on), cwd=tmp_path,
                              env=faster, capture_output=True, text=True, timeout=120))
    if epoch > 1:
        assert lines[1] == "resumed after epoch 1 (step 12)"
    assert any(line.startswith("epoch 2/2  train loss ") for line in lines)


def at_line(start, action):
    """A patch that runs the code action as the script prints a line that starts so."""
    return ("import builtins, os, signal, sys\n"
            "def hooked(*args, print=builtins.print, **kwargs):\n"
            "    print(*args, **kwargs)\n"
            f"    if args and str(args[0]).startswith({start!r}):\n"
            f"        {action}\n"
            "builtins.print = hooked\n")


CTRL_C = "os.kill(os.getpid(), signal.SIGINT)"


@pytest.mark.parametrize("script", [TEXT, FORTUNES])
def test_ctrl_c_as_an_epoch_ends_keeps_the_whole_epoch_and_the_command_goes_on(
        script, corpus, trained, fortunes, faster, tmp_path):
    """A Ctrl-C as the epoch's line appears, while its files are saved: they are all saved, and
    the run goes on from them."""
    patch = at_line("epoch 1/2  train loss", CTRL_C)
    if script == TEXT:
        args, folder, checkpoint = [*corpus, "--out", "run"], "run", "text.ckpt"
    else:
        args, folder, checkpoint = ["--out", "fortunes-run"], "fortunes-run", "fortunes.ckpt"
    result = run(script, *args, "--epochs", 2, cwd=tmp_path, env=faster,
                 fortunes=fortunes if script == FORTUNES else None, patch=patch)
    go_on = go_on_command(tmp_path, script, *args, "--epochs", 2, "--resume")
    assert (result.returncode, without_note(result.stderr)) == (
        130, f"interrupted after epoch 1/2: {folder}/{checkpoint} keeps epoch 1; go on with: "
             f"{go_on}\n")
    losses = json.loads((tmp_path / folder / "losses.json").read_text())
    assert [point[0] for point in losses["train"]] == [1]
    if script == TEXT:
        assert losses == trained[3]
        ok(subprocess.run(shlex.split(go_on), cwd=tmp_path, env=faster, capture_output=True,
                          text=True, timeout=120))
        for name in ("text.weights", "text.ckpt", "losses.json"):
            assert (tmp_path / "run" / name).read_bytes() == (trained[0] / name).read_bytes()
    else:  # the command as printed would train on the Debian package's fortunes
        lines = ok(run(FORTUNES, "--epochs", 2, "--resume", cwd=tmp_path, env=faster,
                       fortunes=fortunes))
        assert re.fullmatch(r"resumed after epoch 1 \(step \d+\)", lines[2])


# Ctrl-C as the module loads: a module of that name, found first, that sends it.
CTRL_C_AT_IMPORT = "import os, signal, time\nos.kill(os.getpid(), signal.SIGINT)\ntime.sleep(60)\n"
CTRL_C_IN_ARGPARSE = ("import argparse, os, signal\n"
                      "parse = argparse.ArgumentParser.parse_args\n"
                      "def interrupted(*args):\n"
                      "    os.kill(os.getpid(), signal.SIGINT)\n"
                      "    return parse(*args)\n"
                      "argparse.ArgumentParser.parse_args = interrupted\n")
BEFORE_TRAINING = "interrupted before training: no file was changed"


@pytest.mark.parametrize("script, where, expected", [
    (TEXT, "import", BEFORE_TRAINING),
    (TEXT, "argparse", BEFORE_TRAINING),
    (TEXT, "argparse with --resume", BEFORE_TRAINING),
    (FORTUNES, "import", BEFORE_TRAINING),
    (FORTUNES, "argparse", BEFORE_TRAINING),
    (GENERATE, "import", "interrupted"),
    (GENERATE, "argparse", "interrupted"),
    ("quickstart.py", "import", "interrupted"),
])
def test_ctrl_c_as_a_script_starts_ends_it_in_one_line(script, where, expected, corpus, trained,
                                                        tmp_path):
    env, patch = None, None
    if where == "import":
        (tmp_path / "modules").mkdir()
        (tmp_path / "modules" / "_zoruvero.py").write_text(CTRL_C_AT_IMPORT)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path / "modules"),
                                                          env.get("PYTHONPATH")]))
    else:
        patch = CTRL_C_IN_ARGPARSE
    args = {TEXT: [*corpus, "--out", "run"], FORTUNES: ["--out", "run"],
            GENERATE: [trained[0], "Ka"]}.get(script, [])
    if where.endswith("--resume"):
        shutil.copytree(trained[0], tmp_path / "work" / "run")
        args.append("--resume")
    (tmp_path / "work").mkdir(exist_ok=True)
    before = snapshot(tmp_path / "work")
    result = run(script, *args, cwd=tmp_path / "work", env=env, patch=patch)
    assert (result.returncode, result.stderr) == (130, expected + "\n")
    assert snapshot(tmp_path / "work") == before


def test_ctrl_c_while_generate_continues_prompts_ends_it_in_one_line(trained):
    """The prompts' continuations are printed one by one; a Ctrl-C while the later ones are
    made."""
    process = subprocess.Popen([sys.executable, str(EXAMPLES / GENERATE), trained[0],
                                *["Kalo mi"] * 200, "--max-new-tokens", "100"], cwd=trained[0],
                               text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        process.stdout.readline()
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert (process.returncode, stderr) == (130, "interrupted\n")


@pytest.mark.parametrize("weights, expected", [
    (None, "{d}/model.json is missing: {d} holds no run of examples/train_text.py or "
           "examples/train_fortunes.py"),
    ("w", "{d}/w is missing: the run in {d} has not saved its weights yet"),
])
def test_generate_refuses_a_folder_without_a_model_with_one_line(weights, expected, trained,
                                                                 tmp_path):
    (tmp_path / "run").mkdir()
    if weights:
        info = json.loads((trained[0] / "model.json").read_text())
        (tmp_path / "run" / "model.json").write_text(json.dumps({**info, "weights": weights}))
    result = run("generate.py", "run", "hello", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", expected.format(d="run") + "\n")


def test_generate_refuses_a_prompt_longer_than_the_model_with_one_line(trained):
    folder, _, _, _ = trained
    prompt = "Kalo mi ne " * 100
    result = run("generate.py", folder, "Ta", prompt, cwd=folder)
    assert result.returncode == 1 and result.stdout.startswith("'Ta' -> ")
    assert re.fullmatch(r"prompt too long: 'Kalo mi ne Kalo mi n'\.\.\. is \d+ tokens, and the "
                        r"model takes at most 128\n", result.stderr)


def test_the_fortunes_job_trains_saves_and_continues_prompts(fortunes_run):
    _, lines = fortunes_run
    assert re.fullmatch(r"\d+ fortunes for training \(\d+ tokens\), \d+ for validation; "
                        r"vocabulary of \d+ \(\d+\.\d s\)", lines[0])
    assert re.fullmatch(r"epoch 1/1  train loss \d+\.\d{3}  validation loss \d+\.\d{3}  "
                        r"perplexity \d+\.\d  \d+ tokens/s  \d+ s", lines[2])
    assert lines[3] == ("saved fortunes-run/fortunes.ckpt and fortunes-run/fortunes.weights; "
                        "reloaded:")
    assert lines[4] == "greedy:" and lines[11] == "sampled at temperature 0.8:"


def test_generate_continues_from_what_the_fortunes_job_saved(fortunes_run):
    folder, _ = fortunes_run
    info = json.loads((folder / "model.json").read_text())
    assert info["tokenizer"] == "fortunes.bpe" and info["special_ids"]["eos"] == 3
    lines = ok(run("generate.py", folder, "Ka", "--max-new-tokens", 5, cwd=EXAMPLES))
    assert len(lines) == 1 and re.fullmatch(r"'Ka' -> (['\"]).+\1", lines[0])


def test_a_resumed_fortunes_run_of_an_earlier_version_gets_its_model_json(fortunes, fortunes_run,
                                                                           tmp_path):
    """An earlier version wrote no model.json: a resume writes it, and generate.py loads the run."""
    folder, _ = fortunes_run
    shutil.copytree(folder, tmp_path / "fortunes-run")
    (tmp_path / "fortunes-run" / "model.json").unlink()
    lines = ok(run("train_fortunes.py", "--epochs", 2, "--resume", cwd=tmp_path,
                   fortunes=fortunes))
    assert re.fullmatch(r"resumed after epoch 1 \(step \d+\)", lines[2])
    assert lines[3].startswith("epoch 2/2  train loss ")
    info = (tmp_path / "fortunes-run" / "model.json").read_bytes()
    assert info == (folder / "model.json").read_bytes()
    ok(run("generate.py", "fortunes-run", "Ka", cwd=tmp_path))


def popen(script, *args, cwd, env=None, **options):
    """script in a process of its own, its standard streams pipes (see command_of)."""
    return subprocess.Popen(command_of(script, *args, **options), cwd=cwd, env=env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.mark.parametrize("resume", [False, True], ids=["a new run", "a resume"])
def test_a_folder_takes_one_run_at_a_time(resume, corpus, trained, faster, tmp_path):
    """A second run of the folder, started while the first trains (held at its first progress
    line here), is refused in one line and changes nothing; the first goes on."""
    if resume:
        shutil.copytree(trained[0], tmp_path / "run")
    args = [*corpus, "--out", "run", "--epochs", 3 if resume else 1, *(["--resume"] * resume)]
    first = popen(TEXT, *args, cwd=tmp_path, env=faster,
                  patch=at_line("epoch ", "sys.stdin.read()"))
    try:
        for line in first.stdout:
            if re.match(r"epoch \d+/\d+  1/", line):
                break
        before = snapshot(tmp_path)
        second = run(TEXT, *args, cwd=tmp_path, env=faster)
        assert snapshot(tmp_path) == before
        _, stderr = first.communicate(input="", timeout=120)
    finally:
        first.kill()
        first.wait()
    check_refused(second, "--out run: another run holds run; let it end, or give another --out")
    assert first.returncode == 0, stderr
    assert (tmp_path / "run" / "text.ckpt").exists()


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 32 MB of its own at tmp_path/disk, where room can run out."""
    if os.geteuid() != 0:
        pytest.skip("mounts a file system, which takes root")
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", disk],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a file system here: {mounted.stderr.strip()}")
    yield disk
    subprocess.run(["umount", "--lazy", disk], check=True)


# Leaves 256 KB free: room for the small files, not for a checkpoint.
FILL_DISK = ("stat = os.statvfs('.'); "
             "open('filler', 'wb').write(bytes(stat.f_bavail * stat.f_frsize - 256 * 1024))")


@pytest.mark.parametrize("epoch", [1, 2])
def test_a_full_disk_leaves_the_last_whole_epoch_to_go_on_from(epoch, corpus, trained, faster,
                                                                small_disk):
    """Room runs out as an epoch's files are saved: one line names the file and says what goes
    on; the folder holds no file of the epoch that failed, and once room is made its command
    ends with the bits of a run that never failed."""
    args = [*corpus, "--out", "run"]
    result = run(TEXT, *args, "--epochs", epoch, cwd=small_disk, env=faster,
                 patch=at_line(f"epoch {epoch}/{epoch}  train loss", FILL_DISK))
    again = go_on_command(small_disk, TEXT, *args, "--epochs", epoch)
    if epoch == 1:
        goes_on, command = f"no epoch is saved yet; start over with: {again}", again
    else:
        command = f"{again} --resume"
        goes_on = f"run/text.ckpt keeps epoch 1; go on with: {command}"
    assert result.returncode == 1
    reason = r"run/text\.ckpt: [^\n]+ \(No space left on device\); "
    assert re.fullmatch(reason + re.escape(goes_on) + "\n",
                        without_note(result.stderr)), result.stderr
    folder = small_disk / "run"
    if epoch == 1:
        assert not (folder / "text.ckpt").exists() and not (folder / "losses.json").exists()
        check_refused(run(TEXT, *args, "--resume", cwd=small_disk),
                      "nothing to resume: run/text.ckpt does not exist (run without --resume)")
    else:
        assert json.loads((folder / "losses.json").read_text()) == trained[3]
    (small_disk / "filler").unlink()
    ok(subprocess.run(shlex.split(command), cwd=small_disk, env=faster, capture_output=True,
                      text=True, timeout=120))
    if epoch == 1:
        assert json.loads((folder / "losses.json").read_text()) == trained[3]
    else:
        for name in ("text.weights", "text.ckpt", "losses.json"):
            assert (folder / name).read_bytes() == (trained[0] / name).read_bytes()


@pytest.mark.parametrize("script", [TEXT, FORTUNES, GENERATE])
def test_a_closed_pipe_ends_a_script_quietly(script, corpus, trained, fortunes, faster,
                                             tmp_path):
    """As `| head -1` does: standard output closed after the first line."""
    args = {TEXT: [*corpus, "--out", "run", "--epochs", 2], FORTUNES: ["--epochs", 1],
            GENERATE: [trained[0], *["Kalo mi"] * 200]}[script]
    process = popen(script, *args, cwd=tmp_path, env=faster,
                    fortunes=fortunes if script == FORTUNES else None)
    try:
        process.stdout.readline()
        process.stdout.close()
        stderr = process.stderr.read()
        process.wait(timeout=120)
    finally:
        process.kill()
        process.wait()
    assert (process.returncode, without_note(stderr)) == (-signal.SIGPIPE, "")


@pytest.mark.parametrize("word", [
    "plain", "two words", "it's", "$HOME `date` !x", "back\\slash", "café",
    os.fsdecode(b"caf\xe9"), "a line\nbreak", os.fsdecode(b"\xff'\t\\"),
])
def test_a_printed_word_pastes_into_bash_as_the_bytes_it_names(word, kit):
    line = kit.progress.quoted(word)
    assert line.isprintable()
    printed = subprocess.run(["bash", "-c", f"printf %s {line}"], capture_output=True, check=True)
    assert printed.stdout == os.fsencode(word)


def test_printed_commands_paste_into_bash_whatever_bytes_their_names_hold(corpus, faster,
                                                                         tmp_path):
    """The scripts in a clone whose path is not UTF-8, on a file whose name is not either: the
    command that goes on after Ctrl-C, and the one for generate.py that the run ends with, run
    as printed."""
    examples = tmp_path / os.fsdecode(b"clone \xe9") / "examples"
    shutil.copytree(EXAMPLES, examples, ignore=shutil.ignore_patterns("__pycache__"))
    name = os.fsdecode(b"caf\xe9 it's.txt")
    shutil.copy(corpus[0], tmp_path / name)
    shutil.copy(corpus[1], tmp_path / "part2.txt")
    result = run(TEXT, name, "part2.txt", "--out", "run", "--epochs", 2, cwd=tmp_path,
                 env=faster, patch=at_line("epoch 1/2  train loss", CTRL_C), examples=examples)
    assert result.returncode == 130
    line = without_note(result.stderr)
    assert line.endswith("\n") and line[:-1].isprintable()
    assert "$'caf\\xe9 it\\'s.txt' part2.txt --out run --epochs 2 --resume\n" in line
    go_on = line.split("; go on with: ")[1]
    lines = ok(subprocess.run(["bash", "-c", go_on], cwd=tmp_path, env=faster,
                              capture_output=True, text=True, timeout=120))
    assert re.fullmatch(r"resumed after epoch 1 \(step \d+\)", lines[1])
    generate = lines[-1].split("; continue a prompt with: ")[1]
    assert ok(subprocess.run(["bash", "-c", generate], cwd=tmp_path, capture_output=True,
                             text=True, timeout=120))[0].startswith("'PROMPT' -> ")


ROOT = EXAMPLES.parent


def docstring_commands(script):
    """The command lines that a script's docstring shows, without their comments."""
    text = ast.get_docstring(ast.parse((EXAMPLES / script).read_text()))
    return [shlex.split(line, comments=True) for line in text.splitlines()
            if line.startswith("    ") and " examples/" in line]


@pytest.mark.parametrize("script", [TEXT, FORTUNES, GENERATE])
def test_the_commands_of_a_docstring_run_from_the_clone(script, tmp_path):
    """With the interpreter that scripts/setup.sh makes at the clone's root, and arguments that
    the script takes."""
    commands = docstring_commands(script)
    assert commands
    for python, path, *args in commands:
        assert (python, (ROOT / path).is_file()) == (".venv/bin/python3", True)
        ok(run(Path(path).name, *args, cwd=tmp_path, patch="script.main = script.parse_args"))


@pytest.mark.parametrize("script, option, default", [
    (TEXT, "--epochs", "15"), (FORTUNES, "--epochs", "6"), (FORTUNES, "--out", "fortunes-run"),
    (GENERATE, "--temperature", "0, greedy"), (GENERATE, "--max-new-tokens", "40"),
])
def test_help_shows_the_defaults(script, option, default, tmp_path):
    text = " ".join(" ".join(ok(run(script, "--help", cwd=tmp_path))).split())
    said = re.search(re.escape(option) + r" [A-Z_]+ (.*?)(?= --|$)", text).group(1)
    assert said.endswith(f"(default: {default})")


def test_the_fortunes_job_continues_prompts_as_generate_does(fortunes_run):
    """The lines the job ends with are those generate.py prints for its folder and prompts."""
    folder, lines = fortunes_run
    greedy, sampled = lines[5:11], lines[12:18]
    prompts = [ast.literal_eval(line.split(" -> ")[0].strip()) for line in greedy]
    assert ok(run(GENERATE, folder, *prompts, cwd=folder)) == [line.strip() for line in greedy]
    assert ok(run(GENERATE, folder, *prompts, "--temperature", 0.8, cwd=folder)) == [
        line.strip() for line in sampled]


def test_quickstart_prints_floats_as_the_engine_holds_them(tmp_path):
    """Each with the 7 significant digits of a float, not the 17 of the double Python reads."""
    lines = ok(run("quickstart.py", cwd=tmp_path))
    numbers = re.findall(r"\d+\.\d+", "\n".join(lines))
    assert numbers and all(len(n.replace(".", "").lstrip("0")) <= 7 for n in numbers)
    assert not any(tmp_path.iterdir())


# train_one_epoch on a trainer whose first batch takes 10 s and every later one 1 s.
SLOW_FIRST_BATCH = """
class Metrics:
    tokens, loss, eval_loss, eval_perplexity = 100, 1.0, 1.0, 1.0
    def __init__(self, seconds):
        self.epoch_seconds = seconds
class Trainer:
    times = iter([10.0] + [1.0] * 9)
    def config(self):
        return self
    def train_epoch(self, data):
        return Metrics(next(self.times))
    def fit(self, data, validation):
        return Metrics(next(self.times))
script.PROGRESS_SECONDS = 0
script.main = lambda: script.train_one_epoch(Trainer(), 1, 1, [[[1, 2]]] * 10, None)
"""


def test_the_time_left_is_that_of_the_batches_after_the_first(tmp_path):
    """The first batch of a process takes longer than the others; from the second on, the
    estimate is the time that the batches left take."""
    lines = ok(run(TEXT, cwd=tmp_path, patch=SLOW_FIRST_BATCH))
    left = [int(re.search(r"(\d+) s left$", line).group(1)) for line in lines]
    assert left[1:] == [10 - done for done in range(2, 10)]


README = ROOT / "README.md"
FORTUNES_PACKAGE = Path("/usr/share/games/fortunes")
# What depends on the machine's speed, in the lines that the scripts print.
TIMINGS = [(r"\(\d+\.\d s\)", "(T s)"), (r"\d+ tokens/s", "N tokens/s"),
           (r"\d+ s left", "T s left"), (r"  \d+ s$", "  T s"), (r"built in \d+ s", "built in T s")]


def readme_block(start):
    """The lines of the README's fenced block whose first line starts so (a pattern)."""
    blocks = re.findall(r"^```\w*\n(.*?)^```$", README.read_text(), flags=re.M | re.S)
    return next(block for block in blocks if re.match(start, block)).splitlines()


def check_shows(shown, printed):
    """printed holds the lines shown, in order and but for their timings, where a line "..."
    stands for any lines and none else is left out."""
    def masked(line):
        for pattern, replacement in TIMINGS:
            line = re.sub(pattern, replacement, line)
        return line
    printed = [masked(line) for line in printed]
    at, skipping = 0, False
    for line in shown:
        if line == "...":
            skipping = True
            continue
        assert masked(line) in printed[at:], f"{line!r} is not printed after line {at}"
        found = printed.index(masked(line), at)
        assert skipping or found == at, f"{line!r} is not printed as line {at}"
        at, skipping = found + 1, False
    assert skipping or at == len(printed), f"the README leaves out {printed[at:]}"


def readme_command(line):
    """A command line of the README, run from the clone's root, with the Python of these tests."""
    words = shlex.split(line, comments=True)
    assert words[0] == ".venv/bin/python3" and (ROOT / words[1]).is_file()
    return [sys.executable, str(ROOT / words[1]), *words[2:]]


def test_the_readme_shows_what_the_examples_print(faster, tmp_path):
    """Its commands for train_text.py and generate.py, and the lines they print."""
    commands = readme_block(re.escape(".venv/bin/python3 examples/train_text.py"))
    printed = []
    for line in commands:
        printed += ok(subprocess.run(readme_command(line), cwd=tmp_path, env=faster,
                                     capture_output=True, text=True, timeout=120))
    # As printed from the clone's root, and with the progress lines after an epoch's first,
    # which come every few seconds, left out.
    here = f"{os.path.relpath(sys.executable, tmp_path)} {os.path.relpath(EXAMPLES, tmp_path)}/"
    printed = [line.replace(here, ".venv/bin/python3 examples/") for line in printed
               if not re.match(r"epoch \d+/\d+  ([2-9]|\d\d+)\d*/\d+ batches", line)]
    check_shows(readme_block(r"\d+ tokens from 1 file\(s\)"), printed)


@pytest.mark.skipif(not FORTUNES_PACKAGE.is_dir(), reason="trains on the Debian package fortunes")
def test_the_readme_shows_what_the_main_job_prints(tmp_path):
    """Its first epoch, on the fortunes of the Debian package, as scripts/run.sh runs it."""
    result = run(FORTUNES, cwd=tmp_path, patch=at_line("epoch 1/6  train loss", CTRL_C))
    assert result.returncode == 130, result.stderr
    shown = readme_block(re.escape("building the module (pip install .) ... built in "))
    check_shows(shown[1:], result.stdout.splitlines())


def test_the_readme_python_snippet_prints_what_it_says(tmp_path):
    snippet = "\n".join(readme_block("import itertools"))
    printed = ok(subprocess.run([sys.executable, "-c", snippet], cwd=tmp_path,
                                capture_output=True, text=True, timeout=120))
    assert printed == readme_block("loss ")


def test_the_readme_links_pages_that_exist():
    links = re.findall(r"\]\(([^)#]+)\)", README.read_text())
    assert links and all((ROOT / link).is_file() for link in links)
