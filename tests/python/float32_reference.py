"""Plain single-precision reference arithmetic for the tensor tests, and a float tensor builder."""

import struct
from fractions import Fraction

import _zoruvero as z


def f32(x):
    """The nearest single-precision value of a double, widened back exactly."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def round_f32(x):
    """An exact rational rounded once to single precision, ties to even (no overflow handling)."""
    x = Fraction(x)
    if x == 0:
        return 0.0
    a = abs(x)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    e = max(e, -126)  # below the normal range the spacing stays that of the subnormals
    scaled = a / Fraction(2) ** (e - 23)
    n = scaled.numerator // scaled.denominator
    rest = scaled - n
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and n % 2 == 1):
        n += 1
    value = float(n * Fraction(2) ** (e - 23))
    return value if x > 0 else -value


def fma_chain(pairs):
    """acc = +0, then acc = fma(a, b, acc) for each pair in order, in single precision."""
    acc = 0.0
    for a, b in pairs:
        acc = round_f32(Fraction(a) * Fraction(b) + Fraction(acc))
    return acc


def float_tensor(values, shape=None):
    """A Float32 tensor holding the single-precision roundings of `values` (no -0.0)."""
    scalars = [z.zeros([]) + v for v in values]
    t = z.stack(scalars, 0)
    return t if shape is None else t.reshape(shape)
