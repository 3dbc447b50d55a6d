"""Stored values: what the decoder refuses, the reader of old pickles, texts that are not UTF-8."""

import pickle
import time
from fractions import Fraction

import pytest

from ovra.experimental.resolution_search import plainpickle
from ovra.experimental.resolution_search.values import (
    MAX_VALUE_BYTES, Unreadable, decode_value, encode_value, read_text, readable, shown, store_text)

pytestmark = [pytest.mark.python_layer]


@pytest.mark.parametrize("text", [
    "", "1", "[]", '{"i": "1"}', '["i", 1]', '["f", 1.5]', '["i", "1g"]', '["i", "0x1f"]',
    '["i", " 1"]', '["i"]', '["i", "1", "2"]', '["x", "1"]', '["b", "2"]', '["f", "3fb99999"]',
    '["f", "3FB999999999999A"]', '["q", "1", "0"]', '["q", "1", "-3"]', '["d", "1e"]',
    '["d", "1E+9999999999999999999"]', '["d", "Infinityx"]', '["np", "O", "00"]',
    '["np", "d", "00"]', '["np", "dd", "0000000000000000"]', '["np", "d", "zz00000000000000"]',
    '["m", ["n"]]', '["m", ["l"], ["n"]]', '["t", NaN]', '["s", "a"', "[" * 100000 + "]" * 100000,
    "[" * 70 + '"n"' + "]" * 70, '["l", ' + ", ".join(['["n"]'] * 20000) + "]",
    '["i", "' + "f" * MAX_VALUE_BYTES + '"]',
], ids=lambda text: text[:40])
def test_data_that_fails_a_check_is_unreadable(text):
    with pytest.raises(Unreadable):
        decode_value(text, "data")
    assert readable(text, "data") == "unreadable"


@pytest.mark.parametrize("value, tag", [
    # Fraction() of this text would compute 10 ** 999999999.
    ("1e999999999", "fraction"),
    ("1/0", "fraction"),
    ("9" * 5000, "int"),
    ("1e999999999", "int"),
    (1.5, "int"),
    (b"\x00" * 8, "float"),
    ("not a number", "float"),
    ("1e999999999999999999999", "decimal"),
    ("1_000", "decimal"),
    (2, "bool"),
    (b"text", "str"),
    (None, "data"),
    ("text", "pickle"),
    (b"\x80\x04" + b"N" * MAX_VALUE_BYTES + b".", "pickle"),
    ("x", "no such type"),
    ("x", None),
])
def test_values_of_the_landed_release_that_fail_a_check_are_unreadable(value, tag):
    started = time.perf_counter()
    with pytest.raises(Unreadable):
        decode_value(value, tag)
    assert time.perf_counter() - started < 5


@pytest.mark.parametrize("value, tag, expected", [
    ("-12345678901234567890123", "int", -12345678901234567890123),
    ("-1/3", "fraction", Fraction(-1, 3)),
    ("-0.0", "float", -0.0),
    ("1.50E+3", "decimal", 1500),
    (1, "bool", True),
])
def test_values_of_the_landed_release_are_read(value, tag, expected):
    assert decode_value(value, tag) == expected


def test_too_large_a_value_is_kept_as_its_text_and_no_repr_failure_stops_it():
    class BadRepr:
        def __repr__(self):
            raise RuntimeError("no")

    assert encode_value(2 ** (5 * MAX_VALUE_BYTES))[1] == "repr"
    assert encode_value([0.5] * 100000)[1] == "repr"
    assert encode_value(BadRepr()) == ("<BadRepr whose repr failed: RuntimeError>", "repr")
    text, tag = encode_value("x" * (2 * MAX_VALUE_BYTES) + "\udce9")
    assert tag == "repr" and len(text) == MAX_VALUE_BYTES


def shared(depth):
    part = (0,)
    for _ in range(depth):
        part = (part, part)
    return part


def cyclic():
    items = []
    items.append(items)
    return items


PLAIN_DATA = [None, True, False, 7, -(2 ** 100), 0.25, "text", "caf\u00e9", b"raw", (), [],
              {}, (1, "a"), [2.5, None], {"loss": 0.25, "steps": [1, 2]}, list(range(3000)),
              ([1], [1]), {(1, 2): "pair"}]


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_plain_data_pickles_are_read_by_every_protocol(protocol):
    for value in PLAIN_DATA:
        if protocol == 2 and isinstance(value, bytes):
            continue  # protocol 2 pickles bytes as a call of a codec
        back = plainpickle.load(pickle.dumps(value, protocol=protocol))
        assert back == value and type(back) is type(value)
    part = [1]
    back = plainpickle.load(pickle.dumps([part, part], protocol=4))
    assert back == [[1], [1]]


@pytest.mark.parametrize("value, message", [
    (shared(80), "a pickle of too large a value"),
    (cyclic(), "a pickle that changes a shared value"),
    ({1, 2}, "a pickle of something other than plain data (EMPTY_SET)"),
    (frozenset([1]), "a pickle of something other than plain data (FROZENSET)"),
    (bytearray(b"x"), "a pickle of something other than plain data (STACK_GLOBAL)"),
    (1j, "a pickle of something other than plain data (STACK_GLOBAL)"),
])
def test_pickles_beyond_plain_data_are_refused(value, message):
    with pytest.raises(plainpickle.NotPlainData) as caught:
        plainpickle.load(pickle.dumps(value, protocol=4))
    assert str(caught.value) == message


def test_a_shared_part_counts_every_time_it_is_reached():
    # Hashing or comparing such a value takes time in its size as a tree,
    # however few bytes its pickle has.
    assert plainpickle.load(pickle.dumps(shared(12), protocol=4)) == shared(12)
    with pytest.raises(plainpickle.NotPlainData):
        plainpickle.load(pickle.dumps({shared(20): 1}, protocol=4))


@pytest.mark.parametrize("data", [
    b"", b"\x80\x04", b"garbage", b"\x80\x04K\x01K\x02.", b"\x80\x04(.", b"\x80\x04h\x05.",
    b"\x80\x04]\x94(K\x01h\x00e.", b"\x80\x04}(]N]s.",
], ids=repr)
def test_damaged_pickles_are_refused(data):
    with pytest.raises(plainpickle.NotPlainData):
        plainpickle.load(data)


@pytest.mark.parametrize("text, stored, display", [
    ("plain", "plain", "plain"),
    ("caf\u00e9", "caf\u00e9", "caf\u00e9"),
    ("caf\udce9", b"caf\xe9", "caf\\xe9"),
    ("lone \ud800", None, "lone \\ud800"),
])
def test_texts_that_are_not_utf8_are_kept_byte_for_byte_and_shown_escaped(text, stored, display):
    if stored is not None:
        assert store_text(text) == stored
        assert read_text(store_text(text)) == text
    assert shown(text) == display
    assert read_text(5) is None
