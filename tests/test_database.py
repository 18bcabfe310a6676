import contextlib
import os
import pathlib
import sqlite3
import threading
import time

import pytest

import quorvel
from child_processes import GENEROUS_SECONDS, keys_by_shard
from quorvel import (CancellationToken, CancelledError, Config, Database, FailedPreconditionError,
                     InvalidArgumentError)
from registered_roots import shard_file

DATABASE_CLOSED = "Quorvel database is closed"
LONG_QUERY = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c"


def test_fresh_database(tmp_path):
    path = tmp_path / "db"
    with quorvel.open(str(path)) as db:
        assert (db.closed, db.state, db.shard_count) == (False, "running", 4)
        assert repr(db.config) == "Config(shards=4, connections_per_shard=4, queue_capacity_per_shard=32)"
        assert db.config is not db.config
        assert db.path == path and isinstance(db.path, pathlib.Path) and db.path is not db.path
        assert repr(db) == f'Database(path="{path}", shards=4, state="running")'
    assert sorted(p.name for p in (path / "shards").iterdir()
                  if p.suffix == ".sqlite") == ["0000.sqlite", "0001.sqlite", "0002.sqlite", "0003.sqlite"]
    assert (path / "manifest.sqlite").exists()


def test_constructor_and_path_like(tmp_path):
    with Database(tmp_path / "db", shards=2) as db:
        assert db.shard_count == 2
    with quorvel.open(pathlib.Path(tmp_path / "db"), config=Config(shards=2)) as db:
        assert db.config.shards == 2


def test_close_outcomes_and_closed_database(tmp_path):
    db = quorvel.open(tmp_path / "db")
    assert db.close() == {"already_closed": False, "forced": False}
    assert list(db.close()) == ["already_closed", "forced"]
    assert db.close() == {"already_closed": True, "forced": False}
    assert (db.closed, db.state) == (True, "stopped")
    assert repr(db) == f'Database(path="{tmp_path / "db"}", shards=4, state="stopped")'
    assert db.shard_count == 4 and db.config.shards == 4 and db.path == tmp_path / "db"
    for call in (db.session, db.checkpoint):
        with pytest.raises(FailedPreconditionError, match=f"^{DATABASE_CLOSED}$"):
            call()


def test_with_block_closes_and_lets_exceptions_through(tmp_path):
    with pytest.raises(KeyError):
        with quorvel.open(tmp_path / "db") as db:
            raise KeyError("inside")
    assert db.closed


@pytest.mark.parametrize(("path", "kwargs", "error", "message", "note"), [
    ("", {}, InvalidArgumentError, "the embedded data-directory path must not be empty", None),
    (None, {"shards": 8, "config": Config()}, InvalidArgumentError,
     "pass either shards or config to open a database, not both", None),
    (None, {"shards": 1}, InvalidArgumentError, "shard count must be between 2 and 64", None),
    (None, {"shards": 70000}, OverflowError, None, "shards"),
    (None, {"config": 4}, TypeError, "'int' object is not an instance of 'Config'", "config"),
    (b"/tmp/x", {}, TypeError, "'bytes' object is not an instance of 'str'", "path"),
    (3, {}, TypeError, None, "path"),
])
def test_open_refusals(tmp_path, path, kwargs, error, message, note):
    with pytest.raises(error) as raised:
        quorvel.open(tmp_path / "db" if path is None else path, **kwargs)
    if message is not None:
        assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", None) == (None if note is None else
                                                         [f"while processing '{note}'"])
    assert not (tmp_path / "db").exists()


def test_path_with_a_nul_byte_is_refused_before_any_file_access(tmp_path):
    with pytest.raises(FailedPreconditionError):
        quorvel.open(str(tmp_path / "a\0b"))
    assert list(tmp_path.iterdir()) == []


def test_reopen_needs_the_same_shard_count(tmp_path):
    quorvel.open(tmp_path / "db", shards=8).close()
    with pytest.raises(FailedPreconditionError,
                       match="^database was created with 8 shards, but 4 were requested$"):
        quorvel.open(tmp_path / "db")
    with quorvel.open(tmp_path / "db", config=Config(shards=8)) as db:
        assert db.shard_count == 8


def test_checkpoint(tmp_path):
    with quorvel.open(tmp_path / "db") as db:
        result = db.checkpoint(timeout_ms=None)
        assert list(result) == ["busy", "complete", "shards"]
        assert (result["busy"], result["complete"]) == (False, True)
        assert [shard["shard"] for shard in result["shards"]] == [0, 1, 2, 3]
        for shard in result["shards"]:
            assert list(shard) == ["shard", "busy", "wal_frames", "checkpointed_frames", "complete"]
            assert shard["busy"] is False and shard["complete"] is True
        with pytest.raises(InvalidArgumentError, match="^request timeout must be greater than zero$"):
            db.checkpoint(timeout_ms=0)
        token = CancellationToken()
        token.cancel()
        with pytest.raises(CancelledError):
            db.checkpoint(cancellation=token)


# SQLite's checkpoint row when another connection holds the checkpoint lock.
LOCK_HELD_ELSEWHERE = (1, -1, -1)


@contextlib.contextmanager
def checkpoint_lock_held(path, write):
    """Holds a shard file's checkpoint lock as a writer's automatic checkpoint does: a FULL
    checkpoint on its own thread waits on a reader of the snapshot from before `write()` until
    the block ends."""
    reader = sqlite3.connect(path, isolation_level=None)
    checkpointer = sqlite3.connect(path, isolation_level=None, timeout=GENEROUS_SECONDS, check_same_thread=False)
    probe = sqlite3.connect(path, isolation_level=None, timeout=0)
    thread = None
    try:
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM sqlite_schema").fetchall()
        write()

        def full_checkpoint():
            # Meeting the probe's own checkpoint makes it give up at once; it tries again.
            while checkpointer.execute("PRAGMA wal_checkpoint(FULL)").fetchone() == LOCK_HELD_ELSEWHERE:
                pass

        thread = threading.Thread(target=full_checkpoint)
        thread.start()
        while probe.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone() != LOCK_HELD_ELSEWHERE:
            assert thread.is_alive(), "the FULL checkpoint did not wait for the reader"
            time.sleep(0.001)
        yield
    finally:
        reader.execute("COMMIT")
        if thread is not None:
            thread.join()
        for connection in (probe, checkpointer, reader):
            connection.close()


def test_checkpoint_meeting_another_checkpoint_is_busy_not_corrupt(tmp_path):
    root = tmp_path / "db"
    with quorvel.open(root, shards=2) as db:
        db.session().migrate("CREATE TABLE t (v TEXT)")
        writer = db.session(routing_key=keys_by_shard(2)[0])
        writer.execute("INSERT INTO t VALUES ('older')")
        with checkpoint_lock_held(shard_file(root, 0), lambda: writer.execute("INSERT INTO t VALUES ('newer')")):
            held = db.checkpoint()
            again = db.checkpoint()  # still held: busy again, and again no error
        assert (held["busy"], held["complete"]) == (True, False)
        assert held["shards"][0] == {"shard": 0, "busy": True, "wal_frames": 0, "checkpointed_frames": 0,
                                     "complete": False}
        assert (held["shards"][1]["busy"], held["shards"][1]["complete"]) == (False, True)
        assert again["shards"][0]["busy"] is True
        after = db.checkpoint()
        assert (after["busy"], after["complete"]) == (False, True)
        assert all(shard["complete"] for shard in after["shards"])
    with quorvel.open(root, shards=2) as db:
        assert db.session(routing_key=keys_by_shard(2)[0]).query("SELECT v FROM t ORDER BY v")["rows"] == [
            ("newer",), ("older",)]
        assert db.checkpoint()["complete"] is True


def test_checkpoints_beside_writers_never_report_corruption(tmp_path):
    """A stress run: writers' automatic checkpoints meet the database's checkpoints now and
    then. How often a result is busy is left open."""
    root = tmp_path / "db"
    keys = keys_by_shard(2)
    with quorvel.open(root, shards=2) as db:
        db.session().migrate("CREATE TABLE t (v BLOB)")

        def write(key):
            session = db.session(routing_key=key)
            for _ in range(400):
                session.execute("INSERT INTO t VALUES (randomblob(20000))")

        writing = [threading.Thread(target=write, args=(key,)) for key in keys]
        for thread in writing:
            thread.start()
        results = []
        while any(thread.is_alive() for thread in writing):
            results.append(db.checkpoint())
        for thread in writing:
            thread.join()
        for result in results:
            assert result["busy"] == any(shard["busy"] for shard in result["shards"])
            assert result["complete"] == all(shard["complete"] for shard in result["shards"])
    with quorvel.open(root, shards=2) as db:
        assert [db.session(routing_key=key).query("SELECT count(*) FROM t")["rows"] for key in keys] == [
            [(400,)], [(400,)]]


def test_close_cancels_a_query_that_outlives_the_grace_period(tmp_path):
    db = quorvel.open(tmp_path / "db", config=Config(shutdown_grace_ms=200, request_timeout_ms=0))
    session = db.session(routing_key="k")
    failures = []
    started = threading.Event()

    def run():
        started.set()
        try:
            session.query(LONG_QUERY)
        except quorvel.QuorvelError as error:
            failures.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    started.wait()
    time.sleep(0.3)  # lets the query get past admission; it then runs until cancelled
    outcome = db.close()
    thread.join(timeout=GENEROUS_SECONDS)
    assert outcome == {"already_closed": False, "forced": True}
    assert [type(error) for error in failures] == [CancelledError]
    assert db.state == "stopped"


def test_text_signatures():
    assert Database.__text_signature__ == "(path, *, shards=None, config=None)"
    assert quorvel.open.__text_signature__ == "(path, *, shards=None, config=None)"
    assert Database.checkpoint.__text_signature__ == "($self, *, timeout_ms=None, cancellation=None)"
    assert Database.session.__text_signature__ == "($self, *, routing_key=None)"


def test_repr_quotes_the_path(tmp_path):
    name = 'q"b\\c\td\n' + os.fsdecode(b"\xff") + "\u00e9"
    with quorvel.open(tmp_path / name) as db:
        assert repr(db) == (f'Database(path="{tmp_path}/q\\"b\\\\c\\td\\n\\xff\u00e9", shards=4, '
                            'state="running")')
        assert db.path == tmp_path / name
