"""The examples as a user runs them: own-text training on a tiny corpus, a resume, generation in
a new process from another working directory, and the one-line messages for what cannot run."""

import importlib.util
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _zoruvero as z

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
FORTUNES = "/usr/share/games/fortunes"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
MATPLOTLIB_NOTE = ("matplotlib is missing, so no loss.png is drawn "
                   "(bash scripts/setup.sh installs it into .venv)")


def run(script, *args, cwd, env=None):
    return subprocess.run([sys.executable, str(EXAMPLES / script), *map(str, args)], cwd=cwd,
                          env=env, capture_output=True, text=True, timeout=120)


def ok(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout.splitlines()


def corpus_text():
    """About 3.5 KB of made-up words, the same every time: varied enough that the tokenizer leaves
    some 1000 tokens, eight windows of the model's length."""
    rng = random.Random(7)
    syllables = ["ka", "lo", "mi", "ne", "ru", "ta", "shi", "po", "an", "el", "is", "or", "ve",
                 "du", "ga", "be"]
    words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 3))) for _ in range(700)]
    lines = [" ".join(words[i:i + 9]).capitalize() + "." for i in range(0, len(words), 9)]
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    folder = tmp_path_factory.mktemp("corpus")
    text = corpus_text()
    (folder / "part1.txt").write_text(text[:1800], encoding="utf-8")
    (folder / "part2.txt").write_text(text[1800:], encoding="utf-8")
    return [folder / "part1.txt", folder / "part2.txt"]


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


def test_the_folder_holds_what_loads_the_model_again(trained, monkeypatch):
    folder, _, _, _ = trained
    info = json.loads((folder / "model.json").read_text())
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
    lines = ok(run("generate.py", "run", "Ka", "--max-new-tokens", 30, cwd=tmp_path))
    assert lines == [f"'Ka' -> {tokenizer.decode([first])!r}"]


def test_without_matplotlib_training_goes_on_with_a_one_line_note(corpus, tmp_path):
    blocker = tmp_path / "blocker" / "matplotlib"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('blocked for this test')\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(blocker.parent),
                                                      env.get("PYTHONPATH")]))
    lines = ok(run("train_text.py", *corpus, "--out", "run", "--epochs", 1, cwd=tmp_path,
                   env=env))
    assert lines.count(MATPLOTLIB_NOTE) == 1
    assert (tmp_path / "run" / "losses.json").exists()
    assert not (tmp_path / "run" / "loss.png").exists()


def write(folder, name, data):
    path = folder / name
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("case, expected", [
    ("resume", "nothing to resume: out/text.ckpt does not exist (run without --resume)"),
    ("missing", "missing.txt: No such file or directory"),
    ("directory", "sub: Is a directory"),
    ("empty", "empty.txt is empty"),
    ("blank", "blank.txt is empty"),
    ("binary", "binary.txt: not UTF-8 text (byte 0xff at offset 3)"),
    ("short", "too little text: 7 tokens make one window of 128, and training and validation "
              "need one each"),
])
def test_train_text_refuses_with_one_line(case, expected, corpus, tmp_path):
    (tmp_path / "sub").mkdir()
    write(tmp_path, "empty.txt", b"")
    write(tmp_path, "blank.txt", b" \n\n\t\n")
    write(tmp_path, "binary.txt", b"abc\xff")
    write(tmp_path, "short.txt", b"hello")
    files = {"resume": [corpus[0]], "missing": [corpus[0], "missing.txt"], "directory": ["sub"],
             "empty": ["empty.txt"], "blank": ["blank.txt"], "binary": ["binary.txt"],
             "short": ["short.txt"]}[case]
    extra = ["--resume"] if case == "resume" else []
    result = run("train_text.py", *files, "--out", "out", *extra, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", expected + "\n")


def test_the_fortunes_job_refuses_a_resume_without_checkpoint(tmp_path):
    result = run("train_fortunes.py", "--resume", "--out", "nothing-here", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "nothing to resume: nothing-here/fortunes.ckpt does not exist "
        "(run without --resume)\n")
    assert not (tmp_path / "nothing-here").exists()


@pytest.mark.parametrize("make, expected", [
    (lambda d: None, "{d}/model.json is missing: {d} holds no run of examples/train_text.py or "
                     "examples/train_fortunes.py"),
    (lambda d: (d / "model.json").write_text(json.dumps({"weights": "w", "tokenizer": "t"})),
     "{d}/w is missing: the run in {d} has not saved its weights yet"),
])
def test_generate_refuses_a_folder_without_a_model_with_one_line(make, expected, tmp_path):
    (tmp_path / "run").mkdir()
    make(tmp_path / "run")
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


@pytest.mark.skipif(not os.path.isdir(FORTUNES), reason="the Debian package fortunes is missing")
def test_generate_continues_from_what_the_fortunes_job_saved(tmp_path):
    ok(run("train_fortunes.py", "--epochs", 0, "--out", "fortunes-run", cwd=tmp_path))
    info = json.loads((tmp_path / "fortunes-run" / "model.json").read_text())
    assert info["tokenizer"] == "fortunes.bpe" and info["special_ids"]["eos"] == 3
    lines = ok(run("generate.py", tmp_path / "fortunes-run", "Q: What", "--max-new-tokens", 5,
                   cwd=EXAMPLES))
    assert len(lines) == 1 and re.fullmatch(r"'Q: What' -> (['\"]).+\1", lines[0])
