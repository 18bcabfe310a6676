"""Statements a request may not run: what they raise, and that they leave nothing behind."""

import sqlite3

import pytest

import quorvel
from quorvel import InvalidArgumentError, PermissionDeniedError


@pytest.fixture
def root(tmp_path):
    return tmp_path / "db"


@pytest.fixture
def session(root):
    with quorvel.open(root) as db, db.session(routing_key="k") as s:
        yield s


def test_attach_and_vacuum_into_open_no_file(root, session, tmp_path):
    # 0009.sqlite would be an unexpected file in the shards directory of four shards.
    targets = [tmp_path / "copy.sqlite", root / "shards" / "0009.sqlite"]
    for target in targets:
        for run in (session.execute, session.query):
            with pytest.raises(PermissionDeniedError, match="^not authorized$"):
                run(f"ATTACH '{target}' AS copy")
        # The attach VACUUM INTO makes runs with the statement, where SQLite reports the
        # denial by its code's text.
        with pytest.raises(PermissionDeniedError):
            session.execute(f"VACUUM INTO '{target}'")
        assert not target.exists()
    with pytest.raises(PermissionDeniedError, match="^not authorized$"):
        session.execute("DETACH main")
    with pytest.raises(PermissionDeniedError):
        session.execute("VACUUM")
    assert session.query("SELECT 1")["rows"] == [(1,)]
    # Nothing was left in the shards directory to stop the next open.
    quorvel.open(root).close()



def heap_limits_of_this_process():
    connection = sqlite3.connect(":memory:")
    try:
        return [connection.execute(f"PRAGMA {name}").fetchone() for name in ("hard_heap_limit",
                                                                             "soft_heap_limit")]
    finally:
        connection.close()


def test_process_wide_pragmas_are_read_but_never_set(session):
    before = heap_limits_of_this_process()
    settings = ["hard_heap_limit=2000000", "SOFT_HEAP_LIMIT = 1000000", "main.hard_heap_limit(1)",
                "temp_store_directory = '/tmp'", "data_store_directory = ''"]
    for setting in settings:
        for run in (session.query, session.execute):
            with pytest.raises(PermissionDeniedError, match="^not authorized$"):
                run(f"PRAGMA {setting}")
    assert heap_limits_of_this_process() == before
    # Reading them is allowed (data_store_directory reads as nothing off Windows).
    for name in ("hard_heap_limit", "soft_heap_limit", "temp_store_directory", "data_store_directory"):
        session.query(f"PRAGMA {name}")


def test_text_without_a_statement(session):
    for sql in ("", "-- comment", ";", "  /* c */ ;\n"):
        for run in (session.execute, session.query, session.cursor):
            with pytest.raises(InvalidArgumentError, match="^SQL text contains no statement$"):
                run(sql)
    assert session.query("SELECT 1")["rows"] == [(1,)]
