import pytest

from quorvel import _quorvel

# name, base, code, retryable, in registration order
HIERARCHY = [
    ("QuorvelError", "Exception", "quorvel_error", False),
    ("DataError", "QuorvelError", "quorvel_error", False),
    ("OperationalError", "QuorvelError", "quorvel_error", False),
    ("IntegrityError", "QuorvelError", "quorvel_error", False),
    ("ProgrammingError", "QuorvelError", "quorvel_error", False),
    ("InvalidArgumentError", "ProgrammingError", "invalid_argument", False),
    ("NumericOutOfRangeError", "DataError", "numeric_out_of_range", False),
    ("InvalidTextEncodingError", "DataError", "invalid_text_encoding", False),
    ("InvalidQueryError", "ProgrammingError", "invalid_query", False),
    ("UnsupportedError", "ProgrammingError", "unsupported", False),
    ("FailedPreconditionError", "OperationalError", "failed_precondition", False),
    ("TypeMismatchError", "DataError", "type_mismatch", False),
    ("ConstraintViolationError", "IntegrityError", "constraint_violation", False),
    ("UniqueViolationError", "ConstraintViolationError", "unique_violation", False),
    ("NotNullViolationError", "ConstraintViolationError", "not_null_violation", False),
    ("ForeignKeyViolationError", "ConstraintViolationError", "foreign_key_violation", False),
    ("CheckViolationError", "ConstraintViolationError", "check_violation", False),
    ("PermissionDeniedError", "OperationalError", "permission_denied", False),
    ("ReadOnlyError", "OperationalError", "read_only", False),
    ("BusyError", "OperationalError", "busy", True),
    ("CancelledError", "OperationalError", "cancelled", False),
    ("DeadlineExceededError", "OperationalError", "deadline_exceeded", False),
    ("LimitExceededError", "OperationalError", "limit_exceeded", False),
    ("ShuttingDownError", "OperationalError", "shutting_down", False),
    ("StorageFullError", "OperationalError", "storage_full", False),
    ("OutOfMemoryError", "OperationalError", "out_of_memory", False),
    ("StorageUnavailableError", "OperationalError", "storage_unavailable", False),
    ("DataCorruptionError", "OperationalError", "data_corruption", False),
    ("InternalError", "OperationalError", "internal", False),
]
HIERARCHY_NAMES = {row[0] for row in HIERARCHY}


def test_registration_order():
    assert _quorvel.__all__[:29] == [row[0] for row in HIERARCHY]


@pytest.mark.parametrize("name,base,code,retryable", HIERARCHY)
def test_class_definition(name, base, code, retryable):
    cls = getattr(_quorvel, name)
    expected_base = Exception if base == "Exception" else getattr(_quorvel, base)
    assert cls.__bases__ == (expected_base,)
    # Set on every class itself, not inherited.
    assert cls.__dict__["code"] == code
    assert cls.__dict__["retryable"] is retryable
    assert cls.__module__ == "quorvel._quorvel"
    assert cls.__name__ == cls.__qualname__ == name
    assert repr(cls) == f"<class 'quorvel._quorvel.{name}'>"
    assert cls.__doc__ is None
    # Nothing of the hierarchy derives from another built-in exception class.
    for ancestor in cls.__mro__:
        assert ancestor.__name__ in HIERARCHY_NAMES or ancestor in (Exception, BaseException, object)


def test_instances_read_code_and_retryable_through_their_class():
    error = _quorvel.BusyError("database is locked")
    assert error.code == "busy" and error.retryable is True
    assert _quorvel.UniqueViolationError("x").retryable is False


def test_constraint_violation_catches_its_four_specific_classes():
    for name in ["ConstraintViolationError", "UniqueViolationError", "NotNullViolationError",
                 "ForeignKeyViolationError", "CheckViolationError"]:
        with pytest.raises(_quorvel.ConstraintViolationError):
            raise getattr(_quorvel, name)("violated")
    assert issubclass(_quorvel.ConstraintViolationError, _quorvel.IntegrityError)


def test_operational_not_programming():
    for name in ["FailedPreconditionError", "InternalError"]:
        cls = getattr(_quorvel, name)
        assert issubclass(cls, _quorvel.OperationalError)
        assert not issubclass(cls, _quorvel.ProgrammingError)
    assert not issubclass(_quorvel.OutOfMemoryError, MemoryError)


def test_engine_error_carries_its_diagnostic_alone():
    with pytest.raises(_quorvel.QuorvelError) as caught:
        _quorvel.Config(shards=1)
    error = caught.value
    assert type(error) is _quorvel.InvalidArgumentError
    assert str(error) == "shard count must be between 2 and 64"
    assert error.args == ("shard count must be between 2 and 64",)
    assert error.code == "invalid_argument" and error.retryable is False
    assert error.__cause__ is None and error.__context__ is None
