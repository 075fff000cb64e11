"""scripts/setup.sh, run from a copy in a folder of its own with apt-get and dpkg-query replaced,
so that it changes neither the machine nor the clone's own .venv."""

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import as_nobody
from as_nobody import open_tmp_path  # noqa: F401 (a fixture)

SETUP = Path(__file__).resolve().parents[2] / "scripts" / "setup.sh"
MAIN = ["g++", "fortunes"]
DEV = ["clang-format", "libgtest-dev", "libgmock-dev", "libbenchmark-dev"]


def clone(root, missing):
    """root/scripts/setup.sh, with root/bin first on PATH: a dpkg-query that reports every
    package installed but those missing, and an apt-get that only notes its arguments in
    root/apt-get."""
    (root / "scripts").mkdir()
    shutil.copy(SETUP, root / "scripts")
    (root / "bin").mkdir()
    (root / "bin" / "dpkg-query").write_text(
        f"#!/bin/sh\ncase ' {' '.join(missing)} ' in *\" $3 \"*) ;; "
        "*) printf 'install ok installed' ;; esac\n")
    (root / "bin" / "apt-get").write_text(
        f'#!/bin/sh\necho "$*" >>{shlex.quote(str(root / "apt-get"))}\n')
    for tool in (root / "bin").iterdir():
        tool.chmod(0o755)
    env = dict(os.environ)
    # python3 is the one that made the environment of these tests: a Python 3.11.
    env["PATH"] = os.pathsep.join([str(root / "bin"), os.path.dirname(sys.executable),
                                   env["PATH"]])
    # pip resolves what setup.sh asks of it without installing it: these tests are about the
    # Debian packages and the venv.
    env.update(PIP_DRY_RUN="1", PIP_NO_DEPS="1")
    return env


def setup(root, *words, env, user=None):
    command = ["bash", str(root / "scripts" / "setup.sh"), *words]
    if user == "nobody":
        command = as_nobody.COMMAND + command
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)


def has_pip(venv):
    return subprocess.run([venv / "bin" / "python3", "-m", "pip", "--version"],
                          capture_output=True).returncode == 0


@pytest.mark.parametrize("activated", [False, True], ids=["not activated", "activated"])
def test_a_venv_without_pip_is_made_again(activated, tmp_path):
    """In a clone whose path holds a space; activated, the .venv's own python3 comes first on
    PATH, and goes with the .venv that is made again."""
    root = tmp_path / "a clone"
    root.mkdir()
    env = clone(root, missing=[])
    venv = root / ".venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True)
    if activated:
        env.update(PATH=os.pathsep.join([str(venv / "bin"), env["PATH"]]), VIRTUAL_ENV=str(venv))
    assert not has_pip(venv)
    result = setup(root, env=env)
    assert result.returncode == 0, result.stderr
    assert has_pip(venv) and not (root / "apt-get").exists()


@pytest.mark.parametrize("user, words, missing, apt_get, stderr", [
    pytest.param(None, [], MAIN + DEV, ["update -qq", "install -y -qq " + " ".join(MAIN)], "",
                 id="main"),
    pytest.param(None, ["bench"], MAIN + DEV,
                 ["update -qq", "install -y -qq " + " ".join(MAIN + ["libbenchmark-dev"])], "",
                 id="bench"),
    pytest.param(None, ["dev"], MAIN + DEV,
                 ["update -qq", "install -y -qq " + " ".join(MAIN + DEV)], "", id="dev"),
    pytest.param("nobody", [], MAIN + DEV, [],
                 f"setup: the Debian packages {' '.join(MAIN)} are missing; install them as root: "
                 f"apt-get install {' '.join(MAIN)}\n", id="not root"),
    pytest.param("nobody", [], ["fortunes"], [],
                 "setup: the Debian package fortunes is missing; install it as root: apt-get "
                 "install fortunes\n", id="not root, one package"),
])
def test_apt_get_installs_what_the_command_needs_and_only_for_root(user, words, missing, apt_get,
                                                                   stderr, open_tmp_path):
    if user == "nobody":
        as_nobody.skip_unless_possible()
    env = clone(open_tmp_path, missing)
    # The environment of these tests stands in for a .venv that works; setup.sh never removes it.
    (open_tmp_path / ".venv").symlink_to(sys.prefix)
    result = setup(open_tmp_path, *words, env=env, user=user)
    assert (result.returncode, result.stderr) == (1 if stderr else 0, stderr)
    log = open_tmp_path / "apt-get"
    assert (log.read_text().splitlines() if log.exists() else []) == apt_get


RUN = SETUP.parent / "run.sh"
# pip as it meets Ctrl-C: the whole process group, the script that runs it among them, gets
# SIGINT, and pip ends with status 1 after its log.
CTRL_C_IN_PIP = """#!/bin/bash
case "$*" in
  "-c import _zoruvero") exit 1 ;;
  "-m pip install"*)
    trap 'echo "ERROR: Operation cancelled by user"; exit 1' INT
    for i in $(seq 200); do echo "building, step $i"; done
    kill -INT -- "-$(ps -o pgid= $$ | tr -d ' ')"
    sleep 10 & wait ;;
esac
exit 2
"""


def test_ctrl_c_while_run_sh_builds_the_module_ends_it_in_one_line(tmp_path):
    """In a clone whose set-up is done (setup.sh does nothing) and whose python3 is pip that
    Ctrl-C stops."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(RUN, tmp_path / "scripts")
    (tmp_path / "scripts" / "setup.sh").write_text('export PATH="$PWD/bin:$PATH"\n')
    for name in ("CMakeLists.txt", "pyproject.toml"):
        (tmp_path / name).write_text("")
    for name in ("core", "nn", "train", "tokenizer", "python", ".venv", "bin"):
        (tmp_path / name).mkdir()
    (tmp_path / "bin" / "python3").write_text(CTRL_C_IN_PIP)
    (tmp_path / "bin" / "python3").chmod(0o755)
    result = subprocess.run(["bash", str(tmp_path / "scripts" / "run.sh")], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60, start_new_session=True)
    assert (result.returncode, result.stdout, result.stderr) == (
        130, "building the module (pip install .) ... interrupted\n",
        "run.sh: interrupted while building the module; bash scripts/run.sh builds it again\n")
