import threading

import pytest

import quorvel
from quorvel import Cursor, FailedPreconditionError, InvalidArgumentError

FIVE_ROWS = "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y' UNION ALL SELECT 3, 'z' " \
            "UNION ALL SELECT 4, 'w' UNION ALL SELECT 5, 'v'"
NO_ROWS = "SELECT 1 AS a, 2 AS b WHERE 0"
CLOSED = "Quorvel cursor is closed"


@pytest.fixture
def session(tmp_path):
    with quorvel.open(tmp_path / "db") as db:
        with db.session(routing_key="cursor") as s:
            yield s


def test_fetchmany_walks_the_batches(session):
    cursor = session.cursor(FIVE_ROWS, batch_size=2)
    assert repr(cursor) == "Cursor(columns=2, remaining=5, closed=false)"
    seen = []
    while True:
        seen.append(cursor.remaining)
        batch = cursor.fetchmany()
        if not batch:
            break
        assert all(type(row) is tuple and len(row) == 2 for row in batch)
    assert seen == [5, 3, 1, 0]
    assert cursor.fetchmany() == []


def test_fetch_methods_share_one_queue(session):
    cursor = session.cursor(FIVE_ROWS)
    assert cursor.fetchone() == (1, "x")
    assert cursor.fetchmany(10 ** 6) == [(2, "y"), (3, "z"), (4, "w"), (5, "v")]
    assert cursor.fetchone() is None
    assert cursor.fetchone() is None
    assert cursor.remaining == 0
    assert cursor.fetchall() == []
    assert cursor.closed is False


def test_iteration_and_fetchall(session):
    cursor = session.cursor(FIVE_ROWS)
    assert cursor.fetchmany(size=2) == [(1, "x"), (2, "y")]
    assert iter(cursor) is cursor
    assert [row[0] for row in cursor] == [3, 4, 5]
    assert session.cursor(FIVE_ROWS).fetchall() == session.query(FIVE_ROWS)["rows"]


def test_empty_result(session):
    cursor = session.cursor(NO_ROWS)
    assert cursor.remaining == 0
    assert cursor.fetchone() is None
    assert cursor.fetchall() == []
    assert list(cursor) == []
    assert cursor.columns == [{"name": "a", "type": "unknown"}, {"name": "b", "type": "unknown"}]


def test_shards_and_columns(session):
    cursor = session.cursor(FIVE_ROWS)
    assert cursor.shards == session.query("SELECT 1")["shards"]
    assert len(cursor.shards) == 1
    assert cursor.columns == cursor.columns and cursor.columns is not cursor.columns
    assert [list(column) for column in cursor.columns] == [["name", "type"]] * 2


def test_closed_cursor(session):
    cursor = session.cursor(FIVE_ROWS)
    assert cursor.close() is None
    assert cursor.closed is True
    assert cursor.shards and len(cursor.columns) == 2
    assert repr(cursor) == "Cursor(columns=2, remaining=0, closed=true)"
    for call in (lambda: cursor.remaining, cursor.fetchone, cursor.fetchmany, cursor.fetchall,
                 lambda: next(cursor)):
        with pytest.raises(FailedPreconditionError, match=f"^{CLOSED}$"):
            call()
    with pytest.raises(InvalidArgumentError, match="^cursor fetch size must be at least 1$"):
        cursor.fetchmany(0)
    assert cursor.close() is None


def test_fetch_size_arguments(session):
    cursor = session.cursor(FIVE_ROWS)
    with pytest.raises(InvalidArgumentError, match="^cursor fetch size must be at least 1$"):
        cursor.fetchmany(0)
    with pytest.raises(OverflowError) as raised:
        cursor.fetchmany(-1)
    assert raised.value.__notes__ == ["while processing 'size'"]
    with pytest.raises(TypeError) as raised:
        cursor.fetchmany("2")
    assert raised.value.__notes__ == ["while processing 'size'"]
    assert cursor.remaining == 5
    assert cursor.fetchmany(None) == session.query(FIVE_ROWS)["rows"]


def test_batch_size_arguments(session):
    with pytest.raises(InvalidArgumentError, match="^cursor batch_size must be at least 1$"):
        session.cursor(FIVE_ROWS, batch_size=0)
    with pytest.raises(TypeError) as raised:
        session.cursor(FIVE_ROWS, batch_size=None)
    assert raised.value.__notes__ == ["while processing 'batch_size'"]


def test_with_block_closes_and_lets_exceptions_through(session):
    with pytest.raises(KeyError):
        with session.cursor(FIVE_ROWS) as cursor:
            assert cursor.fetchone() == (1, "x")
            raise KeyError("inside")
    assert cursor.closed is True


def test_rows_survive_session_and_database_close(tmp_path):
    db = quorvel.open(tmp_path / "db")
    session = db.session(routing_key="k")
    cursor = session.cursor(FIVE_ROWS, batch_size=3)
    session.close()
    db.close()
    del session, db
    assert cursor.fetchmany() == [(1, "x"), (2, "y"), (3, "z")]
    assert list(cursor) == [(4, "w"), (5, "v")]


def test_concurrent_fetches_take_disjoint_rows(session):
    cursor = session.cursor("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                            "WHERE n < 2000) SELECT n FROM c")
    taken = []

    def fetch():
        while rows := cursor.fetchmany(7):
            taken.extend(rows)

    threads = [threading.Thread(target=fetch) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(row[0] for row in taken) == list(range(1, 2001))


def test_cursor_class_cannot_be_instantiated_or_subclassed():
    with pytest.raises(TypeError):
        Cursor()
    with pytest.raises(TypeError):
        type("Sub", (Cursor,), {})


def test_text_signatures():
    assert Cursor.fetchmany.__text_signature__ == "($self, size=None)"
    assert Cursor.__exit__.__text_signature__ == "($self, _exception_type, _exception, _traceback)"
