"""Catalog-routed planning: on a root whose catalog registers tables, execute and query infer
each statement's shard keys and run it on the one shard its keys route to. Every expected shard
is computed here, apart from the engine, with BLAKE3 over the key's encoded bytes.

The root is prepared by the test-support program quorvel_register_tables."""
import decimal

import pytest

import quorvel
from quorvel import (InvalidArgumentError, InvalidQueryError, NotNullViolationError, NumericOutOfRangeError,
                     FailedPreconditionError, PermissionDeniedError, TypeMismatchError, UnsupportedError)
from registered_roots import NATIVE_BASE, SLOT_SPAN, declare, needs_register_tables
from shard_routing import bytes_shard, key_shard

pytestmark = needs_register_tables

SHARDS = 4
HILO_BASE = 2 ** 61
INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1

TABLES = [
    ("CREATE TABLE accounts (k INTEGER NOT NULL, b TEXT, v INTEGER)",
     {"table": "accounts", "placement": "sharded", "shard_key": "k", "key_type": "int64"}),
    ("CREATE TABLE tenants (name TEXT NOT NULL, v INTEGER)",
     {"table": "tenants", "placement": "sharded", "shard_key": "name", "key_type": "text"}),
    ("CREATE TABLE files (digest BLOB NOT NULL, v INTEGER)",
     {"table": "files", "placement": "sharded", "shard_key": "digest", "key_type": "blob"}),
    ("CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)",
     {"table": "items", "placement": "sharded", "shard_key": "id", "key_type": "int64",
      "generated_id": {"policy": "native_range_v1", "column": "id"}}),
    ("CREATE TABLE tickets (id INTEGER PRIMARY KEY, v TEXT)",
     {"table": "tickets", "placement": "sharded", "shard_key": "id", "key_type": "int64",
      "generated_id": {"policy": "hilo_v1", "column": "id"}}),
    ("CREATE TABLE g (a INTEGER)", {"table": "g", "placement": "global"}),
    (None, {"table": "cat", "placement": "catalog"}),
]


def shard(key):
    return key_shard(key, SHARDS)


def ints_on(target, count, start=1):
    """The first `count` integers from `start` whose keys route to shard `target`."""
    found, candidate = [], start
    while len(found) < count:
        if shard(candidate) == target:
            found.append(candidate)
        candidate += 1
    return found


def session_key_on(target):
    """A session routing key whose UTF-8 bytes route to shard `target`."""
    index = 0
    while bytes_shard(f"session-{index}".encode(), SHARDS) != target:
        index += 1
    return f"session-{index}"


def native_id(slot, sequence):
    return NATIVE_BASE + slot * SLOT_SPAN + sequence


# Keys A and A2 share a shard; C lies on another.
A = 1
A2 = ints_on(shard(A), 1, start=A + 1)[0]
C = next(n for n in range(2, 1000) if shard(n) != shard(A))
# A native-range ID of owner slot 2 whose hash route is another shard.
NATIVE_ON_TWO = next(native_id(2, s) for s in range(1, 100) if shard(native_id(2, s)) != 2)


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("planning") / "db")
    with quorvel.open(root, shards=SHARDS) as setup:
        for create, _ in TABLES:
            if create:
                setup.session().migrate(create)
    declare(root, [declaration for _, declaration in TABLES])
    with quorvel.open(root, shards=SHARDS) as opened:
        yield opened


class Key:
    """The expected outcome of a row: the statement runs on the shard of this key."""

    def __init__(self, value):
        self.value = value


def expect(call, expected):
    """Runs `call` and checks its shard against the expected key, or its error class and message."""
    if isinstance(expected, Key):
        result = call()
        shards = result["shards"] if "shards" in result else [result["shard"]]
        assert shards == [shard(expected.value)]
        return result
    error, message = expected
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
    return None


def read(db, sql, params, expected, session_key=None):
    """A query whose session key routes to the expected key's shard (any shard for an error)."""
    if session_key is None:
        session_key = session_key_on(shard(expected.value) if isinstance(expected, Key) else 0)
    session = db.session(routing_key=session_key)
    return expect(lambda: session.query(sql, params), expected)


TYPE_MISMATCH = (TypeMismatchError, "statement 1 has a shard-key value incompatible with its catalog type")
OUT_OF_RANGE = (NumericOutOfRangeError, "statement 1 has a shard-key integer outside the signed 64-bit range")
NOT_FINITE = (UnsupportedError, "raw sharded statement requires a finite single-shard key constraint")
CONFLICT = (InvalidArgumentError, "explicit routing key conflicts with inferred statement routing")
NOT_NULL = (NotNullViolationError, "statement 1 supplies NULL for its non-null shard key")
UNPROVEN_INSERT = (InvalidQueryError, "sharded INSERT requires a proven routing key for every row")

WHERE_ROWS = [
    (f"k = {A}", [], Key(A)),
    (f"{A} = k", [], Key(A)),
    (f"k = {A} OR k = {A2}", [], Key(A)),
    (f"(k = {A} OR k = {C}) AND (k = {A2} OR k = {A})", [], Key(A)),
    # AND binds tighter than OR: both keys are pinned.
    (f"k = {A} OR b = 'x' AND k = {A2}", [], Key(A)),
    (f"(k = {A} OR b = 'x') AND k = {C}", [], Key(C)),
    (f"k = {A} OR b = 'x'", [], NOT_FINITE),
    (f"k = {A} AND k = {A2}", [], NOT_FINITE),
    ("k = NULL", [], NOT_FINITE),
    (f"k = NULL OR k = {A}", [], Key(A)),
    (f"k IN ({A}, {A2})", [], NOT_FINITE),
    (f"k > {A}", [], NOT_FINITE),
    (f"k BETWEEN {A} AND {A2}", [], NOT_FINITE),
    (f"k = -(-({A}))", [], Key(A)),
    (f"k = +-{A}", [], Key(-A)),
    (f"(k) = (((-{C})))", [], Key(-C)),
    ("k = 9223372036854775807", [], Key(INT64_MAX)),
    ("k = -9223372036854775808", [], Key(INT64_MIN)),
    ("k = 9223372036854775808", [], OUT_OF_RANGE),
    ("k = -9223372036854775809", [], OUT_OF_RANGE),
    ("k = 1.5", [], TYPE_MISMATCH),
    ("k = '1'", [], TYPE_MISMATCH),
    ("k = -'1'", [], NOT_FINITE),
    ("b = 'x' OR k = 'bad'", [], TYPE_MISMATCH),
    (f"K = {A}", [], Key(A)),
    (f'"k" = {A}', [], Key(A)),
    (f'"K" = {A}', [], NOT_FINITE),
    (f"accounts.k = {A}", [], Key(A)),
    (f"Accounts.K = {C}", [], Key(C)),
    ("k = ?", [A], Key(A)),
    ("k = ?", [INT64_MIN], Key(INT64_MIN)),
    ("k = ?", [INT64_MAX], Key(INT64_MAX)),
    ("k = ?", [2 ** 63], OUT_OF_RANGE),
    ("k = ?", [2 ** 64 - 1], OUT_OF_RANGE),
    ("k = ?", [2 ** 64], (NumericOutOfRangeError, "SQL integer parameters must be between -2^63 and 2^64-1")),
    ("k = ?", [None], NOT_FINITE),
    ("k = ?", [True], TYPE_MISMATCH),
    ("k = ?", [1.0], TYPE_MISMATCH),
    ("k = ?", ["1"], TYPE_MISMATCH),
    ("k = ?", [b"1"], TYPE_MISMATCH),
    ("k = ?", [bytearray(b"1")], TYPE_MISMATCH),
    ("k = ?", [decimal.Decimal("1")], TYPE_MISMATCH),
    ("k = ?2 OR k = ?1", [A, A2], Key(A)),
    ("k = -?", [A], NOT_FINITE),
]


@pytest.mark.parametrize("where,params,expected", WHERE_ROWS, ids=[row[0] for row in WHERE_ROWS])
def test_where_clause_keys(db, where, params, expected):
    read(db, f"SELECT v FROM accounts WHERE {where}", params, expected)


def test_where_keys_are_pinned_on_both_sides_of_or(db):
    # C is pinned by the AND under the OR, so a session key on A's shard conflicts with it.
    read(db, f"SELECT v FROM accounts WHERE k = {A} OR b = 'x' AND k = {C}", [], CONFLICT,
         session_key=session_key_on(shard(A)))
    read(db, f"SELECT v FROM accounts WHERE k = {A}", [], CONFLICT, session_key=session_key_on(shard(C)))


def test_an_alias_qualifies_the_key_column(db):
    read(db, f"SELECT v FROM accounts AS x WHERE x.k = {A}", [], Key(A))
    read(db, f"SELECT v FROM accounts AS x WHERE accounts.k = {A}", [], NOT_FINITE)


TEXT_AND_BLOB_ROWS = [
    ("SELECT v FROM tenants WHERE name = 'Abc'", [], Key("Abc")),
    ("SELECT v FROM tenants WHERE name = ''", [], Key("")),
    ("SELECT v FROM tenants WHERE name = ?", ["\u00e9\u20ac"], Key("\u00e9\u20ac")),
    ("SELECT v FROM tenants WHERE name = ?", [str(A)], Key(str(A))),
    ("SELECT v FROM tenants WHERE name = 5", [], TYPE_MISMATCH),
    ("SELECT v FROM tenants WHERE name = -'x'", [], NOT_FINITE),
    ("SELECT v FROM tenants WHERE name = ?", [b"x"], TYPE_MISMATCH),
    ("SELECT v FROM tenants WHERE name = ?", [5], TYPE_MISMATCH),
    ("SELECT v FROM files WHERE digest = ?", [b"\x00\xff"], Key(b"\x00\xff")),
    ("SELECT v FROM files WHERE digest = ?", [bytearray(b"ab")], Key(b"ab")),
    ("SELECT v FROM files WHERE digest = ?", [memoryview(b"cd")], Key(b"cd")),
    ("SELECT v FROM files WHERE digest = ?", ["ab"], TYPE_MISMATCH),
    ("SELECT v FROM files WHERE digest = 'ab'", [], TYPE_MISMATCH),
]


@pytest.mark.parametrize("sql,params,expected", TEXT_AND_BLOB_ROWS, ids=[f"{r[0]} {r[1]!r}" for r in TEXT_AND_BLOB_ROWS])
def test_text_and_blob_keys(db, sql, params, expected):
    read(db, sql, params, expected)


def test_keys_of_the_same_bytes_share_a_shard(db):
    # The Int64 key A, the Text key 'A' and the Blob key b'A' encode to the same bytes.
    digits = str(A)
    for sql, key in [("INSERT INTO accounts (k, v) VALUES (?, 1)", A),
                     ("INSERT INTO tenants (name, v) VALUES (?, 1)", digits),
                     ("INSERT INTO files (digest, v) VALUES (?, 1)", digits.encode())]:
        assert db.session().execute(sql, [key])["shard"] == shard(A)


INSERT_ROWS = [
    ("INSERT INTO accounts (k, v) VALUES (?, 1)", [ints_on(0, 1, 100)[0]], Key(ints_on(0, 1, 100)[0])),
    ("INSERT INTO accounts (v, k) VALUES (1, ?), (2, ?)", [200, 200], Key(200)),
    ("INSERT INTO accounts (k, v) VALUES (?, 1), (?, 2), (?, 3)", ints_on(3, 2, 300) + ints_on(3, 1, 300),
     Key(ints_on(3, 1, 300)[0])),
    ("INSERT INTO accounts (k, v) VALUES (?, 1), (?, 2)", [A, C], UNPROVEN_INSERT),
    ("INSERT INTO accounts (k, v) VALUES (NULL, 1)", [], NOT_NULL),
    ("INSERT INTO accounts (k, v) VALUES (?, 1)", [None], NOT_NULL),
    ("INSERT INTO accounts (k, v) VALUES (1 + 1, 1), (NULL, 2)", [], NOT_NULL),
    ("INSERT INTO accounts (k, v) VALUES (?, 1), (1 + 1, 2)", [A], UNPROVEN_INSERT),
    ("INSERT INTO accounts (v) VALUES (1)", [], UNPROVEN_INSERT),
    ('INSERT INTO accounts ("K", v) VALUES (1, 1)', [], UNPROVEN_INSERT),
    ("INSERT INTO accounts (K, v) VALUES (-400, 1)", [], Key(-400)),
    ("INSERT INTO tenants (name, v) VALUES ('Zed', 1), (?, 2)", ["Zed"], Key("Zed")),
]


@pytest.mark.parametrize("sql,params,expected", INSERT_ROWS, ids=[f"{r[0]} {r[1]!r}" for r in INSERT_ROWS])
def test_insert_rows(db, sql, params, expected):
    # No session key: an INSERT routes by its own keys.
    result = expect(lambda: db.session().execute(sql, params), expected)
    if result is not None:
        assert result["rows_affected"] == sql.count("),") + 1


def test_written_rows_are_read_back_on_their_shard(db):
    key = ints_on(2, 1, 500)[0]
    written = db.session().execute("INSERT INTO accounts (k, v) VALUES (?, ?)", [key, 55])
    assert written == {"shard": shard(key), "rows_affected": 1, "generated_key": None}
    rows = read(db, "SELECT v FROM accounts WHERE k = ?", [key], Key(key))["rows"]
    assert rows == [(55,)]
    # An UPDATE of a row that is not there still names its shard.
    missing = ints_on(1, 1, 600)[0]
    updated = db.session().execute("UPDATE accounts SET v = 0 WHERE k = ?", [missing])
    assert (updated["rows_affected"], updated["shard"]) == (0, shard(missing))


def test_session_key_agrees_conflicts_or_is_absent(db):
    sql = f"DELETE FROM accounts WHERE k = {A2}"
    assert db.session().execute(sql)["shard"] == shard(A2)
    assert db.session(routing_key=session_key_on(shard(A2))).execute(sql)["shard"] == shard(A2)
    expect(lambda: db.session(routing_key=session_key_on(shard(C))).execute(sql), CONFLICT)


DEDICATED = (UnsupportedError, "schema and session statements require a dedicated engine operation")
MISMATCH = (InvalidQueryError, "raw statement behavior does not match the requested operation")
ONE_STATEMENT = (InvalidArgumentError, "catalog-routed raw SQL must contain exactly one top-level statement")
ABSENT = (InvalidQueryError, "SQL statement references a table absent from the selected logical database")
GENERATED = (UnsupportedError, "generated-key INSERT requires the experimental-vtab feature")

# (operation, SQL, parameters, session key: None, "A" for A's shard or "C" for C's shard, expected)
MESSAGE_ROWS = [
    ("query", "SELECT 1; SELECT 2", [], "A", ONE_STATEMENT),
    ("execute", "", [], "A", ONE_STATEMENT),
    ("query", "SELECT * FROM missing", [], "A", ABSENT),
    ("query", 'SELECT * FROM "Accounts"', [], "A", ABSENT),
    ("execute", "DELETE FROM accounts WHERE k = ?", [], None,
     (InvalidArgumentError, "statement 1 requires exactly 1 bound parameters for shard-key inference")),
    ("execute", "CREATE TABLE x (a INTEGER)", [], "A", DEDICATED),
    ("query", "CREATE INDEX i ON accounts (k)", [], "A", DEDICATED),
    ("execute", "BEGIN", [], None, DEDICATED),
    ("query", "COMMIT", [], "A", DEDICATED),
    ("execute", "ROLLBACK", [], "A", DEDICATED),
    ("execute", f"SELECT v FROM accounts WHERE k = {A}", [], None, MISMATCH),
    ("execute", "SELECT 1", [], "A", MISMATCH),
    ("query", f"INSERT INTO accounts (k) VALUES ({A})", [], "A", MISMATCH),
    ("query", f"UPDATE accounts SET v = 1 WHERE k = {A}", [], "A", MISMATCH),
    ("query", f"DELETE FROM accounts WHERE k = {A}", [], "A", MISMATCH),
    ("query", "SELECT * FROM cat", [], "A", (PermissionDeniedError, "catalog-placed tables cannot execute as client SQL")),
    ("execute", "INSERT INTO cat (a) VALUES (1)", [], "A",
     (PermissionDeniedError, "catalog-placed tables cannot execute as client SQL")),
    ("execute", "INSERT INTO g (a) VALUES (1)", [], None,
     (UnsupportedError, "raw writes to global tables require an explicit replication operation")),
    ("execute", "DELETE FROM g", [], "A",
     (UnsupportedError, "raw writes to global tables require an explicit replication operation")),
    ("query", "SELECT v FROM accounts", [], "A", NOT_FINITE),
    ("execute", "DELETE FROM accounts", [], "A", NOT_FINITE),
    ("execute", "UPDATE accounts SET v = 1 WHERE k = NULL", [], "A", NOT_FINITE),
    ("execute", "DELETE FROM accounts", [], None,
     (InvalidArgumentError, "sharded write requires an inferred or explicit routing key")),
    ("execute", f"DELETE FROM accounts WHERE k = {A} OR k = {C}", [], None,
     (InvalidQueryError, "sharded write targets more than one physical shard")),
    ("execute", f"UPDATE accounts SET k = 5 WHERE k = {A}", [], None,
     (InvalidQueryError, "sharded UPDATE cannot assign the shard-key column")),
    # SQLite resolves a quoted name in another case to the key column: refused the same way.
    ("execute", f'UPDATE accounts SET "K" = 5 WHERE k = {A}', [], None,
     (InvalidQueryError, "sharded UPDATE cannot assign the shard-key column")),
    ("execute", "UPDATE tenants SET NAME = 'y' WHERE name = 'x'", [], None,
     (InvalidQueryError, "sharded UPDATE cannot assign the shard-key column")),
    ("query", "SELECT 1", [], None, (InvalidArgumentError, "the session has no routing key")),
    ("query", "SELECT * FROM accounts JOIN g", [], "A",
     (UnsupportedError, "statement 1 is outside the common SQL subset: joins")),
    # Two failing conditions: the first in planning order is reported.
    ("execute", f"UPDATE accounts SET k = 5 WHERE k = {A}", [], "C",
     (InvalidQueryError, "sharded UPDATE cannot assign the shard-key column")),
    ("execute", f"DELETE FROM accounts WHERE k = {A} OR k = {C}", [], "A", CONFLICT),
    ("query", f"DELETE FROM accounts WHERE k = {A}", [], "C", CONFLICT),
    ("query", "INSERT INTO items (v) VALUES ('x')", [], "A", MISMATCH),
    ("execute", "INSERT INTO accounts (k) VALUES (NULL), ('x')", [], None, NOT_NULL),
    ("execute", "INSERT INTO accounts (k) VALUES ('x'), (NULL)", [], None, TYPE_MISMATCH),
    ("execute", f"INSERT INTO tickets (id) VALUES ({HILO_BASE}), (5)", [], None,
     (FailedPreconditionError,
      "hilo_v1 generated-ID values are allocator-owned and cannot be supplied by an explicit INSERT")),
    ("query", "SELECT * FROM missing WHERE k = ?", [], "A",
     (InvalidArgumentError, "statement 1 requires exactly 1 bound parameters for shard-key inference")),
]


def run(db, operation, sql, params, session_key):
    if session_key is None:
        session = db.session()
    else:
        session = db.session(routing_key=session_key_on(shard(A if session_key == "A" else C)))
    return getattr(session, operation)(sql, params)


@pytest.mark.parametrize("operation,sql,params,session_key,expected", MESSAGE_ROWS,
                         ids=[f"{r[0]} {r[1]} {r[3]}" for r in MESSAGE_ROWS])
def test_planning_messages(db, operation, sql, params, session_key, expected):
    expect(lambda: run(db, operation, sql, params, session_key), expected)


GENERATED_ROWS = [
    ("INSERT INTO items (v) VALUES ('x')", [], GENERATED),
    ("INSERT INTO tickets (v) VALUES (?)", ["x"], GENERATED),
    ("INSERT INTO items (v) VALUES ('x'), ('y')",
     [], (UnsupportedError, "multi-row INSERT with an omitted generated key is not supported")),
    ('INSERT INTO items ("ID", v) VALUES (1, \'x\')', [],
     (InvalidQueryError,
      "generated-key INSERT uses a quoted column spelling that SQLite aliases to the generated column")),
    ("INSERT INTO items (id, v) VALUES (?, 'x')", [NATIVE_BASE],
     (InvalidArgumentError, "native_range_v1 row ID contains the reserved local sequence zero")),
    ("INSERT INTO items (id, v) VALUES (?, 'x')", [native_id(3, 0)],
     (InvalidArgumentError, "native_range_v1 row ID contains the reserved local sequence zero")),
    ("INSERT INTO items (id, v) VALUES (?, 'x')", [native_id(1000, 1)],
     (FailedPreconditionError, "native_range_v1 owner 1000 is not assigned to an active physical shard")),
    ("INSERT INTO tickets (id, v) VALUES (?, 'x')", [HILO_BASE],
     (FailedPreconditionError,
      "hilo_v1 generated-ID values are allocator-owned and cannot be supplied by an explicit INSERT")),
    ("INSERT INTO tickets (id, v) VALUES (?, 'x')", [HILO_BASE - 1], Key(HILO_BASE - 1)),
    ("INSERT INTO tickets (id, v) VALUES (?, 'x')", [-5], Key(-5)),
    ("INSERT INTO items (id, v) VALUES (?, 'x')", [NATIVE_BASE - 1], Key(NATIVE_BASE - 1)),
]


@pytest.mark.parametrize("sql,params,expected", GENERATED_ROWS, ids=[f"{r[0]} {r[1]!r}" for r in GENERATED_ROWS])
def test_generated_key_inserts(db, sql, params, expected):
    # A session key changes nothing for these forms.
    for session in (db.session(), db.session(routing_key=session_key_on(shard(C)))):
        if isinstance(expected, Key) and session.routing_key is not None:
            continue  # an explicit key conflicting with the row's key is another row of the table
        expect(lambda: session.execute(sql, params), expected)


def test_an_explicit_native_id_goes_to_its_owner(db):
    written = db.session().execute("INSERT INTO items (id, v) VALUES (?, 'owned')", [NATIVE_ON_TWO])
    assert written["shard"] == 2 != shard(NATIVE_ON_TWO)
    # A session key with the same text follows the owner, not the hash.
    session = db.session(routing_key=str(NATIVE_ON_TWO))
    found = session.query("SELECT v FROM items WHERE id = ?", [NATIVE_ON_TWO])
    assert (found["shards"], found["rows"]) == ([2], [("owned",)])
    with pytest.raises(FailedPreconditionError, match="native_range_v1 owner 1000 is not assigned"):
        session.query("SELECT v FROM items WHERE id = ?", [native_id(1000, 1)])


def test_global_tables_are_read_on_shard_zero(db):
    for key in (session_key_on(0), session_key_on(3)):
        result = db.session(routing_key=key).query("SELECT a FROM g WHERE a = 'x'")
        assert (result["shards"], result["rows"]) == ([0], [])
    assert db.session(routing_key=session_key_on(2)).query("SELECT 1 + ?", [1])["shards"] == [0]


def test_placeholders_run_as_numbered(db):
    key = ints_on(1, 1, 700)[0]
    db.session().execute("INSERT INTO accounts (v, b, k) VALUES (?3, ?2, ?1)", [key, "text", 9])
    result = read(db, "SELECT b, v FROM accounts WHERE k = ?2 AND v = ?1", [9, key], Key(key))
    assert result["rows"] == [("text", 9)]
