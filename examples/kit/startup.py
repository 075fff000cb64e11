"""What holds from a script's first line on, before its own handling takes over: Ctrl-C ends it
with one line on standard error and exit status 130, never a traceback, and a closed pipe ends it
quietly, as it ends the commands of coreutils. The scripts import this first and call begin
before their other imports, so that it holds while those load too."""

import signal
import sys


def begin(line):
    """From now on, Ctrl-C prints line on standard error and exits with status 130, and a write
    to a closed pipe ends the process (by SIGPIPE, with no message)."""
    def interrupted(signum, frame):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print(line, file=sys.stderr)
        sys.exit(130)
    signal.signal(signal.SIGINT, interrupted)
    # Python ignores SIGPIPE and raises BrokenPipeError instead, which would end `| head` in a
    # traceback. The scripts write to pipes only on standard output and error, never while a save
    # is half done, so dying of the signal leaves every file whole.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
