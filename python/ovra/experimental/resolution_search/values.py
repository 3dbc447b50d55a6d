"""Values as the journal stores them: tagged data, never code.

Every stored value is an SQLite value and a type tag. The common kinds stay
plain SQLite values, so that the file reads well with any SQLite tool: a
``bool`` or an ``int`` of 64 bits as INTEGER, a finite float as REAL, a
``str`` as TEXT, ``None`` as NULL. Everything else the journal can restore is
tag ``data``: a JSON text in which every node is an array ``[kind, ...]``
whose payload is strings only:

    ["n"]                        None
    ["b", "1"]                   bool
    ["i", "-1f"]                 int of any size, in hexadecimal
    ["f", "3fb999999999999a"]    float, the eight bytes of its double (NaN, -0.0 and infinities too)
    ["q", "-7", "3"]             Fraction: numerator and denominator, in hexadecimal
    ["d", "1.50E+3"]             Decimal, its text
    ["s", "text"]                str (JSON escapes keep lone surrogates)
    ["np", "d", "000000000000e03f"]  numpy scalar: its dtype's character, its bytes little-endian
    ["t", node, ...]             tuple
    ["l", node, ...]             list
    ["m", key, value, ...]       dict

A value of any other type is tag ``repr``: its text, for reading only.

A journal is a file that users copy and share, so decoding trusts nothing:
sizes, digits and exponents are checked before anything is converted, every
conversion is linear in the stored bytes (hexadecimal for ints, so that no
digit limit applies), one value is at most ``MAX_VALUE_BYTES``, and the JSON
holds no numbers at all. A stored value that fails a check raises
:class:`Unreadable`; readers show it as :data:`UNREADABLE` and a search
measures its resolution again.

Journals written before this encoding keep their tags (``int``, ``float``,
``fraction``, ``decimal`` as text, ``pickle``): they are read with the same
care, a pickle by :mod:`.plainpickle`, which builds plain data only.
"""

from __future__ import annotations

import json
import math
import re
import struct
import sys
import time
from decimal import Decimal
from fractions import Fraction
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import plainpickle

__all__ = ["MAX_VALUE_BYTES", "MAX_METRIC_LINE", "UNREADABLE", "Unreadable", "encode_value", "decode_value",
           "readable", "is_restorable", "restorable_tags", "always_decodes", "store_text", "read_text",
           "shown", "local_time"]

# One stored value (its JSON text, or a pickle of the landed release) at most.
MAX_VALUE_BYTES = 64 * 1024
# The most of the output line a metric was read from that an evaluation keeps (its characters).
MAX_METRIC_LINE = 200
# How deep containers may nest, and how many nodes one value may hold.
MAX_DEPTH = 64
MAX_NODES = 16 * 1024
# A Fraction's numerator and denominator together: reducing them is quadratic.
MAX_FRACTION_BITS = 64 * 1024

UNREADABLE = "unreadable"

_INT64_MIN = -(2 ** 63)
_INT64_MAX = 2 ** 63 - 1

# numpy scalars by their dtype's character: the booleans, integers, floats and
# complex numbers. The character keeps the exact type (numpy.longlong and
# numpy.int64 share a size but not a type).
NUMPY_KINDS = "?bhilqBHILQefdgFDG"


class Unreadable(ValueError):
    """A stored value that is damaged, of a kind not allowed, or too large to restore."""


# Text: a str with lone surrogates (the bytes of a command line that are not
# UTF-8, as the interpreter decodes them) cannot be TEXT; it is stored as
# the BLOB of its bytes, and read back the same.

def store_text(text: str) -> Any:
    """The SQLite value that keeps ``text`` exactly."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogateescape")
    return text


def read_text(value: Any) -> Optional[str]:
    """The text that :func:`store_text` stored; None for a value that is no text."""
    if isinstance(value, str):
        return value
    if isinstance(value, bytes):
        return value.decode("utf-8", "surrogateescape")
    return None


def shown(text: str) -> str:
    """``text`` for a terminal or a JSON reader: bytes that were not UTF-8 as ``\\xe9`` escapes."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        pass
    parts = []
    for char in text:
        if "\udc80" <= char <= "\udcff":
            parts.append("\\x%02x" % (ord(char) - 0xDC00))  # a byte that was not UTF-8
        elif "\ud800" <= char <= "\udfff":
            parts.append("\\u%04x" % ord(char))
        else:
            parts.append(char)
    return "".join(parts)


# Encoding.

def encode_value(value: Any) -> Tuple[Any, str]:
    """The SQLite value and the type tag that store ``value`` exactly."""
    kind = type(value)
    if value is None:
        return None, "none"
    if kind is bool:
        return int(value), "bool"
    if kind is int and _INT64_MIN <= value <= _INT64_MAX:
        return value, "int"
    if kind is float and math.isfinite(value) and not (value == 0.0 and math.copysign(1.0, value) < 0.0):
        # SQLite turns a NaN into NULL and may lose the sign of a zero: those go as data.
        return value, "float"
    if kind is str and isinstance(store_text(value), str):
        return value, "str"
    try:
        text = json.dumps(_node(value, 0, [0]), separators=(",", ":"))
    except _NotData:
        return _repr(value), "repr"
    if len(text) > MAX_VALUE_BYTES:
        return _repr(value), "repr"
    return text, "data"


class _NotData(Exception):
    """A value (or a part of one) of a type the encoding does not hold."""


def _node(value: Any, depth: int, count: List[int]) -> List[Any]:
    count[0] += 1
    if depth > MAX_DEPTH or count[0] > MAX_NODES:
        raise _NotData()
    kind = type(value)
    if value is None:
        return ["n"]
    if kind is bool:
        return ["b", "1" if value else "0"]
    if kind is int:
        if value.bit_length() > 4 * MAX_VALUE_BYTES:
            raise _NotData()
        return ["i", format(value, "x")]
    if kind is float:
        return ["f", struct.pack(">d", value).hex()]
    if kind is str:
        return ["s", value]
    if kind is Fraction:
        if value.numerator.bit_length() + value.denominator.bit_length() > MAX_FRACTION_BITS:
            raise _NotData()
        return ["q", format(value.numerator, "x"), format(value.denominator, "x")]
    if kind is Decimal:
        return ["d", str(value)]
    if kind is tuple or kind is list:
        return ["t" if kind is tuple else "l"] + [_node(item, depth + 1, count) for item in value]
    if kind is dict:
        node: List[Any] = ["m"]
        for key, item in value.items():
            node.append(_node(key, depth + 1, count))
            node.append(_node(item, depth + 1, count))
        return node
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(value, numpy.generic):
        char = value.dtype.char
        if char not in NUMPY_KINDS or kind is not numpy.dtype(char).type:
            raise _NotData()
        little = numpy.array(value, dtype=value.dtype.newbyteorder("<"))
        return ["np", char, little.tobytes().hex()]
    raise _NotData()


def _repr(value: Any) -> str:
    """The text kept for a value that cannot be restored; no failure of its repr stops a search."""
    try:
        text = repr(value)
    except Exception as error:
        text = "<%s whose repr failed: %s>" % (type(value).__name__, type(error).__name__)
    if len(text) > MAX_VALUE_BYTES:
        text = text[:MAX_VALUE_BYTES - 3] + "..."
    return text


# Decoding.

def decode_value(value: Any, tag: Any) -> Any:
    """The object that :func:`encode_value` stored as ``value`` with ``tag``, or that the landed
    release stored; :class:`Unreadable` for anything else."""
    decoder = _DECODERS.get(tag) if isinstance(tag, str) else None
    if decoder is None:
        raise Unreadable("unknown value type %r" % (_short(tag),))
    return decoder(value)


def readable(value: Any, tag: Any) -> Any:
    """The value for reading: one that cannot be restored reads as :data:`UNREADABLE`."""
    try:
        return decode_value(value, tag)
    except Unreadable:
        return UNREADABLE


def is_restorable(tag: Any) -> bool:
    """Whether a value of ``tag`` is a measurement (a ``repr`` keeps only the text)."""
    return isinstance(tag, str) and tag in _DECODERS and tag != "repr"


def restorable_tags() -> List[str]:
    """Every tag :func:`is_restorable` accepts."""
    return sorted(tag for tag in _DECODERS if is_restorable(tag))


def always_decodes(value: str, tag: str) -> str:
    """An SQL condition on the columns ``value`` and ``tag``: true for a stored value that
    :func:`decode_value` restores whatever it is (None, a bool of 0 or 1, an int or a float as
    SQLite's own number), so that such values can be counted in SQL without being read."""
    for column in (value, tag):
        if not re.match(r"[a-z_]+\Z", column):
            raise ValueError("not a column name: %r" % (column,))
    return ("({t} = 'none' OR {t} IN ('int', 'float') AND typeof({v}) = 'integer'"
            " OR {t} = 'float' AND typeof({v}) = 'real'"
            " OR {t} = 'bool' AND typeof({v}) = 'integer' AND {v} IN (0, 1))").format(t=tag, v=value)


def _short(value: Any) -> Any:
    if isinstance(value, (str, bytes)) and len(value) > 40:
        return value[:40]
    return value


def _none(value: Any) -> None:
    return None


def _bool(value: Any) -> bool:
    if type(value) is not int or value not in (0, 1):
        raise Unreadable("a bool is 0 or 1")
    return bool(value)


_DECIMAL_DIGITS = re.compile(r"-?[0-9]{1,4300}\Z")


def _int(value: Any) -> int:
    if type(value) is int:
        return value
    # The landed release kept an int beyond 64 bits as its decimal text; no
    # interpreter it ran on wrote more digits than the default limit.
    if isinstance(value, str) and _DECIMAL_DIGITS.match(value):
        return int(value)
    raise Unreadable("not an int")


_FLOAT_TEXT = re.compile(r"-?(?:[0-9]+\.?[0-9]*(?:e[-+]?[0-9]{1,4})?|inf|nan)\Z")


def _float(value: Any) -> float:
    if type(value) is float:
        return value
    if type(value) is int and _INT64_MIN <= value <= _INT64_MAX:
        return float(value)  # REAL affinity may keep a whole float as INTEGER
    if isinstance(value, str) and len(value) <= 40 and _FLOAT_TEXT.match(value):
        return float(value)
    raise Unreadable("not a float")


_FRACTION_TEXT = re.compile(r"(-?[0-9]{1,4300})(?:/([0-9]{1,4300}))?\Z")


def _fraction(value: Any) -> Fraction:
    # The landed release's text, "n/d" or "n": Fraction() of any other text
    # (a decimal exponent) could take hours.
    found = _FRACTION_TEXT.match(value) if isinstance(value, str) else None
    if found is None:
        raise Unreadable("not a fraction")
    denominator = int(found.group(2)) if found.group(2) is not None else 1
    if denominator == 0:
        raise Unreadable("a fraction's denominator is 0")
    return Fraction(int(found.group(1)), denominator)


_DECIMAL_TEXT = re.compile(
    r"-?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:E[-+]?[0-9]{1,18})?|Infinity|s?NaN[0-9]*)\Z", re.IGNORECASE)


def _decimal(value: Any) -> Decimal:
    if not isinstance(value, str) or len(value) > MAX_VALUE_BYTES or not _DECIMAL_TEXT.match(value):
        raise Unreadable("not a decimal")
    try:
        return Decimal(value)
    except ArithmeticError:
        # An exponent beyond what the decimal module holds.
        raise Unreadable("not a decimal") from None


def _text(value: Any) -> str:
    if not isinstance(value, str):
        raise Unreadable("not a text")
    return value


def _pickle(value: Any) -> Any:
    if not isinstance(value, bytes) or len(value) > MAX_VALUE_BYTES:
        raise Unreadable("not a pickle of plain data")
    try:
        return plainpickle.load(value)
    except plainpickle.NotPlainData as error:
        raise Unreadable(str(error)) from None


def _refuse_number(text: str) -> Any:
    raise Unreadable("a number in the data")


def _refuse_object(pairs: Any) -> Any:
    raise Unreadable("an object in the data")


def _data(value: Any) -> Any:
    if not isinstance(value, str) or len(value) > MAX_VALUE_BYTES:
        raise Unreadable("not data")
    try:
        tree = json.loads(value, parse_int=_refuse_number, parse_float=_refuse_number,
                          parse_constant=_refuse_number, object_pairs_hook=_refuse_object)
    except Unreadable:
        raise
    except (ValueError, RecursionError):
        raise Unreadable("not data") from None
    return _Builder().build(tree, 0)


_HEX = re.compile(r"-?[0-9a-f]+\Z")
_DOUBLE = re.compile(r"[0-9a-f]{16}\Z")


def _hex_int(text: Any) -> int:
    if not isinstance(text, str) or not _HEX.match(text):
        raise Unreadable("not an int")
    return int(text, 16)


class _Builder:
    """Builds the object of a decoded JSON tree, counting its nodes."""

    def __init__(self) -> None:
        self.nodes = 0

    def build(self, node: Any, depth: int) -> Any:
        self.nodes += 1
        if depth > MAX_DEPTH or self.nodes > MAX_NODES:
            raise Unreadable("too deep or too large")
        if not isinstance(node, list) or not node or not isinstance(node[0], str):
            raise Unreadable("not a node")
        kind, payload = node[0], node[1:]
        if kind in ("t", "l", "m"):
            items = [self.build(item, depth + 1) for item in payload]
            if kind == "t":
                return tuple(items)
            if kind == "l":
                return items
            return self.mapping(items)
        scalar = _SCALARS.get(kind)
        if scalar is None:
            raise Unreadable("unknown kind %r" % (_short(kind),))
        arity, make = scalar
        if len(payload) != arity or not all(isinstance(part, str) for part in payload):
            raise Unreadable("a %r node takes %d texts" % (kind, arity))
        return make(*payload)

    @staticmethod
    def mapping(items: List[Any]) -> Dict[Any, Any]:
        if len(items) % 2:
            raise Unreadable("a dict without the value of its last key")
        try:
            return dict(zip(items[0::2], items[1::2]))
        except TypeError:
            raise Unreadable("a dict key that cannot be hashed") from None


def _data_bool(text: str) -> bool:
    if text not in ("0", "1"):
        raise Unreadable("a bool is 0 or 1")
    return text == "1"


def _data_float(text: str) -> float:
    if not _DOUBLE.match(text):
        raise Unreadable("a float is the 16 hexadecimal digits of its double")
    result: float = struct.unpack(">d", bytes.fromhex(text))[0]
    return result


def _data_fraction(numerator: str, denominator: str) -> Fraction:
    if len(numerator) + len(denominator) > MAX_FRACTION_BITS // 4 + 2:
        raise Unreadable("a fraction too large")
    top, bottom = _hex_int(numerator), _hex_int(denominator)
    if bottom <= 0:
        raise Unreadable("a fraction's denominator is not positive")
    return Fraction(top, bottom)


def _data_numpy(char: str, data: str) -> Any:
    if len(char) != 1 or char not in NUMPY_KINDS:
        raise Unreadable("not a numpy type of a number")
    try:
        raw = bytes.fromhex(data)
    except ValueError:
        raise Unreadable("not the bytes of a numpy scalar") from None
    try:
        import numpy
    except ImportError:
        raise Unreadable("a numpy scalar, and numpy is not installed") from None
    dtype = numpy.dtype(char).newbyteorder("<")
    if len(raw) != dtype.itemsize:
        # Another platform's long double, say.
        raise Unreadable("not the bytes of a numpy scalar of that type")
    return numpy.frombuffer(raw, dtype=dtype)[0]


_SCALARS: Dict[str, Tuple[int, Callable[..., Any]]] = {
    "n": (0, lambda: None),
    "b": (1, _data_bool),
    "i": (1, _hex_int),
    "f": (1, _data_float),
    "q": (2, _data_fraction),
    "d": (1, _decimal),
    "s": (1, lambda text: text),
    "np": (2, _data_numpy),
}

_DECODERS: Dict[str, Callable[[Any], Any]] = {
    "none": _none,
    "bool": _bool,
    "int": _int,
    "float": _float,
    "str": _text,
    "repr": _text,
    "data": _data,
    # Written by the landed release only.
    "fraction": _fraction,
    "decimal": _decimal,
    "pickle": _pickle,
}


def local_time(seconds: float) -> str:
    """A moment as local date and time, for a notice of when something was measured."""
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))
    except (OverflowError, ValueError, OSError):
        return "an unknown time"
