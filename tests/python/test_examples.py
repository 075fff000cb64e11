"""The examples as a user runs them: own-text training on a tiny corpus, a resume, generation in
a new process from another working directory, the fortunes job on made-up fortunes, and the
one-line messages for what cannot run and for Ctrl-C, which leave every file as it was, also
where another user planted links."""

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
import subprocess
import sys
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


# The fortunes job with its fortunes folder replaced, so that an epoch takes a fraction of a second.
FORTUNES_JOB = ("import sys; sys.path.insert(0, sys.argv[1]); import train_fortunes; "
                "train_fortunes.FORTUNES = sys.argv[2]; "
                "sys.argv[:3] = [train_fortunes.__file__]; train_fortunes.main()")


def run(script, *args, cwd, env=None, fortunes=None, user=None):
    """script in a process of its own; train_fortunes.py on the fortunes folder given; as user
    nobody when user says so."""
    if fortunes is None:
        command = [sys.executable, str(EXAMPLES / script)]
    else:
        command = [sys.executable, "-c", FORTUNES_JOB, str(EXAMPLES), str(fortunes)]
    if user == "nobody":
        command = as_nobody.COMMAND + command
    return subprocess.run([*command, *map(str, args)], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)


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


@pytest.mark.parametrize("package, note, stream", [
    pytest.param(BLOCKED, MATPLOTLIB_NOTE, "stdout", id="without matplotlib"),
    pytest.param("def use(backend):\n    raise RuntimeError('no backend in this test')\n",
                 "run/loss.png is not drawn (RuntimeError: no backend in this test); training "
                 "goes on", "stderr", id="a drawing that fails"),
])
def test_without_a_drawing_training_goes_on_with_a_one_line_note(package, note, stream, corpus,
                                                                 tmp_path):
    env = replacing_matplotlib(tmp_path / "blocker", package)
    result = run("train_text.py", *corpus, "--out", "run", "--epochs", 2, cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stderr
    output = {"stdout": result.stdout, "stderr": result.stderr}
    assert output[stream].splitlines().count(note) == 1  # once, though two epochs ended
    assert output["stderr"].splitlines() == ([note] if stream == "stderr" else [])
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


FOLDER, FIFO, HALF = "a folder", "a FIFO", "its first half"  # what prepare makes of a file


def prepare(work, corpus, folder, trained, fortunes_run):
    """The files that the mistakes name, and the run folder given: its name, or its name (or
    None) and what becomes of files in work, by path (bytes to hold, FOLDER, FIFO, HALF, or None
    for none)."""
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
        path.parent.mkdir(parents=True, exist_ok=True)
        data = path.read_bytes() if path.exists() else b""
        if path.exists():
            path.unlink()
        if change == FOLDER:
            path.mkdir()
        elif change == FIFO:
            os.mkfifo(path)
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
    pytest.param(TEXT, [*PARTS, "--out", "run"], "model.json", HOLDS_RUN.format(d="run"),
                 id="a new run into a model.json"),
    pytest.param(TEXT, [*PARTS, "--out", "run", "--resume"], "model.json",
                 "nothing to resume: run/text.ckpt does not exist (start over with another --out)",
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
    as_nobody.skip_unless_possible(EXAMPLES / TEXT, EXAMPLES / "run_files.py")
    prepare(open_tmp_path, corpus, folder, trained, fortunes_run)
    before = snapshot(open_tmp_path)
    check_refused(run(TEXT, *args, cwd=open_tmp_path, user="nobody"), expected)
    assert snapshot(open_tmp_path) == before


def test_a_run_writes_through_no_link_or_fifo_that_another_user_planted(corpus, open_tmp_path):
    """In a folder of user nobody, at the names that runs once wrote through, links to a file of
    root's and a FIFO: root's run into it leaves them all as they were."""
    as_nobody.skip_unless_possible()
    secret = open_tmp_path / "secret"
    secret.write_bytes(b"root's own\n")
    secret.chmod(0o600)
    theirs = open_tmp_path / "theirs"
    theirs.mkdir()
    os.chown(theirs, 65534, 65534)
    plant = ("import os, sys; os.chdir(sys.argv[1]); os.mkfifo('losses.json.tmp'); "
             "[os.symlink(sys.argv[2], name) for name in sys.argv[3:]]")
    subprocess.run([*as_nobody.COMMAND, sys.executable, "-c", plant, theirs, secret,
                    "model.json.tmp", "inputs.json.tmp", "loss.png.tmp.png"], check=True)
    planted = snapshot(theirs)
    ok(run(TEXT, *corpus, "--out", "theirs", "--epochs", 1, cwd=open_tmp_path))
    assert secret.read_bytes() == b"root's own\n"
    after = snapshot(theirs)
    assert {name: after[name] for name in planted} == planted
    assert set(after) - set(planted) == {
        "model.json", "inputs.json", "losses.json", "text.bpe", "text.bpe.vocab", "text.weights",
        "text.ckpt", *(["loss.png"] if HAVE_MATPLOTLIB else [])}


@pytest.fixture(scope="module")
def long_corpus(tmp_path_factory):
    """Some 50 windows, twelve batches an epoch: a SIGINT sent at the first batch's line finds
    the epoch still running."""
    path = tmp_path_factory.mktemp("long-corpus") / "long.txt"
    path.write_text(corpus_text(5000), encoding="utf-8")
    return path


@pytest.mark.parametrize("epoch, kept", [
    pytest.param(1, "no checkpoint yet, so there is nothing to resume; start over with another "
                    "--out, or after removing run", id="before the first checkpoint"),
    pytest.param(2, "run/text.ckpt keeps epoch 1; go on with: ", id="after a checkpoint"),
])
def test_ctrl_c_mid_epoch_says_in_one_line_what_is_kept_and_what_goes_on(epoch, kept,
                                                                          long_corpus, tmp_path):
    env = replacing_matplotlib(tmp_path.parent / f"{tmp_path.name}-blocker", BLOCKED)  # faster
    command = [sys.executable, str(EXAMPLES / TEXT), str(long_corpus), "--out", "run"]
    process = subprocess.Popen([*command, "--epochs", "2"], cwd=tmp_path, env=env, text=True,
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
    go_on = shlex.join([os.path.relpath(command[0], tmp_path),
                        os.path.relpath(command[1], tmp_path), *command[2:], "--epochs", "2",
                        "--resume"])
    assert stderr == f"interrupted in epoch {epoch}/2: {kept}{go_on if epoch > 1 else ''}\n"
    assert snapshot(tmp_path) == before
    if epoch > 1:
        result = subprocess.run(shlex.split(go_on), cwd=tmp_path, env=env, capture_output=True,
                                text=True, timeout=120)
        lines = ok(result)
        assert re.fullmatch(r"resumed after epoch 1 \(step 12\)", lines[1])
        assert any(line.startswith("epoch 2/2  train loss ") for line in lines)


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
