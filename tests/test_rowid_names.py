"""SQLite's rowid names (rowid, oid, _rowid_, in any case, quoted or not) on sharded tables: on
an Int64 key they may stand for the key column, so an UPDATE may not assign them and an INSERT
may not list them beside the key; a refused statement leaves every shard as it was. Text keys,
reads filtered by them and an INSERT naming only them behave as before.

The root is prepared by the test-support program quorvel_register_tables. QUORVEL_ROWID_SEED
replays the random writes of an earlier run, whose seed every failure names."""
import os
import random

import pytest

import quorvel
from quorvel import InvalidQueryError, UnsupportedError
from registered_roots import (
    ACCOUNTS, ITEMS, ITEMS_NATIVE, build_root, declare, integrity, needs_register_tables, open_and_close, read_only,
    shard_dump, shard_file, sharded)
from shard_routing import key_shard

pytestmark = needs_register_tables

SHARDS = 4
SEED = int(os.environ.get("QUORVEL_ROWID_SEED") or random.SystemRandom().randrange(1 << 32))

PLAIN = "CREATE TABLE plain (k INTEGER NOT NULL, a INTEGER)"
TICKETS = "CREATE TABLE tickets (id INTEGER PRIMARY KEY, v TEXT)"
TENANTS = "CREATE TABLE tenants (name TEXT NOT NULL, a INTEGER)"
DECLARATIONS = [sharded("accounts", "k"), sharded("plain", "k"), ITEMS_NATIVE,
                sharded("tickets", "id", policy="hilo_v1"), sharded("tenants", "name", "text")]


class Table:
    def __init__(self, name, key, value, keys):
        self.name, self.key, self.value, self.keys = name, key, value, keys

    def __repr__(self):
        return self.name


# The key is the rowid alias; an Int64 key beside SQLite's own rowid; native_range_v1; hilo_v1.
INT64_TABLES = [Table("accounts", "k", "a", range(1, 9)), Table("plain", "k", "a", range(1, 9)),
                Table("items", "id", "v", range(1, 9)), Table("tickets", "id", "v", range(1, 9))]
TEXT_TABLE = Table("tenants", "name", "a", [f"n{i}" for i in range(1, 9)])
TABLES = INT64_TABLES + [TEXT_TABLE]
GENERATED_TABLES = {"items", "tickets"}

# Each name in two letter cases and quoted.
SPELLINGS = ["rowid", "ROWID", '"RowId"', "oid", "OID", '"oId"', "_rowid_", "_ROWID_", '"_Rowid_"']
NAMES = ["rowid", "oid", "_rowid_"]

ASSIGNS_KEY = (InvalidQueryError, "sharded UPDATE cannot assign the shard-key column")
LISTS_ROWID = (InvalidQueryError, "sharded INSERT cannot list rowid, oid or _rowid_ beside the shard-key column")
UNPROVEN_INSERT = (InvalidQueryError, "sharded INSERT requires a proven routing key for every row")
GENERATED = (UnsupportedError, "generated-key INSERT requires the experimental-vtab feature")
UPSERT = (UnsupportedError, "statement 1 is outside the common SQL subset: INSERT modifiers")
READY = 2


def shard(key):
    return key_shard(key, SHARDS)


def shard_dumps(root):
    return [shard_dump(root, s) for s in range(SHARDS)]


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """A closed root with the five tables registered and eight rows in each."""
    root = str(tmp_path_factory.mktemp("rowid") / "db")
    build_root(root, [ACCOUNTS, PLAIN, ITEMS, TICKETS, TENANTS], SHARDS)
    declare(root, DECLARATIONS)
    with quorvel.open(root, shards=SHARDS) as db:
        session = db.session()
        for table in TABLES:
            for key in table.keys:
                value = 7 if table.value == "a" else "seed"
                session.execute(f"INSERT INTO {table} ({table.key}, {table.value}) VALUES (?, ?)", [key, value])
    return root


def expect_healthy(root):
    open_and_close(root, SHARDS)
    assert integrity(root)[4] == READY


def refused_rows():
    rows = []
    for table in INT64_TABLES:
        key = table.keys[0]
        for spelling in SPELLINGS:
            rows.append((f"UPDATE {table} SET {spelling} = ? WHERE {table.key} = ?", [99, key], ASSIGNS_KEY))
        for i, name in enumerate(NAMES):
            first, second = SPELLINGS[3 * i + 1], SPELLINGS[3 * i + 2]
            rows.append((f"INSERT INTO {table} ({table.key}, {first}) VALUES (?, ?)", [100, 101], LISTS_ROWID))
            rows.append((f"INSERT INTO {table} ({second}, {table.key}) VALUES (?, ?)", [102, 103], LISTS_ROWID))
        alone = GENERATED if table.name in GENERATED_TABLES else UNPROVEN_INSERT
        rows.append((f"INSERT INTO {table} (rowid, {table.value}) VALUES (?, ?)", [104, 1], alone))
        rows.append((f"INSERT INTO {table} ({table.key}) VALUES (?) ON CONFLICT ({table.key}) DO UPDATE SET rowid = 5",
                     [key], UPSERT))
    rows.append(("INSERT INTO tenants (oid, a) VALUES (?, ?)", [104, 1], UNPROVEN_INSERT))
    rows.append(("INSERT INTO tenants (name) VALUES (?) ON CONFLICT (name) DO UPDATE SET rowid = 5", ["n1"], UPSERT))
    return rows


REFUSED = refused_rows()


@pytest.mark.parametrize("sql,params,expected", REFUSED, ids=[row[0] for row in REFUSED])
def test_refused_statements_leave_every_shard_unchanged(root, sql, params, expected):
    before = shard_dumps(root)
    error, message = expected
    with quorvel.open(root, shards=SHARDS) as db:
        with pytest.raises(error) as raised:
            db.session().execute(sql, params)
        assert str(raised.value) == message
    assert shard_dumps(root) == before
    expect_healthy(root)


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_a_text_key_may_assign_and_list_rowid_names(root, spelling):
    name = TEXT_TABLE.keys[SPELLINGS.index(spelling) % len(TEXT_TABLE.keys)]
    inserted = f"{name}-{spelling}"
    rowid = 1000 + SPELLINGS.index(spelling)
    with quorvel.open(root, shards=SHARDS) as db:
        session = db.session()
        updated = session.execute(f"UPDATE tenants SET {spelling} = ? WHERE name = ?", [rowid, name])
        assert (updated["shard"], updated["rows_affected"]) == (shard(name), 1)
        written = session.execute(f"INSERT INTO tenants ({spelling}, name, a) VALUES (?, ?, 1)",
                                  [rowid + 100, inserted])
        assert (written["shard"], written["rows_affected"]) == (shard(inserted), 1)
    with read_only(shard_file(root, shard(name))) as connection:
        assert connection.execute("SELECT rowid FROM tenants WHERE name = ?", [name]).fetchall() == [(rowid,)]
    with read_only(shard_file(root, shard(inserted))) as connection:
        assert connection.execute("SELECT rowid FROM tenants WHERE name = ?", [inserted]).fetchall() == [
            (rowid + 100,)]
    expect_healthy(root)


@pytest.mark.parametrize("table", TABLES, ids=repr)
def test_reads_filtered_by_rowid_names_scatter(root, table):
    reads = [(f"SELECT {table.key}, {table.value} FROM {table} WHERE {spelling} = ?", [i % 9 + 1])
             for i, spelling in enumerate(SPELLINGS)]
    expected = []
    for sql, params in reads:
        rows = []
        for s in range(SHARDS):
            with read_only(shard_file(root, s)) as connection:
                rows += connection.execute(sql, params).fetchall()
        expected.append(rows)
    with quorvel.open(root, shards=SHARDS) as db:
        session = db.session()
        for (sql, params), rows in zip(reads, expected):
            result = session.query_logical(sql, params)
            assert (result["shards"], result["rows"]) == (list(range(SHARDS)), rows), sql


def random_spelling(rng, i):
    """Each name in turn, in a random letter case, bare or in one of SQLite's three quotes."""
    name = "".join(c.upper() if rng.random() < 0.5 else c for c in NAMES[i % 3])
    opening, closing = ["", '"', "[", "`"][(i // 3) % 4], ["", '"', "]", "`"][(i // 3) % 4]
    return opening + name + closing


def test_random_writes_leave_every_row_on_its_key_shard(tmp_path):
    print(f"rowid-names seed {SEED}")
    rng = random.Random(SEED)
    root = str(tmp_path / "db")
    build_root(root, [ACCOUNTS, PLAIN, ITEMS, TICKETS, TENANTS], SHARDS)
    declare(root, DECLARATIONS)
    rows = {table.name: {} for table in TABLES}
    # Below every rowid so far, so never one SQLite picks for a row (the largest plus one).
    fresh_rowids = iter(range(-1, -10 ** 9, -1))

    def new_key(table):
        while True:
            key = f"t{rng.randrange(10 ** 6)}" if table is TEXT_TABLE else rng.randrange(-10 ** 6, 10 ** 12)
            if key not in rows[table.name]:
                return key

    def value(table):
        return rng.randrange(100) if table.value == "a" else f"v{rng.randrange(100)}"

    with quorvel.open(root, shards=SHARDS) as db:
        session = db.session()

        def run(sql, params, refused):
            context = f"seed {SEED}: {sql} {params}"
            if refused is None:
                return session.execute(sql, params)
            with pytest.raises(refused[0]) as raised:
                session.execute(sql, params)
            assert str(raised.value) == refused[1], context
            return None

        for i in range(400):
            table = rng.choice(TABLES)
            stored = rows[table.name]
            int64 = table is not TEXT_TABLE
            spelling = random_spelling(rng, i)
            operation = rng.randrange(6) if stored else 0
            if operation == 0:
                key, v = new_key(table), value(table)
                run(f"INSERT INTO {table} ({table.value}, {table.key}) VALUES (?, ?)", [v, key], None)
                stored[key] = v
            elif operation == 1:
                key, v = new_key(table), value(table)
                columns = [table.key, spelling, table.value]
                rng.shuffle(columns)
                values = {table.key: key, spelling: next(fresh_rowids), table.value: v}
                run(f"INSERT INTO {table} ({', '.join(columns)}) VALUES (?, ?, ?)",
                    [values[c] for c in columns], LISTS_ROWID if int64 else None)
                if not int64:
                    stored[key] = v
            elif operation == 2:
                # A new key of an Int64 table, often on another shard; a fresh rowid of a Text table.
                key = rng.choice(list(stored))
                assigned = new_key(table) if int64 else next(fresh_rowids)
                run(f"UPDATE {table} SET {table.value} = {table.value}, {spelling} = ? WHERE {table.key} = ?",
                    [assigned, key], ASSIGNS_KEY if int64 else None)
            elif operation == 3:
                key, v = rng.choice(list(stored)), value(table)
                run(f"UPDATE {table} SET {table.value} = ? WHERE {table.key} = ?", [v, key], None)
                stored[key] = v
            elif operation == 4:
                key = rng.choice(list(stored))
                run(f"DELETE FROM {table} WHERE {table.key} = ?", [key], None)
                del stored[key]
            else:
                alone = GENERATED if table.name in GENERATED_TABLES else UNPROVEN_INSERT
                run(f"INSERT INTO {table} ({spelling}, {table.value}) VALUES (?, ?)",
                    [next(fresh_rowids), value(table)], alone)

    for table in TABLES:
        found = {}
        for s in range(SHARDS):
            with read_only(shard_file(root, s)) as connection:
                for key, v in connection.execute(f"SELECT {table.key}, {table.value} FROM {table}"):
                    assert shard(key) == s, f"seed {SEED}: {table} key {key} on shard {s}"
                    assert key not in found, f"seed {SEED}: {table} key {key} twice"
                    found[key] = v
        assert found == rows[table.name], f"seed {SEED}: {table}"
    expect_healthy(root)
