"""Runs commands as user nobody, to see what a user who is not root sees."""

import functools
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

COMMAND = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@functools.cache
def reason_not_to(*paths):
    if os.geteuid() != 0:
        return "runs as user nobody, which takes root"
    if shutil.which("setpriv") is None:
        return "runs as user nobody through setpriv, which is missing"
    probe = subprocess.run(
        [*COMMAND, sys.executable, "-c",
         "import sys, _zoruvero; [open(p, 'rb').close() for p in sys.argv[1:]]", *paths],
        capture_output=True)
    if probe.returncode != 0:
        return "user nobody cannot run this Python, the module or the scripts here"
    return None


def skip_unless_possible(*paths):
    """Skips the test unless user nobody can run the Python of the tests, import the module and
    read paths."""
    reason = reason_not_to(*map(str, paths))
    if reason:
        pytest.skip(reason)


@pytest.fixture
def open_tmp_path():
    """A temporary folder that user nobody can enter and read, unlike pytest's own."""
    path = Path(tempfile.mkdtemp())
    path.chmod(0o755)
    yield path
    shutil.rmtree(path)
