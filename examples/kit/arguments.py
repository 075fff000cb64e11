"""The scripts' argument types: each refuses a value that cannot serve with argparse's own
message after its usage line."""

import argparse
import math
import os
import struct

from kit.folder import resolve

MOST_EPOCHS = 10_000  # some days of the largest texts the examples are sized for


def at_least(minimum, maximum=None):
    """An argparse type: an integer of at least minimum, and of at most maximum when one is
    given."""
    def parse(text):
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, not {value}")
        if maximum is not None and value > maximum:
            raise argparse.ArgumentTypeError(f"must be at most {maximum}, not {value}")
        return value
    parse.__name__ = "int"  # argparse's "invalid int value" names the type by it
    return parse


epochs = at_least(1, MOST_EPOCHS)


def temperature(text):
    """An argparse type: a temperature, a finite number of 0 or more that stays finite as the
    engine's float."""
    value = float(text)
    if not (math.isfinite(value) and value >= 0.0):
        raise argparse.ArgumentTypeError(f"must be a finite number of 0 or more, not {text}")
    if math.isinf(as_float(value)):
        raise argparse.ArgumentTypeError(
            f"must be at most {LARGEST_FLOAT:.8g}, the largest float, not {text}")
    return value


temperature.__name__ = "float"
LARGEST_FLOAT = float.fromhex("0x1.fffffep127")


def as_float(value):
    """value rounded to a float, as the engine receives it."""
    return struct.unpack("f", struct.pack("f", value))[0]


def out_folder(text):
    """An argparse type for --out: the path resolved once as the engine's saves resolve it (see
    resolve), so that the folder checked is the folder written (newdir/../run is run). A relative
    path stays relative to the working directory. A path that is not UTF-8 is refused: the
    engine's saves take none. So is one with a line break, which would cut the one-line
    messages that name the folder."""
    if not text:
        raise argparse.ArgumentTypeError("must name a folder, not an empty path")
    if text.splitlines() != [text]:
        raise argparse.ArgumentTypeError("must not hold a line break")
    try:
        real = resolve(text)
    except OSError as e:
        where = e.filename or text  # no name where the working directory is gone
        if e.filename and not os.path.isabs(text):
            where = os.path.relpath(e.filename)
        raise argparse.ArgumentTypeError(f"{where}: {e.strerror}") from None
    return utf8_text(real if os.path.isabs(text) else os.path.relpath(real))


def utf8_text(text):
    """An argparse type: text that is UTF-8 (an argument that is not arrives with its bytes as
    lone surrogates)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        data = os.fsencode(text)
        start = len(os.fsencode(text[:e.start]))
        raise argparse.ArgumentTypeError(
            f"not UTF-8 text (byte {data[start]:#04x} at offset {start})") from None
    return text


utf8_text.__name__ = "text"
