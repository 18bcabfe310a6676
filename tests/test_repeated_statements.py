"""A statement text run again on the same session answers as it did the first time: the
analysis of its text is kept, while everything that depends on the parameters is done anew,
so each refusal keeps its class, its message and its place ahead of or behind the others.
Each row runs one text with two parameter lists: first on a fresh session, again, then with
the other list, and the same in the other order.

The root is prepared by the test-support program quorvel_register_tables."""
import pytest

import quorvel
from quorvel import (InvalidArgumentError, InvalidQueryError, TypeMismatchError, UnsupportedError)
from registered_roots import ITEMS, ITEMS_NATIVE, declare, global_table, needs_register_tables, sharded
from shard_routing import key_shard, routing_shard

pytestmark = needs_register_tables

SHARDS = 4
ACC = "CREATE TABLE acc (k INTEGER NOT NULL, a INTEGER, PRIMARY KEY (k))"
G = "CREATE TABLE g (a INTEGER)"


def registered_root(root):
    with quorvel.open(root, shards=SHARDS) as setup:
        for sql in (ITEMS, ACC, G):
            setup.session().migrate(sql)
    declare(root, [ITEMS_NATIVE, sharded("acc", "k"), global_table("g")])


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("repeated") / "db")
    registered_root(root)
    with quorvel.open(root, shards=SHARDS) as opened:
        yield opened


def session_key_on(shard):
    index = 0
    while routing_shard(f"key-{index}", SHARDS) != shard:
        index += 1
    return f"key-{index}"


# Successes name the shards they ran on.
def on(key):
    return ("shards", [key_shard(key, SHARDS)])


TYPE_MISMATCH = (TypeMismatchError, "statement 1 has a shard-key value incompatible with its catalog type")
BEHAVIOR = (InvalidQueryError, "raw statement behavior does not match the requested operation")
ASSIGNS_KEY = (InvalidQueryError, "sharded UPDATE cannot assign the shard-key column")
ABSENT = (InvalidQueryError, "SQL statement references a table absent from the selected logical database")
PARSE = (InvalidQueryError, "SQL is not valid SQLite syntax")
RAW_COUNT = (InvalidArgumentError, "catalog-routed raw SQL must contain exactly one top-level statement")
LOGICAL_COUNT = (InvalidArgumentError, "logical raw SQL must contain exactly one top-level statement")
SUBSET = (UnsupportedError, "statement 1 is outside the common SQL subset: statement type")
NAMED = (UnsupportedError, "statement 1 placeholder 1 uses a named SQLite parameter; only positional parameters "
                           "are supported")
READ_ONLY = (InvalidQueryError, "logical query statements must be read-only")
NOT_FINITE = (UnsupportedError, "raw sharded statement requires a finite single-shard key constraint")


def needs(count):
    return (InvalidArgumentError, f"statement 1 requires exactly {count} bound parameters for shard-key inference")


# (operation, text, parameters A, outcome A, parameters B, outcome B)
ROWS = [
    ("query", "UPDATE acc SET a = 1 WHERE k = ?", ["x"], TYPE_MISMATCH, [1], BEHAVIOR),
    ("execute", "UPDATE acc SET k = 2 WHERE k = ?", [1.5], TYPE_MISMATCH, [1], ASSIGNS_KEY),
    ("execute", "SELECT a FROM nosuch WHERE k = ?", [], needs(1), [1], ABSENT),
    ("query", "SELECT a FROM acc WHERE k = ?", [], needs(1), [1], on(1)),
    ("query", "SELECT a FROM acc WHERE k = ?", [1, 2], needs(1), ["1"], TYPE_MISMATCH),
    ("query", "SELECT a FROM acc WHERE k = ? OR a = 1", [1], NOT_FINITE, [None], NOT_FINITE),
    ("execute", "DELETE FROM acc WHERE k = ?", [1], on(1), [2], on(2)),
    ("execute", "SELEC a FROM acc WHERE k = ?", [], PARSE, [1], PARSE),
    ("execute", "SELECT 1; SELECT 2", [], RAW_COUNT, [1], RAW_COUNT),
    ("query", "PRAGMA user_version", [], SUBSET, [1], SUBSET),
    ("query", "SELECT a FROM acc WHERE k = :k", [], NAMED, [1], NAMED),
    ("query_logical", "SELECT a FROM acc WHERE k = ?", ["x"], TYPE_MISMATCH, [2], on(2)),
    ("query_logical", "SELECT a FROM nosuch WHERE k = ?", [], needs(1), [1], ABSENT),
    ("query_logical", "UPDATE acc SET a = 1 WHERE k = ?", [], needs(1), [1], READ_ONLY),
    ("query_logical", "SELECT 1; SELECT 2", [], LOGICAL_COUNT, [1], LOGICAL_COUNT),
]


def outcome(session, operation, sql, params):
    """The error class and message of the call, or the shards it ran on."""
    try:
        result = getattr(session, operation)(sql, params)
    except quorvel.QuorvelError as error:
        return type(error), str(error)
    return "shards", result["shards"] if "shards" in result else [result["shard"]]


@pytest.mark.parametrize("operation,sql,params_a,expected_a,params_b,expected_b", ROWS,
                         ids=[f"{row[0]}:{row[1]}:{row[2]}" for row in ROWS])
def test_repeated_text_answers_alike(db, operation, sql, params_a, expected_a, params_b, expected_b):
    # A query needs a routing key, which must agree with the keys of its statement: key 1's.
    routing_key = session_key_on(key_shard(1, SHARDS)) if operation == "query" else None
    for first, second in (((params_a, expected_a), (params_b, expected_b)),
                          ((params_b, expected_b), (params_a, expected_a))):
        session = db.session(routing_key=routing_key)
        seen = [outcome(session, operation, sql, params) for params, _ in (first, first, second)]
        assert seen == [first[1], first[1], second[1]]


def test_a_text_run_before_a_migration_runs_against_the_new_schema(tmp_path):
    root = str(tmp_path / "db")
    registered_root(root)
    with quorvel.open(root, shards=SHARDS) as db:
        session = db.session()
        update = "UPDATE acc SET b = ? WHERE k = ?"
        for _ in range(2):
            assert outcome(session, "execute", update, ["x", 1]) == (InvalidQueryError, "no such column: b")
        session.execute("INSERT INTO acc (k, a) VALUES (?, 1)", [1])
        session.migrate("ALTER TABLE acc ADD COLUMN b TEXT")
        assert session.execute(update, ["x", 1])["rows_affected"] == 1
        assert outcome(session, "execute", update, ["x", 1.5]) == TYPE_MISMATCH
        read = session.query_logical("SELECT b FROM acc WHERE k = ?", [1])
        assert (read["shards"], read["rows"]) == ([key_shard(1, SHARDS)], [("x",)])
