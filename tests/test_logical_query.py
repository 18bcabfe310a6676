"""Logical queries on roots with registered tables: the shards a read is planned onto, the
refusals of planning, and scatter reads over several shards (shard order, one row and byte
budget, at most eight shard reads at a time, interruption, damage). Roots are prepared with
the test-support program quorvel_register_tables; rows are written straight into the shard
files of their keys while the database is closed."""
import os
import sqlite3
import threading
from contextlib import closing

import pytest

import quorvel
from quorvel import (CancellationToken, CancelledError, Config, DataCorruptionError, DeadlineExceededError,
                     InvalidArgumentError, InvalidQueryError, LimitExceededError, PermissionDeniedError,
                     UnsupportedError)
from child_processes import GENEROUS_SECONDS, eventually
from registered_roots import ShardLocks, declare, needs_register_tables, open_shard_files, shard_file
from shard_routing import routing_shard

pytestmark = needs_register_tables

ACCOUNTS = "CREATE TABLE accounts (k INTEGER NOT NULL, a INTEGER, note TEXT, PRIMARY KEY (k))"
SETTINGS = "CREATE TABLE settings (name TEXT NOT NULL, value TEXT, PRIMARY KEY (name))"
# A provisioning registers at least one table with generated IDs.
ITEMS = "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)"
DECLARATIONS = [
    {"table": "items", "placement": "sharded", "shard_key": "id", "key_type": "int64",
     "generated_id": {"policy": "native_range_v1", "column": "id"}},
    {"table": "accounts", "placement": "sharded", "shard_key": "k", "key_type": "int64"},
    {"table": "settings", "placement": "global"},
    {"table": "registry", "placement": "catalog"},  # the engine's own: no table on the shards
]
UNSAFE = "statement is not safe for unchanged scatter execution: "


def key_on(shard, shards, after=0):
    """The first integer key above `after` that routes to `shard`."""
    key = after + 1
    while routing_shard(str(key), shards) != shard:
        key += 1
    return key


def migrate(root, shards, statements):
    # The session goes with this frame: registration needs every other handle gone.
    with quorvel.open(root, shards=shards) as db, db.session() as session:
        for sql in statements:
            session.migrate(sql)


def prepare_root(root, shards, accounts=(), settings=()):
    """A closed root whose tables are registered, with `accounts` rows (k, a, note) on the
    shards of their keys and `settings` rows on shard 0."""
    migrate(root, shards, (ITEMS, ACCOUNTS, SETTINGS))
    declare(root, DECLARATIONS)
    with quorvel.open(root, shards=shards):
        pass  # the open finishes the registration
    by_shard = {}
    for row in accounts:
        by_shard.setdefault(routing_shard(str(row[0]), shards), []).append(row)
    for shard, rows in by_shard.items():
        with closing(sqlite3.connect(shard_file(root, shard))) as shard_db, shard_db:
            shard_db.executemany("INSERT INTO accounts (k, a, note) VALUES (?, ?, ?)", rows)
    if settings:
        with closing(sqlite3.connect(shard_file(root, 0))) as shard_db, shard_db:
            shard_db.executemany("INSERT INTO settings (name, value) VALUES (?, ?)", settings)


def run_in_thread(call):
    outcome = {}

    def target():
        try:
            outcome["value"] = call()
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            outcome["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    return thread, outcome


# --- planning ---------------------------------------------------------------------------------

FOUR = 4
K0 = key_on(0, FOUR)
K0B = key_on(0, FOUR, after=K0)
K1 = key_on(1, FOUR)
K2 = key_on(2, FOUR)
K3 = key_on(3, FOUR)
ACCOUNT_ROWS = [(k, k * 10, f"note {k}") for k in sorted({K0, K0B, K1, K2, K3, *range(1, 13)})]


@pytest.fixture(scope="module")
def four_shard_root(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("logical") / "db")
    prepare_root(root, FOUR, accounts=ACCOUNT_ROWS, settings=[("mode", "on")])
    return root


@pytest.fixture
def session(four_shard_root):
    with quorvel.open(four_shard_root, shards=FOUR) as db:
        with db.session() as s:
            yield s


TARGETS = [
    ("one key", "SELECT k FROM accounts WHERE k = ?", [K1], [1]),
    ("one key, written inline", f"SELECT k FROM accounts WHERE k = {K2}", [], [2]),
    ("key and another column", "SELECT k FROM accounts WHERE k = ? AND a > 0", [K3], [3]),
    ("keys on two shards", "SELECT k FROM accounts WHERE k = ? OR k = ?", [K3, K0], [0, 3]),
    ("two keys on one shard allow ORDER BY", "SELECT k FROM accounts WHERE k = ? OR k = ? ORDER BY k DESC",
     [K0, K0B], [0]),
    ("OR of AND groups", "SELECT k FROM accounts WHERE (k = ? AND a = 1) OR (k = ? AND a = 2)", [K1, K2], [1, 2]),
    ("contradiction", "SELECT k FROM accounts WHERE k = ? AND k = ?", [K1, K2], [0]),
    ("unconstrained", "SELECT k FROM accounts", [], [0, 1, 2, 3]),
    ("filter on another column", "SELECT k FROM accounts WHERE a > ?", [50], [0, 1, 2, 3]),
    ("key in an OR with another column", "SELECT k FROM accounts WHERE k = ? OR a = 1", [K1], [0, 1, 2, 3]),
    ("global table", "SELECT name, value FROM settings", [], [0]),
    ("global table with ORDER BY and LIMIT", "SELECT name FROM settings ORDER BY name LIMIT 1", [], [0]),
    ("aggregate over a global table", "SELECT count(*) FROM settings", [], [0]),
    ("no table", "SELECT 1 AS one", [], [0]),
]


@pytest.mark.parametrize("name, sql, params, shards", TARGETS, ids=[t[0] for t in TARGETS])
def test_reads_reach_the_shards_their_keys_allow(session, name, sql, params, shards):
    result = session.query_logical(sql, params)
    assert result["shards"] == shards


def test_pinned_reads_return_the_rows_of_their_keys(session):
    assert session.query_logical("SELECT k, a, note FROM accounts WHERE k = ?", [K2])["rows"] == \
        [(K2, K2 * 10, f"note {K2}")]
    assert session.query_logical("SELECT value FROM settings WHERE name = 'mode'")["rows"] == [("on",)]
    assert session.query_logical("SELECT k FROM accounts WHERE k = ? AND k = ?", [K1, K2])["rows"] == []


REFUSALS = [
    ("two statements", "SELECT 1; SELECT 2", InvalidArgumentError,
     "logical raw SQL must contain exactly one top-level statement"),
    ("outside the common subset", "SELECT k FROM accounts JOIN settings ON 1", UnsupportedError,
     "statement 1 is outside the common SQL subset: joins"),
    ("sharded UPDATE without a key", "UPDATE accounts SET a = 1", InvalidArgumentError,
     "sharded write requires an inferred or explicit routing key"),
    ("keyed DELETE", f"DELETE FROM accounts WHERE k = {K1}", InvalidQueryError,
     "logical query statements must be read-only"),
    ("global INSERT", "INSERT INTO settings (name, value) VALUES ('a', 'b')", InvalidQueryError,
     "logical query statements must be read-only"),
    ("catalog table", "SELECT name FROM registry", PermissionDeniedError,
     "catalog-placed tables cannot execute as client SQL"),
    ("ORDER BY first of all", "SELECT DISTINCT k FROM accounts GROUP BY k ORDER BY k LIMIT 1", UnsupportedError,
     UNSAFE + "ORDER BY requires a global merge plan"),
    ("LIMIT", "SELECT DISTINCT k FROM accounts GROUP BY k LIMIT 1", UnsupportedError,
     UNSAFE + "LIMIT, OFFSET, and FETCH require a global merge plan"),
    ("OFFSET", "SELECT k FROM accounts LIMIT 5 OFFSET 2", UnsupportedError,
     UNSAFE + "LIMIT, OFFSET, and FETCH require a global merge plan"),
    ("DISTINCT", "SELECT DISTINCT k FROM accounts GROUP BY k HAVING count(*) > 0", UnsupportedError,
     UNSAFE + "DISTINCT requires global duplicate elimination"),
    ("GROUP BY", "SELECT k FROM accounts GROUP BY k HAVING count(*) > 0", UnsupportedError,
     UNSAFE + "GROUP BY requires global aggregation"),
    ("HAVING", "SELECT count(*) FROM accounts HAVING count(*) > 0", UnsupportedError,
     UNSAFE + "HAVING requires global aggregation"),
    ("aggregate", "SELECT count(*) FROM accounts", UnsupportedError,
     UNSAFE + "aggregate, window, and scalar functions need an explicit scatter policy"),
]


@pytest.mark.parametrize("name, sql, error, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_in_order(session, name, sql, error, message):
    with pytest.raises(error) as raised:
        session.query_logical(sql)
    assert str(raised.value) == message
    with pytest.raises(error):
        session.logical_cursor(sql)
    # A refused request leaves the session usable.
    assert session.query_logical("SELECT 1 AS one")["rows"] == [(1,)]


# --- scatter results and limits ---------------------------------------------------------------

def expected_scatter_rows(rows, shards):
    return sorted(rows, key=lambda row: (routing_shard(str(row[0]), shards), row[0]))


def logical_bytes(columns, rows):
    """The logical size of a result: 16, 1 + 8 + name per column, 8 per row, 9 + payload per
    value (8 for numbers, the length of text)."""
    size = 16 + sum(9 + len(name.encode()) for name in columns) + 8 * len(rows)
    for row in rows:
        for value in row:
            payload = 0 if value is None else 8 if isinstance(value, (int, float)) else len(value.encode())
            size += 9 + payload
    return size


def test_rows_come_shard_by_shard_in_ascending_order(session):
    result = session.query_logical("SELECT k, a, note FROM accounts")
    assert result["shards"] == [0, 1, 2, 3]
    assert [column["name"] for column in result["columns"]] == ["k", "a", "note"]
    assert result["rows"] == expected_scatter_rows(ACCOUNT_ROWS, FOUR)
    odd = session.query_logical("SELECT k FROM accounts WHERE a > ? AND note LIKE '%1%'", [30])
    assert odd["rows"] == [(row[0],) for row in expected_scatter_rows(ACCOUNT_ROWS, FOUR)
                           if row[1] > 30 and "1" in row[2]]


def test_logical_cursor_returns_the_rows_of_query_logical(session):
    for sql, params in [("SELECT k, note FROM accounts", []), ("SELECT k FROM accounts WHERE k = ?", [K3])]:
        expected = session.query_logical(sql, params)
        with session.logical_cursor(sql, params, batch_size=3) as cursor:
            assert cursor.shards == expected["shards"]
            assert cursor.columns == expected["columns"]
            assert cursor.fetchmany(2) + cursor.fetchall() == expected["rows"]


@pytest.fixture(scope="module")
def three_shard_root(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("limits") / "db")
    rows = [(key_on(s, 3, after=100 * (i + 1)), i, "x" * (s + i)) for s in range(3) for i in range(2)]
    prepare_root(root, 3, accounts=rows)
    return root, rows


@pytest.mark.parametrize("row_slack, byte_slack, message", [
    (0, 0, None),
    (-1, 0, "query result exceeds the configured row limit"),
    (0, -1, "query result exceeds the configured logical byte limit"),
])
def test_limits_hold_over_the_whole_scatter_exactly_at_the_boundary(three_shard_root, row_slack, byte_slack,
                                                                     message):
    root, rows = three_shard_root
    sql = "SELECT k, a, note FROM accounts"
    expected = expected_scatter_rows(rows, 3)
    config = Config(shards=3, max_result_rows=len(rows) + row_slack,
                    max_result_bytes=logical_bytes(["k", "a", "note"], expected) + byte_slack)
    with quorvel.open(root, config=config) as db, db.session() as s:
        if message is None:
            assert s.query_logical(sql)["rows"] == expected
        else:
            with pytest.raises(LimitExceededError) as raised:
                s.query_logical(sql)
            assert str(raised.value) == message
            with pytest.raises(LimitExceededError):
                s.logical_cursor(sql)
        # Each shard alone is far inside the limits; only the whole scatter is held to them.
        assert len(s.query_logical("SELECT k FROM accounts WHERE k = ?", [rows[0][0]])["rows"]) == 1


# --- concurrency, interruption and damage -----------------------------------------------------

def test_at_most_eight_shard_reads_run_at_once(tmp_path):
    root = str(tmp_path / "db")
    shards = 12
    rows = [(key_on(s, shards), s, None) for s in range(shards)]
    prepare_root(root, shards, accounts=rows)
    with quorvel.open(root, shards=shards) as db, db.session() as s:
        assert open_shard_files(root) == set()
        token = CancellationToken()
        with ShardLocks(root, range(shards)):
            # Each started shard read opens its shard file and then waits for the lock.
            thread, outcome = run_in_thread(
                lambda: s.query_logical("SELECT k FROM accounts", cancellation=token))
            assert eventually(lambda: len(open_shard_files(root)) >= 8)
            assert open_shard_files(root) == set(range(8))
            token.cancel()
            thread.join(GENEROUS_SECONDS)
            assert isinstance(outcome.get("error"), CancelledError)
            assert open_shard_files(root) == set()
        # Once a shard read ends with its result, the next target starts: all twelve are read.
        result = s.query_logical("SELECT k, a FROM accounts")
        assert result["shards"] == list(range(shards))
        assert result["rows"] == [(row[0], row[1]) for row in expected_scatter_rows(rows, shards)]


@pytest.mark.parametrize("interruption", ["deadline", "cancellation"])
def test_an_interruption_stops_every_shard_before_the_call_returns(tmp_path, interruption):
    root = str(tmp_path / "db")
    rows = [(key_on(s, 3), s, None) for s in range(3)]
    prepare_root(root, 3, accounts=rows)
    with quorvel.open(root, shards=3) as db, db.session() as s:
        with ShardLocks(root, range(3)):
            if interruption == "deadline":
                with pytest.raises(DeadlineExceededError, match="^the request deadline elapsed$"):
                    s.query_logical("SELECT k FROM accounts", timeout_ms=100)
            else:
                token = CancellationToken()
                thread, outcome = run_in_thread(lambda: s.query_logical("SELECT k FROM accounts",
                                                                        cancellation=token))
                assert eventually(lambda: open_shard_files(root) == {0, 1, 2})
                token.cancel()
                thread.join(GENEROUS_SECONDS)
                error = outcome.get("error")
                assert isinstance(error, CancelledError)
                assert str(error) == "the request was cancelled before the operation completed"
            # Every shard task has ended: none of them still holds its shard file.
            assert open_shard_files(root) == set()
        assert s.query_logical("SELECT k FROM accounts")["rows"] == [(row[0],) for row in rows]


def damage_table_pages(path, table):
    """Overwrites the table's root page, leaving the schema on page 1 intact."""
    with closing(sqlite3.connect(path)) as db:
        page_size = db.execute("PRAGMA page_size").fetchone()[0]
        root_page = db.execute("SELECT rootpage FROM sqlite_schema WHERE name = ?", [table]).fetchone()[0]
    assert root_page > 1 and not os.path.exists(path + "-wal")
    with open(path, "r+b") as f:
        f.seek((root_page - 1) * page_size)
        f.write(b"\xa5" * page_size)


def test_a_damaged_shard_fails_the_scatter_and_marks_the_database_degraded(tmp_path):
    root = str(tmp_path / "db")
    rows = [(key_on(s, 3), s, "n") for s in range(3)]
    prepare_root(root, 3, accounts=rows)
    damage_table_pages(shard_file(root, 1), "accounts")
    with quorvel.open(root, shards=3) as db, db.session() as s:
        with pytest.raises(DataCorruptionError):
            s.query_logical("SELECT k, note FROM accounts")
        with pytest.raises(DataCorruptionError, match="^database integrity verification failed$"):
            s.query_logical("SELECT 1 AS one")
    with pytest.raises(DataCorruptionError,
                       match="^database is persistently degraded and requires a complete known-good restore$"):
        quorvel.open(root, shards=3)
