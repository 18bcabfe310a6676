"""Tables registered at open: provisioning journals and generated-table DDL bridges that the
test-support program quorvel_register_tables leaves in a root's manifest are finished by the
next open, and a refused registration leaves the root in the state its kind of refusal promises."""
import gc
import json
import os
import sqlite3
from collections import namedtuple

import pytest

import quorvel
from quorvel import DataCorruptionError, FailedPreconditionError, UnsupportedError
from registered_roots import (
    ACCOUNTS, DECLARATIONS, G, ITEMS, ITEMS_NATIVE, ORDERS, SLOT_SPAN, bridge, build_root, catalog_table, declare,
    expect_bridge_completed, expect_registered, expect_unchanged_on_reopen, global_table, integrity,
    manifest_dump, manifest_rows, native_low, needs_register_tables, open_and_close, provisioning, read_only,
    root_state, run_ok, run_program, shard_dump, shard_file, sequences, sharded)

pytestmark = needs_register_tables

GLOBAL_WRITE = "raw writes to global tables require an explicit replication operation"
DEGRADED = "database is persistently degraded and requires a complete known-good restore"
GATE_FAILED = "database integrity verification failed"


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "db")


# --- registration at open ---------------------------------------------------------------------

def test_open_registers_the_declared_tables(root):
    build_root(root, [ITEMS, ACCOUNTS, G], shards=4)
    declare(root, DECLARATIONS)
    journal, declarations = provisioning(root)
    assert [(row[5], row[6], row[7]) for row in journal] == [(4, 3, 0)]  # shard count, declarations, next shard
    assert [row[3] for row in declarations] == ["accounts", "g", "items"]

    with quorvel.open(root, shards=4) as db:
        expect_registered(root, 4)
        session = db.session(routing_key="tenant")
        # Requests are planned against the registered catalog.
        with pytest.raises(UnsupportedError, match=GLOBAL_WRITE):
            session.execute("INSERT INTO g (a) VALUES (1)")
        read = session.query("SELECT a FROM g")
        assert read["shards"] == [0] and read["rows"] == []
    expect_unchanged_on_reopen(root, 4)


@pytest.mark.parametrize("advanced", range(5))
def test_an_interrupted_provisioning_is_finished(root, advanced):
    build_root(root, [ITEMS, ACCOUNTS, G], shards=4)
    declare(root, DECLARATIONS, "--advance", advanced)
    assert [row[7] for row in provisioning(root)[0]] == [advanced]
    for shard in range(4):
        assert sequences(root, shard) == ([("items", native_low(shard))] if shard < advanced else [])

    open_and_close(root, 4)
    expect_registered(root, 4)
    expect_unchanged_on_reopen(root, 4)


BRIDGE_STATES = [("requested", None), ("provisioning", None)] + [("provisioning", n) for n in range(5)]


@pytest.mark.parametrize("state,advanced", BRIDGE_STATES)
def test_a_retained_bridge_is_finished(root, state, advanced):
    build_root(root, [ORDERS], shards=4)
    extra = ["--state", state] + (["--advance", advanced] if advanced is not None else [])
    bridge(root, "orders", "id", ORDERS, *extra)
    stored = manifest_rows(root, "SELECT lifecycle_state, table_id FROM quorvel_generated_table_ddl")
    assert stored == [(1 if state == "requested" else 2, None)]
    assert [row[7] for row in provisioning(root)[0]] == ([] if advanced is None else [advanced])

    open_and_close(root, 4)
    expect_bridge_completed(root, 4)
    expect_unchanged_on_reopen(root, 4)


def test_a_bridge_whose_table_was_registered_without_it_is_damage(root):
    build_root(root, [ORDERS], shards=2)
    bridge(root, "orders", "id", ORDERS, "--state", "provisioning")
    with sqlite3.connect(os.path.join(root, "manifest.sqlite"), isolation_level=None) as manifest:
        manifest.executescript("INSERT INTO quorvel_tables VALUES (1, 1, 'orders', 1, 'id', 1);"
                               " INSERT INTO quorvel_generated_ids VALUES (1, 1, 'id', 1, 1);")
    run_ok(root, "--resign")
    with pytest.raises(DataCorruptionError,
                       match="generated-table DDL catalog completed outside its atomic bridge finalization"):
        quorvel.open(root, shards=2)
    assert integrity(root)[4] == 4  # Degraded
    with pytest.raises(DataCorruptionError, match=DEGRADED):
        quorvel.open(root, shards=2)


def test_registration_needs_every_other_handle_closed(root):
    build_root(root, [ITEMS], shards=2)
    with quorvel.open(root, shards=2) as first:
        session = first.session(routing_key="tenant")
        declare(root, [ITEMS_NATIVE])
        with pytest.raises(FailedPreconditionError,
                           match="table registration requires every other database handle to be closed"):
            quorvel.open(root, shards=2)
        # The shard work is journaled; only the catalog is left for an open on its own. Until
        # then the first handle's catalog is stale, and its gate says so.
        assert [row[7] for row in provisioning(root)[0]] == [2]
        assert manifest_rows(root, "SELECT COUNT(*) FROM quorvel_tables") == [(0,)]
        with pytest.raises(FailedPreconditionError, match="a partial application-schema migration must be resumed"):
            session.query("SELECT 1")
    del session, first
    gc.collect()
    open_and_close(root, 2)
    assert manifest_rows(root, "SELECT table_name FROM quorvel_tables") == [("items",)]
    assert provisioning(root) == ([], [])


@pytest.mark.parametrize("ending", ["closed", "dropped unclosed"])
def test_registration_beside_a_session_left_from_a_handle(root, ending):
    """A closed handle's Session holds no handle on the root: an open registers the tables
    beside it. A handle dropped without close still drains, so it counts as open until its
    Session goes too."""
    build_root(root, [ITEMS], shards=2)
    db = quorvel.open(root, shards=2)
    left = db.session(routing_key="tenant")
    if ending == "closed":
        db.close()
    del db
    gc.collect()
    declare(root, [ITEMS_NATIVE])
    if ending == "dropped unclosed":
        with pytest.raises(FailedPreconditionError,
                           match="table registration requires every other database handle to be closed"):
            quorvel.open(root, shards=2)
        assert manifest_rows(root, "SELECT COUNT(*) FROM quorvel_tables") == [(0,)]
        del left
        gc.collect()
    with quorvel.open(root, shards=2) as db:
        assert manifest_rows(root, "SELECT table_name FROM quorvel_tables") == [("items",)]
        assert provisioning(root) == ([], [])
        assert db.session().query_logical("SELECT v FROM items")["rows"] == []


@pytest.mark.parametrize("declarations,message", [
    ([global_table("g")], "InvalidArgument: table provisioning requires a generated-ID declaration"),
    ([{"table": "g", "placement": "global", "generated_id": {"policy": "hilo_v1", "column": "a"}}],
     "InvalidArgument: hilo_v1 generated IDs require Sharded table placement"),
    ([sharded("items", "id", "text", policy="native_range_v1")],
     "InvalidArgument: native_range_v1 generated IDs require an Int64 shard key, but table shard key id has a"
     " different type"),
    ([ITEMS_NATIVE, {"table": "g", "placement": "global", "database_id": 2}],
     "InvalidArgument: table g references an unknown logical database"),
])
def test_the_program_refuses_what_the_declaration_rules_refuse(root, declarations, message):
    build_root(root, [ITEMS, G], shards=2)
    before = manifest_dump(root)
    path = root + ".declarations.json"
    with open(path, "w") as f:
        json.dump(declarations, f)
    result = run_program(root, path)
    assert (result.returncode, result.stderr.strip()) == (1, message)
    assert manifest_dump(root) == before


# --- refusals ---------------------------------------------------------------------------------

def shard_sql(shard, sql):
    def edit(root):
        with sqlite3.connect(shard_file(root, shard), isolation_level=None) as connection:
            connection.executescript(sql)
    return edit


def flip_provisioning_identity(root):
    with sqlite3.connect(os.path.join(root, "manifest.sqlite"), isolation_level=None) as manifest:
        (identity,) = manifest.execute("SELECT provisioning_id FROM quorvel_table_provisioning").fetchone()
        flipped = identity[:-1] + bytes([identity[-1] ^ 1])
        manifest.execute("UPDATE quorvel_table_provisioning SET provisioning_id = ?", (flipped,))
    run_ok(root, "--resign")


CONFLICTING_SEQUENCE = native_low(5) + 7

# statements: the migrations (each its own); declarations; edit: a change made once the journal
# is written; phase: where the refusal comes from.
Refusal = namedtuple("Refusal", "what statements declarations edit error message phase")
FP, DC = FailedPreconditionError, DataCorruptionError
REFUSALS = [
    Refusal("non-empty table", [ITEMS], [ITEMS_NATIVE], shard_sql(1, "INSERT INTO items (id, v) VALUES (3, 'x')"),
            FP, "table items must be empty on physical shard 1 before registration", "registration"),
    Refusal("missing table", [ITEMS], [ITEMS_NATIVE, global_table("h")], None,
            FP, "the declared physical tables do not exactly match physical shard 0", "registration"),
    Refusal("extra table", [ITEMS, G], [ITEMS_NATIVE], None,
            FP, "the declared physical tables do not exactly match physical shard 0", "registration"),
    Refusal("nullable shard key", [ITEMS, "CREATE TABLE n (k INTEGER, v TEXT)"], [ITEMS_NATIVE, sharded("n", "k")],
            None, FP, "shard key k on table n must be a visible physically non-null column", "registration"),
    Refusal("shard key affinity", [ITEMS, "CREATE TABLE w (k TEXT NOT NULL)"], [ITEMS_NATIVE, sharded("w", "k")],
            None, FP, "shard key k on table w has an incompatible SQLite declared type", "registration"),
    Refusal("shard key collation", [ITEMS, "CREATE TABLE c (k TEXT NOT NULL COLLATE NOCASE)"],
            [ITEMS_NATIVE, sharded("c", "k", "text")], None,
            FP, "shard key k on table c must use SQLite BINARY collation", "registration"),
    Refusal("native range without AUTOINCREMENT", ["CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT)"],
            [ITEMS_NATIVE], None, FP,
            "generated column id on table items must be exactly INTEGER PRIMARY KEY AUTOINCREMENT on physical shard 0",
            "registration"),
    Refusal("hi/lo with AUTOINCREMENT", [ITEMS], [sharded("items", "id", policy="hilo_v1")], None, FP,
            "generated column id on table items must be exactly INTEGER PRIMARY KEY without AUTOINCREMENT"
            " on physical shard 0", "registration"),
    Refusal("unique index without shard key", [ITEMS, "CREATE TABLE u (k INTEGER NOT NULL, a INTEGER, UNIQUE (a))"],
            [ITEMS_NATIVE, sharded("u", "k")], None,
            FP, "unique index sqlite_autoindex_u_1 on sharded table u does not include shard key k", "registration"),
    Refusal("unique index collation",
            [ITEMS, "CREATE TABLE uc (k TEXT NOT NULL, a INTEGER)", "CREATE UNIQUE INDEX uc_k ON uc (k COLLATE NOCASE, a)"],
            [ITEMS_NATIVE, sharded("uc", "k", "text")], None,
            FP, "unique index uc_k on sharded table uc must use BINARY collation for shard key k", "registration"),
    Refusal("primary key without shard key", [ITEMS, "CREATE TABLE p (k INTEGER NOT NULL, a INTEGER PRIMARY KEY)"],
            [ITEMS_NATIVE, sharded("p", "k")], None,
            FP, "primary key on sharded table p does not include shard key k", "registration"),
    Refusal("foreign key to an undeclared table",
            [ITEMS, "CREATE TABLE ch (k INTEGER NOT NULL, FOREIGN KEY (k) REFERENCES nowhere (k))"],
            [ITEMS_NATIVE, sharded("ch", "k")], None,
            FP, "foreign key 0 on table ch references missing authoritative table nowhere", "registration"),
    Refusal("foreign key to a catalog table", [ITEMS, "CREATE TABLE ch (k INTEGER NOT NULL REFERENCES cat (k))"],
            [ITEMS_NATIVE, sharded("ch", "k"), catalog_table("cat")], None,
            FP, "foreign key 0 on table ch references catalog-only table cat", "registration"),
    Refusal("global child of a sharded parent", [ITEMS, "CREATE TABLE gc (a INTEGER REFERENCES items (id))"],
            [ITEMS_NATIVE, global_table("gc")], None,
            FP, "foreign key 0 on table gc a Global child cannot reference a Sharded parent", "registration"),
    Refusal("shard keys of different types",
            [ITEMS, "CREATE TABLE tp (k TEXT NOT NULL PRIMARY KEY)",
             "CREATE TABLE ch (k INTEGER NOT NULL REFERENCES tp (k))"],
            [ITEMS_NATIVE, sharded("tp", "k", "text"), sharded("ch", "k")], None,
            FP, "foreign key 0 on table ch maps shard keys with different authoritative types", "registration"),
    Refusal("shard keys of different routing domains",
            [ITEMS, "CREATE TABLE ch (k INTEGER NOT NULL REFERENCES items (id))"],
            [ITEMS_NATIVE, sharded("ch", "k")], None,
            FP, "foreign key 0 on table ch maps shard keys with different generated-ID routing domains",
            "registration"),
    Refusal("shard key not mapped exactly once",
            [ITEMS, "CREATE TABLE pa (k INTEGER NOT NULL, a INTEGER NOT NULL, PRIMARY KEY (k, a))",
             "CREATE TABLE ch (k INTEGER NOT NULL, a INTEGER NOT NULL, FOREIGN KEY (k, a) REFERENCES pa (a, k))"],
            [ITEMS_NATIVE, sharded("pa", "k"), sharded("ch", "k")], None,
            FP, "foreign key 0 on table ch does not map child shard key k exactly once to parent shard key k",
            "registration"),
    Refusal("ON UPDATE CASCADE on the shard key",
            [ITEMS, "CREATE TABLE gp (k INTEGER PRIMARY KEY)",
             "CREATE TABLE ch (k INTEGER NOT NULL REFERENCES gp (k) ON UPDATE CASCADE)"],
            [ITEMS_NATIVE, global_table("gp"), sharded("ch", "k")], None,
            FP, "foreign key 0 on table ch uses ON UPDATE CASCADE on shard key k", "registration"),
    Refusal("ON DELETE SET NULL on the shard key",
            [ITEMS, "CREATE TABLE gp (k INTEGER PRIMARY KEY)",
             "CREATE TABLE ch (k INTEGER NOT NULL REFERENCES gp (k) ON DELETE SET NULL)"],
            [ITEMS_NATIVE, global_table("gp"), sharded("ch", "k")], None,
            FP, "foreign key 0 on table ch uses ON DELETE SET NULL on shard key k", "registration"),
    Refusal("trigger", [ITEMS, "CREATE TRIGGER tr AFTER INSERT ON items BEGIN SELECT 1; END"], [ITEMS_NATIVE], None,
            FP, "application triggers are not supported with authoritative placement on physical shard 0",
            "registration"),
    Refusal("catalog table with a physical shadow", [ITEMS, "CREATE VIEW CAT AS SELECT 1"],
            [ITEMS_NATIVE, catalog_table("cat")], None,
            FP, "catalog table cat has an application-table shadow on physical shard 0", "registration"),
    Refusal("sqlite_sequence in a conflicting range", [ITEMS], [ITEMS_NATIVE],
            shard_sql(0, f"INSERT INTO sqlite_sequence (name, seq) VALUES ('items', {CONFLICTING_SEQUENCE})"),
            FP, f"table items on physical shard 0 has sqlite_sequence value {CONFLICTING_SEQUENCE} in a conflicting"
                " native allocation-owner range", "registration"),
    Refusal("provisioning identity off by one byte", [ITEMS], [ITEMS_NATIVE], flip_provisioning_identity,
            DC, "table-provisioning identifier does not match its declarations", "manifest"),
    Refusal("shard schema off its fingerprint", [ITEMS], [ITEMS_NATIVE], shard_sql(1, "CREATE INDEX extra ON items (v)"),
            DC, "shard application schema does not match its trusted fingerprint", "registration"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[case.what for case in REFUSALS])
def test_refused_registration_leaves_the_root(root, case):
    build_root(root, case.statements, shards=2)
    # A handle opened before the journal shows whether the refused open marked the root's gate.
    with quorvel.open(root, shards=2) as witness:
        witness_session = witness.session(routing_key="tenant")
        declare(root, case.declarations)
        if case.edit:
            case.edit(root)
        before = root_state(root, 2)
        with pytest.raises(case.error) as refused:
            quorvel.open(root, shards=2)
        assert str(refused.value) == case.message
        if case.error is FP:
            assert root_state(root, 2) == before
        else:
            with pytest.raises(DataCorruptionError, match=GATE_FAILED):
                witness_session.query("SELECT 1")
    # The root's gate lives while any handle on it does.
    del witness_session, witness
    gc.collect()

    with pytest.raises(case.error) as again:
        quorvel.open(root, shards=2)
    if case.phase == "registration" and case.error is DC:
        assert str(again.value) == DEGRADED
        assert integrity(root)[4] == 4  # Degraded
    else:
        assert str(again.value) == case.message
        assert root_state(root, 2) == before


def test_damage_found_by_verification_degrades_the_root(root):
    build_root(root, [ITEMS, ACCOUNTS, G], shards=2)
    declare(root, DECLARATIONS)
    open_and_close(root, 2)
    with quorvel.open(root, shards=2) as witness:
        witness_session = witness.session(routing_key="tenant")
        shard_sql(1, "UPDATE sqlite_sequence SET seq = 5 WHERE name = 'items'")(root)
        with pytest.raises(DataCorruptionError) as refused:
            quorvel.open(root, shards=2)
        assert str(refused.value) == (
            f"native_range_v1 allocator state for table items is invalid: sqlite_sequence value 5 is outside"
            f" owner 1 range {native_low(1)}..={native_low(1) + SLOT_SPAN - 1}")
        with pytest.raises(DataCorruptionError, match=GATE_FAILED):
            witness_session.query("SELECT 1")
    del witness_session, witness
    gc.collect()
    with pytest.raises(DataCorruptionError, match=DEGRADED):
        quorvel.open(root, shards=2)


# --- migrations of a registered root ----------------------------------------------------------

@pytest.fixture
def registered_root(root):
    build_root(root, [ITEMS, ACCOUNTS, G], shards=2)
    declare(root, DECLARATIONS)
    open_and_close(root, 2)
    return root


@pytest.mark.parametrize("sql", [
    "CREATE TRIGGER t AFTER INSERT ON accounts BEGIN SELECT 1; END",
    "ALTER TABLE accounts RENAME TO x",
    "CREATE TABLE extra (a INTEGER)",
    "CREATE UNIQUE INDEX u ON accounts (a)",
])
def test_migrations_breaking_the_catalog_are_refused(registered_root, sql):
    before = manifest_dump(registered_root), [shard_dump(registered_root, shard) for shard in range(2)]
    with quorvel.open(registered_root, shards=2) as db:
        with pytest.raises(FailedPreconditionError) as refused:
            db.session().migrate(sql)
        assert str(refused.value) == "schema migration preflight failed on shard 0"
    assert (manifest_dump(registered_root), [shard_dump(registered_root, shard) for shard in range(2)]) == before


def test_a_migration_keeping_the_catalog_passes(registered_root):
    with quorvel.open(registered_root, shards=2) as db:
        assert db.session().migrate("CREATE INDEX i ON accounts (a)") == [0, 1]
    open_and_close(registered_root, 2)
    with read_only(shard_file(registered_root, 1)) as shard:
        assert shard.execute("SELECT name FROM sqlite_schema WHERE type = 'index' AND name = 'i'").fetchall() == [("i",)]
