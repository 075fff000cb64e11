"""Ctrl-C before a script's own handling takes over: one line on standard error and exit status
130, never a traceback. The scripts import this first and call on_ctrl_c before their other
imports, so that it holds while those load too."""

import signal
import sys


def on_ctrl_c(line):
    """From now on, Ctrl-C prints line on standard error and exits with status 130."""
    def interrupted(signum, frame):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print(line, file=sys.stderr)
        sys.exit(130)
    signal.signal(signal.SIGINT, interrupted)
