import _pydecimal
import array
import decimal
import enum
import sys

import pytest

import quorvel
from quorvel import (NumericOutOfRangeError, TypeMismatchError, UnsupportedError)

DECIMAL_REFUSED = "decimal value {} has no lossless SQLite binding"
INTEGER_RANGE = "SQL integer parameters must be between -2^63 and 2^64-1"
NON_FINITE_DECIMAL = "non-finite Decimal values have no lossless SQL representation"


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    with quorvel.open(tmp_path_factory.mktemp("values")) as db:
        with db.session(routing_key="values") as s:
            yield s


class Color(enum.IntEnum):
    BLUE = 3


class Text(str):
    pass


def select_one(session, value):
    return session.query("SELECT ?", [value])["rows"][0][0]


# input -> the value SELECT ? returns
ROUND_TRIPS = [
    (None, None),
    (True, 1),
    (False, 0),
    (1, 1),
    (-2**63, -2**63),
    (2**63 - 1, 2**63 - 1),
    (Color.BLUE, 3),
    (1.5, 1.5),
    (float("inf"), float("inf")),
    (float("-inf"), float("-inf")),
    ("", ""),
    ("h\u00e9llo \U0001F600", "h\u00e9llo \U0001F600"),
    (Text("sub"), "sub"),
    (b"", b""),
    (b"\x00\xff", b"\x00\xff"),
    (bytearray(b"ba"), b"ba"),
    (memoryview(b"view"), b"view"),
    (memoryview(array.array("B", [1, 2])), b"\x01\x02"),
]


@pytest.mark.parametrize(("value", "expected"), ROUND_TRIPS)
def test_round_trip(session, value, expected):
    result = select_one(session, value)
    assert result == expected
    assert type(result) is type(expected)


def test_empty_bytes_are_not_null(session):
    assert session.query("SELECT ? IS NULL, length(?)", [b"", b""])["rows"] == [(0, 0)]


# input -> (exception class, message)
REFUSALS = [
    (2**63, NumericOutOfRangeError, "unsigned integer 9223372036854775808 exceeds SQLite INTEGER range"),
    (2**64 - 1, NumericOutOfRangeError,
     "unsigned integer 18446744073709551615 exceeds SQLite INTEGER range"),
    (2**64, NumericOutOfRangeError, INTEGER_RANGE),
    (-2**63 - 1, NumericOutOfRangeError, INTEGER_RANGE),
    (float("nan"), UnsupportedError, "NaN has no lossless SQLite binding because SQLite converts it to NULL"),
    (decimal.Decimal("1.50"), UnsupportedError, DECIMAL_REFUSED.format("1.50")),
    (decimal.Decimal("-0"), UnsupportedError, DECIMAL_REFUSED.format("-0")),
    (decimal.Decimal("1E+3"), UnsupportedError, DECIMAL_REFUSED.format("1E+3")),
    (decimal.Decimal("0E-7"), UnsupportedError, DECIMAL_REFUSED.format("0E-7")),
    (decimal.Decimal("NaN"), UnsupportedError, NON_FINITE_DECIMAL),
    (decimal.Decimal("sNaN"), UnsupportedError, NON_FINITE_DECIMAL),
    (decimal.Decimal("-Infinity"), UnsupportedError, NON_FINITE_DECIMAL),
    (object(), TypeMismatchError, "SQL parameters do not support values of type object"),
    ([1], TypeMismatchError, "SQL parameters do not support values of type list"),
    (array.array("B", [1]), TypeMismatchError, "SQL parameters do not support values of type array.array"),
    (decimal.Context(), TypeMismatchError,
     "SQL parameters do not support values of type decimal.Context"),
]


@pytest.mark.parametrize(("value", "error", "message"), REFUSALS)
def test_refused_value(session, value, error, message):
    with pytest.raises(error) as raised:
        select_one(session, value)
    assert str(raised.value) == message
    assert not getattr(raised.value, "__notes__", None)


def test_decimal_subclass_with_a_non_literal_text(session):
    class Odd(decimal.Decimal):
        def __str__(self):
            return "1.2.3"

    with pytest.raises(UnsupportedError, match=NON_FINITE_DECIMAL):
        select_one(session, Odd("1"))


def test_the_decimal_class_is_the_one_the_program_has_now(session, monkeypatch):
    value = _pydecimal.Decimal("1.50")  # its class names itself decimal.Decimal
    with pytest.raises(TypeMismatchError,
                       match="^SQL parameters do not support values of type decimal.Decimal$"):
        select_one(session, value)
    monkeypatch.setitem(sys.modules, "decimal", _pydecimal)
    with pytest.raises(UnsupportedError, match=f"^{DECIMAL_REFUSED.format('1.50')}$"):
        select_one(session, value)
    # A decimal module that cannot be imported fails every value that reaches its test.
    monkeypatch.setitem(sys.modules, "decimal", None)
    with pytest.raises(ImportError):
        select_one(session, object())


def test_index_objects_are_not_integers(session):
    class Index:
        def __index__(self):
            return 1

    with pytest.raises(TypeMismatchError, match="values of type .*Index$"):
        select_one(session, Index())


def test_lone_surrogate_keeps_the_interpreters_error(session):
    with pytest.raises(UnicodeEncodeError):
        select_one(session, "\ud800")


def test_first_bad_item_decides(session):
    with pytest.raises(TypeMismatchError):
        session.query("SELECT ?, ?", [object(), 2**70])


@pytest.mark.parametrize("params", [None, [], ()])
def test_no_parameters(session, params):
    assert session.query("SELECT 7", params)["rows"] == [(7,)]


def test_parameter_sequences(session):
    assert session.query("SELECT ?, ?", b"ab")["rows"] == [(97, 98)]
    assert session.query("SELECT ?, ?", range(2))["rows"] == [(0, 1)]
    assert session.query("SELECT ?, ?", params=(1, "x"))["rows"] == [(1, "x")]


@pytest.mark.parametrize(("params", "message"), [
    ("ab", "a str cannot be taken as a list of parameters"),
    ({1, 2}, "'set' object is not an instance of 'Sequence'"),
    ({1: 2}, "'dict' object is not an instance of 'Sequence'"),
    (iter([1]), "'list_iterator' object is not an instance of 'Sequence'"),
])
def test_params_that_are_not_a_sequence(session, params, message):
    with pytest.raises(TypeError) as raised:
        session.query("SELECT 1", params)
    assert str(raised.value) == message
    assert raised.value.__notes__ == ["while processing 'params'"]


def test_bytearray_is_copied(session):
    data = bytearray(b"ab")
    assert select_one(session, data) == b"ab"
    data[0] = ord("z")
    assert data == b"zb"


def test_text_that_is_not_utf8_comes_back_as_bytes(session):
    assert select_one(session, b"\xff") == b"\xff"
    assert session.query("SELECT CAST(? AS TEXT)", [b"\xff\xfe"])["rows"] == [(b"\xff\xfe",)]
