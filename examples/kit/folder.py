"""The run folder: the path resolved as the engine's saves resolve it, the checks that refuse an
--out before anything is written, and the lock that gives the folder to one run at a time."""

import errno
import fcntl
import os
import pwd
import stat
import sys

from kit.files import CURVE, INFO, INPUTS, LOSSES, not_regular

LOCK = ".lock"
OTHERS_LINK = "another user's link in a sticky, world-writable folder, which is not followed"
OTHERS_FILE = "another user's file in a sticky, world-writable folder, which is not written over"
MOST_LINKS = 40  # as many as the kernel follows in one path


def resolve(path):
    """path with its links followed as the engine's saves follow them: entry by entry from / or
    the working directory, and in a sticky, world-writable folder (such as /tmp) only a link of
    this user or of the folder's owner, in every folder on the way and at every link of a chain;
    another link raises PermissionError. From the first entry that is missing (or lies below a
    file) on, the rest is taken as written, ".." dropping the entry before it, as
    os.path.realpath takes it. The result is absolute."""
    pending = path.split("/")[::-1]  # the entries still to walk, the next one last
    current = "/" if path.startswith("/") else os.getcwd()
    found, links = True, 0
    while pending:
        entry = pending.pop()
        if entry in ("", "."):
            continue
        if entry == "..":
            current = os.path.dirname(current)
            continue
        here = os.path.join(current, entry)
        if found:
            try:
                status = os.lstat(here)
            except OSError:
                found = False
            else:
                if stat.S_ISLNK(status.st_mode):
                    if not sticky_folder_allows(os.stat(current), status):
                        raise PermissionError(errno.EACCES, OTHERS_LINK, here)
                    links += 1
                    if links > MOST_LINKS:
                        raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
                    target = os.readlink(here)
                    if target.startswith("/"):
                        current = "/"
                    pending += target.split("/")[::-1]
                    continue
        current = here
    return current


def sticky_folder_allows(folder, entry):
    """The sticky-folder rule, from the stats of a folder and of an entry in it: in a sticky,
    world-writable folder only the entries of this user or of the folder's owner are followed."""
    shared = stat.S_ISVTX | stat.S_IWOTH
    return (folder.st_mode & shared) != shared or entry.st_uid in (os.geteuid(), folder.st_uid)


def check_folder(out, resume, files):
    """Refuses, before anything is written, an --out that cannot take the run: a path that is no
    folder or lies below a file, a folder that another user can rename away (see check_above), a
    run file that is no regular file or is another user's link that the engine's saves would not
    follow (see resolve), a resume without a checkpoint, a new run into a folder that holds one,
    a folder (or, for a new one, the parent it goes into) that this user cannot write, a folder
    of another user, and a new folder that cannot be made (under /proc, say: one is made and
    removed again to find out). out is normalised (arguments.out_folder); files maps
    "tokenizer", "weights" and "checkpoint" to names inside out."""
    missing, present = missing_folders(out)
    if not os.path.isdir(present):
        sys.exit(f"--out {out}: {present} is not a folder")
    names = []
    if present == out:
        try:
            names = os.listdir(out)
        except OSError as e:
            sys.exit(f"--out {out}: {e.strerror}")
    if not os.access(present, os.W_OK | os.X_OK):
        sys.exit(f"--out {out}: {present} is not writable")
    if present == out:
        check_owner(out)
    check_above(out, present)
    written = [INFO, INPUTS, LOSSES, CURVE, LOCK, *files.values(), files["tokenizer"] + ".vocab"]
    present_files = {}
    for name in written:
        if name in names:
            path = os.path.join(out, name)
            try:
                real = resolve(path)
                present_files[path] = os.stat(real)
            except FileNotFoundError:
                continue  # a dangling link: a save makes the file it names
            except OSError as e:
                sys.exit(f"{path}: {e.strerror}")
            problem = not_regular(present_files[path].st_mode)
            if not problem and not sticky_folder_allows(os.stat(os.path.dirname(real)),
                                                        present_files[path]):
                problem = OTHERS_FILE
            if problem:
                sys.exit(f"{path}: {problem}")
    checkpoint = os.path.join(out, files["checkpoint"])
    if resume and checkpoint not in present_files:
        hint = "start over with another --out" if holds_run(names) else "run without --resume"
        sys.exit(f"nothing to resume: {checkpoint} does not exist ({hint})")
    if not resume and holds_run(names):
        sys.exit(f"{out} holds a run already: add --resume to go on with it, or start over with "
                 f"another --out or after removing {out}")
    for path, status in present_files.items():
        # A save replaces a file of this user through a new file, but writes another user's file
        # in place, which takes write permission on the file itself.
        if status.st_uid != os.geteuid() and not os.access(path, os.W_OK):
            sys.exit(f"--out {out}: {path} is not writable")
    if missing:
        try:
            os.mkdir(missing[-1])
            os.rmdir(missing[-1])
        except OSError as e:
            sys.exit(f"--out {out}: cannot make {missing[-1]} ({e.strerror})")


def holds_run(names):
    """A folder holds a run once it holds a whole epoch, whose checkpoint is saved first."""
    return any(name.endswith(".ckpt") for name in names)


def missing_folders(out):
    """The folders on the way to out that do not exist yet, out first, and the folder that the
    last of them goes into."""
    missing, present = [], out
    while not os.path.lexists(present):
        missing.append(present)
        present = os.path.dirname(present) or "."
    return missing, present


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def check_owner(out):
    """Refuses a run folder that belongs to another user: what they plant in it would be
    written through."""
    owner = os.stat(out).st_uid
    if owner != os.geteuid():
        sys.exit(f"--out {out}: {out} belongs to another user ({user_name(owner)})")


def check_above(out, present):
    """Refuses an --out that another user could rename away, with a folder or link of theirs put
    in its place during the run: one where a folder from present (out, or the folder it will be
    made in) up to / belongs to another user than this one and root, or lets others write into
    it without being sticky. /tmp, sticky, passes."""
    folder = os.path.abspath(present)
    while True:
        status = os.stat(folder)
        shown = folder if os.path.isabs(out) else os.path.relpath(folder)
        if status.st_uid not in (os.geteuid(), 0):
            sys.exit(f"--out {out}: {shown} belongs to another user ({user_name(status.st_uid)}), "
                     "who could rename the run folder away")
        if status.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and not status.st_mode & stat.S_ISVTX:
            sys.exit(f"--out {out}: {shown} lets other users write into it and is not sticky, "
                     "so they could rename the run folder away")
        if folder == "/":
            return
        folder = os.path.dirname(folder)


def make_folder(out):
    """Makes out, one missing folder at a time, once every check has passed, and checks that it
    is still the folder checked: this user's, and no link that another user planted meanwhile
    leads elsewhere. A folder that cannot be made is refused in one line."""
    missing, _ = missing_folders(out)
    for folder in reversed(missing):
        try:
            os.mkdir(folder)  # never through a link that took the name meanwhile
        except FileExistsError:
            pass  # made meanwhile, by another run of out, say: judged below and by the lock
        except OSError as e:
            sys.exit(f"--out {out}: cannot make {folder} ({e.strerror})")
    try:
        real = resolve(out)
    except OSError as e:
        sys.exit(f"--out {out}: {e.strerror}")
    if real != os.path.abspath(out) or not os.path.isdir(out):
        sys.exit(f"--out {out}: {out} leads elsewhere since it was checked")
    check_owner(out)


def take(out, resume, files):
    """Makes out and locks it for this run until the process ends, then checks it again under
    the lock (check_folder): whether it holds a run is judged only by its one run at a time. A
    folder that another run holds is refused in one line, with nothing changed."""
    make_folder(out)
    path = os.path.join(out, LOCK)
    # A lock file, not a lock on the folder itself: the engine's tokenizer save locks the folder
    # it saves into, and would wait forever on a lock that this process holds on it through
    # another descriptor.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                     0o600)
    except OSError as e:
        sys.exit(f"{path}: {e.strerror}")
    problem = not_regular(os.fstat(fd).st_mode)
    if problem:
        sys.exit(f"{path}: {problem}")
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        sys.exit(f"--out {out}: another run holds {out}; let it end, or give another --out")
    check_folder(out, resume, files)
    return fd


def check_epochs(folder, epochs_done, epochs):
    if epochs <= epochs_done:
        sys.exit(f"nothing to do: the run in {folder} is at epoch {epochs_done}, and --epochs "
                 f"{epochs} asks for no more (give --epochs {epochs_done + 1} or more to go on)")
