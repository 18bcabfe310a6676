import pytest

import quorvel
from child_processes import run_python
from quorvel import _quorvel

EXCEPTION_NAMES = [
    "QuorvelError", "DataError", "OperationalError", "IntegrityError", "ProgrammingError",
    "InvalidArgumentError", "NumericOutOfRangeError", "InvalidTextEncodingError",
    "InvalidQueryError", "UnsupportedError", "FailedPreconditionError", "TypeMismatchError",
    "ConstraintViolationError", "UniqueViolationError", "NotNullViolationError",
    "ForeignKeyViolationError", "CheckViolationError", "PermissionDeniedError", "ReadOnlyError",
    "BusyError", "CancelledError", "DeadlineExceededError", "LimitExceededError",
    "ShuttingDownError", "StorageFullError", "OutOfMemoryError", "StorageUnavailableError",
    "DataCorruptionError", "InternalError",
]
PUBLIC_NAMES = EXCEPTION_NAMES + [
    "CancellationToken", "Config", "Cursor", "Database", "Session", "open", "__version__",
]
CLASSES = ["CancellationToken", "Config", "Cursor", "Database", "Session"]


def output_of(code):
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_version():
    assert quorvel.__version__ == "0.1.0a4"
    assert _quorvel.__version__ == "0.1.0a4"


def test_public_names_in_registration_order():
    assert _quorvel.__all__ == PUBLIC_NAMES
    added = [name for name in vars(_quorvel) if name in PUBLIC_NAMES]
    assert added == PUBLIC_NAMES
    assert quorvel.__all__ == PUBLIC_NAMES
    for name in PUBLIC_NAMES:
        assert getattr(quorvel, name) is getattr(_quorvel, name)


def test_module_docstring_is_empty():
    assert _quorvel.__doc__ == ""


def test_open_is_bound_to_the_module():
    assert _quorvel.open.__self__ is _quorvel
    assert _quorvel.open.__module__ == _quorvel.__name__ == "quorvel._quorvel"
    assert _quorvel.open.__text_signature__ == "(path, *, shards=None, config=None)"
    assert _quorvel.open.__doc__ is None


def test_classes_live_in_the_module_and_cannot_be_subclassed():
    for name in CLASSES:
        cls = getattr(_quorvel, name)
        assert cls.__module__ == "quorvel._quorvel"
        assert cls.__name__ == cls.__qualname__ == name
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})


@pytest.mark.parametrize("name", ["Session", "Cursor"])
def test_session_and_cursor_have_no_constructor(name):
    cls = getattr(_quorvel, name)
    assert cls.__doc__ == ""
    with pytest.raises(TypeError):
        cls()


def test_database_signature():
    assert _quorvel.Database.__text_signature__ == "(path, *, shards=None, config=None)"


@pytest.mark.parametrize("call", [
    lambda: _quorvel.open(),
    lambda: _quorvel.open("db", 4),
    lambda: _quorvel.open("db", shard=4),
    lambda: _quorvel.open("db", path="db"),
    lambda: _quorvel.Database(),
    lambda: _quorvel.Database("db", None),
])
def test_open_arguments_are_matched_before_conversion(call):
    with pytest.raises(TypeError):
        call()


def test_reimport_reuses_every_class_object():
    out = output_of("""
        import importlib, sys
        import quorvel._quorvel as first
        del sys.modules["quorvel._quorvel"]
        second = importlib.import_module("quorvel._quorvel")
        assert second is not first
        assert second.__all__ == first.__all__ and second.__all__ is not first.__all__
        for name in first.__all__[:-2]:
            assert getattr(second, name) is getattr(first, name), name
        assert second.open is not first.open and second.open.__self__ is second
        assert second.BusyError.retryable is True
        print("ok")
    """)
    assert out.strip() == "ok"


def test_import_starts_no_thread_and_leaves_no_file_open():
    out = output_of("""
        import os
        def snapshot():
            return len(os.listdir("/proc/self/task")), sorted(os.listdir("/proc/self/fd"))
        before = snapshot()
        import quorvel
        quorvel.Config()
        quorvel.CancellationToken().cancel()
        print(before == snapshot())
    """)
    assert out.strip() == "True"
