import os
import sqlite3
import threading

import pytest

import quorvel
from child_processes import run_python, wait_until
from quorvel import (BusyError, CancellationToken, CancelledError, DeadlineExceededError,
                     FailedPreconditionError, InvalidArgumentError, InvalidQueryError,
                     UniqueViolationError)
from registered_roots import read_only, shard_file
from shard_routing import routing_shard

CREATE_T = "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"
PARTIAL = "a partial application-schema migration must be resumed"
IN_PROGRESS = "an application-schema migration is in progress"


def manifest_state(root):
    """Journal rows, schema generation and integrity row of the manifest."""
    with read_only(os.path.join(root, "manifest.sqlite")) as manifest:
        return {
            "journal": manifest.execute(
                "SELECT target_generation, source_generation, sql_text, shard_count, migration_state,"
                " next_shard FROM quorvel_schema_migrations ORDER BY target_generation").fetchall(),
            "generation": manifest.execute("SELECT schema_generation FROM quorvel_schema_catalog").fetchone()[0],
            "integrity": manifest.execute(
                "SELECT database_state, committed_schema_digest, target_schema_digest"
                " FROM quorvel_integrity").fetchone(),
        }


def shard_state(root, shard):
    with read_only(shard_file(root, shard)) as connection:
        version = connection.execute("PRAGMA user_version").fetchone()[0]
        schema = connection.execute("SELECT type, name, sql FROM sqlite_schema ORDER BY name").fetchall()
    return version, schema


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "db")


def test_migration_journals_stamps_and_publishes(root):
    with quorvel.open(root, shards=2) as db:
        s = db.session(routing_key="tenant")
        before = manifest_state(root)["integrity"]
        assert s.migrate(CREATE_T) == [0, 1]
        state = manifest_state(root)
        assert state["journal"] == [(1, 0, CREATE_T, 2, 2, 2)]
        assert state["generation"] == 1
        database_state, committed, target = state["integrity"]
        assert (database_state, target) == (2, None)
        assert committed is not None and committed != before[1]
        assert [shard_state(root, shard)[0] for shard in (0, 1)] == [1, 1]

        assert s.migrate(CREATE_T) == [0, 1]
        assert manifest_state(root) == state

        assert s.migrate("CREATE INDEX t_v ON t (v)") == [0, 1]
        assert manifest_state(root)["generation"] == 2
        assert [shard_state(root, shard)[0] for shard in (0, 1)] == [2, 2]

        written = s.execute("INSERT INTO t VALUES (?, ?)", [1, "a"])
        read = s.query("SELECT id, v FROM t WHERE id = ?", [1])
        assert read["rows"] == [(1, "a")]
        assert read["shards"] == [written["shard"]] == [routing_shard("tenant", 2)]
        with pytest.raises(UniqueViolationError, match="^UNIQUE constraint failed: t.id$"):
            s.execute("INSERT INTO t VALUES (?, ?)", [1, "b"])


def test_refusals_before_anything_is_journaled(root):
    with quorvel.open(root, shards=2) as db:
        s = db.session(routing_key="tenant")
        with pytest.raises(InvalidArgumentError, match="^schema migration SQL cannot be empty$"):
            s.migrate("")
        token = CancellationToken()
        token.cancel()
        with pytest.raises(CancelledError):
            s.migrate(CREATE_T, cancellation=token)
        assert manifest_state(root)["journal"] == []


def test_failed_preflight_leaves_every_shard_and_the_manifest_untouched(root):
    with quorvel.open(root, shards=2) as db:
        s = db.session(routing_key="tenant")
        s.migrate(CREATE_T)
        # Only the key's shard holds the rows the unique index conflicts with.
        s.execute("INSERT INTO t VALUES (1, 'same'), (2, 'same')")
        manifest_before = manifest_state(root)
        shards_before = [shard_state(root, shard) for shard in (0, 1)]
        cases = [("CREATE TABLE u (x); CREATE TABLE", InvalidQueryError),
                 ("CREATE TABLE u (x); CREATE UNIQUE INDEX t_unique_v ON t (v)", UniqueViolationError),
                 # Foreign keys SQLite cannot enforce are the migration's own error, not the engine's:
                 # a parent column that is neither primary key nor unique, parent columns left out
                 # of a parent without a primary key, and a parent column that does not exist.
                 ("CREATE TABLE c (t_v TEXT REFERENCES t (v))", InvalidQueryError),
                 ("CREATE TABLE p (a, b); CREATE TABLE c (x REFERENCES p)", InvalidQueryError),
                 ("CREATE TABLE c (x REFERENCES t (missing))", InvalidQueryError)]
        for sql, error in cases:
            with pytest.raises(error, match="^schema migration preflight failed on shard [01]$"):
                s.migrate(sql)
            assert manifest_state(root) == manifest_before
            assert [shard_state(root, shard) for shard in (0, 1)] == shards_before
        assert s.query("SELECT count(*) FROM t")["rows"] == [(2,)]


def interrupt_before_last_shard(db, root, shards):
    """Migrates CREATE_T while another writer holds the last shard, taken once the journal row
    is durable; the migration cannot pass that shard, so a cancel once the journal names it
    ends the migration between shards, however long the shards before it took."""
    token = CancellationToken()
    locked = threading.Event()
    blocker = sqlite3.connect(shard_file(root, shards - 1), isolation_level=None, timeout=0,
                              check_same_thread=False)

    def lock_then_cancel():
        try:
            with read_only(os.path.join(root, "manifest.sqlite")) as manifest:
                def next_shard():
                    row = manifest.execute("SELECT next_shard FROM quorvel_schema_migrations").fetchone()
                    return None if row is None else row[0]

                wait_until(lambda: next_shard() is not None)
                blocker.execute("BEGIN IMMEDIATE")
                locked.set()
                wait_until(lambda: next_shard() == shards - 1)
        finally:
            token.cancel()

    locker = threading.Thread(target=lock_then_cancel)
    locker.start()
    with pytest.raises(CancelledError, match="^the request was cancelled before the operation completed$"):
        db.session().migrate(CREATE_T, cancellation=token)
    locker.join()
    assert locked.is_set()
    assert manifest_state(root)["journal"] == [(1, 0, CREATE_T, shards, 1, shards - 1)]
    assert [shard_state(root, shard)[0] for shard in range(shards)] == [1] * (shards - 1) + [0]
    blocker.execute("ROLLBACK")
    blocker.close()


def assert_finished(root, shards):
    state = manifest_state(root)
    assert state["journal"] == [(1, 0, CREATE_T, shards, 2, shards)]
    assert state["generation"] == 1
    assert state["integrity"][0] == 2 and state["integrity"][2] is None
    assert [shard_state(root, shard)[0] for shard in range(shards)] == [1] * shards


def test_an_interrupted_migration_is_finished_by_migrate(root):
    shards = 8
    with quorvel.open(root, shards=shards) as db:
        interrupt_before_last_shard(db, root, shards)
        s = db.session(routing_key="tenant")
        with pytest.raises(FailedPreconditionError, match=f"^{PARTIAL}$"):
            s.query("SELECT 1")
        with pytest.raises(FailedPreconditionError, match=f"^{PARTIAL}$"):
            s.execute("SELECT 1")
        with pytest.raises(FailedPreconditionError, match="^a different schema migration is already active$"):
            s.migrate("CREATE TABLE other (x)")
        assert s.migrate(CREATE_T) == list(range(shards))
        assert_finished(root, shards)
        s.execute("INSERT INTO t VALUES (1, 'a')")


def test_an_interrupted_migration_is_finished_by_the_next_open(root):
    shards = 8
    with quorvel.open(root, shards=shards) as db:
        interrupt_before_last_shard(db, root, shards)
    with quorvel.open(root, shards=shards) as db:
        assert_finished(root, shards)
        db.session(routing_key="tenant").execute("INSERT INTO t VALUES (1, 'a')")


def test_a_migration_waits_for_admitted_requests_and_refuses_new_ones(root):
    with quorvel.open(root, shards=2) as db:
        writer = db.session(routing_key="writer")
        writer.migrate("CREATE TABLE big (n INTEGER)")
        endless_insert = ("INSERT INTO big WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c)"
                          " SELECT n FROM c")
        outcomes = {}

        def run(name, call):
            try:
                outcomes[name] = call()
            except quorvel.QuorvelError as error:
                outcomes[name] = error

        long_write = threading.Thread(target=run, args=(
            "write", lambda: writer.execute(endless_insert, timeout_ms=2000)))
        long_write.start()
        # The write holds its shard's write lock once it runs, so it is admitted by then.
        probe = sqlite3.connect(shard_file(root, routing_shard("writer", 2)), isolation_level=None, timeout=0)

        def write_running():
            try:
                probe.execute("BEGIN IMMEDIATE")
            except sqlite3.OperationalError:
                return True
            probe.execute("ROLLBACK")
            return False

        wait_until(write_running)
        probe.close()

        migrator = db.session()
        migration = threading.Thread(target=run, args=("migrate", lambda: migrator.migrate(CREATE_T)))
        migration.start()
        other = db.session(routing_key="other")

        def refused():
            try:
                other.query("SELECT 1")
            except BusyError as error:
                assert str(error) == IN_PROGRESS
                return True
            return False

        wait_until(refused)
        with pytest.raises(BusyError, match=f"^{IN_PROGRESS}$"):
            other.execute("SELECT 1")
        with pytest.raises(BusyError, match="^an application-schema migration is already in progress$"):
            other.migrate("CREATE TABLE u (x)")

        long_write.join()
        migration.join()
        assert isinstance(outcomes["write"], DeadlineExceededError)
        assert outcomes["migrate"] == [0, 1]
        assert other.query("SELECT count(*) FROM big")["rows"] == [(0,)]


CHILD_MIGRATES = """
    import sys
    import quorvel
    with quorvel.open(sys.argv[1], shards=2) as db:
        print(db.session().migrate(sys.argv[2]))
"""


def test_a_handle_left_behind_by_another_process_is_not_damage(root):
    with quorvel.open(root, shards=2) as db:
        s = db.session(routing_key="tenant")
        child = run_python(CHILD_MIGRATES, root, CREATE_T)
        assert child.returncode == 0, child.stderr
        with pytest.raises(FailedPreconditionError,
                           match="^this handle's schema generation 0 is behind the manifest's generation 1;"
                                 " reopen the database$"):
            s.migrate("CREATE TABLE other (x)")
        assert manifest_state(root)["integrity"][0] == 2
        # The migration the other process completed is trusted as it committed it.
        assert s.migrate(CREATE_T) == [0, 1]
        s.execute("INSERT INTO t VALUES (1, 'a')")
    with quorvel.open(root, shards=2) as db:
        assert db.session(routing_key="tenant").query("SELECT v FROM t")["rows"] == [("a",)]
