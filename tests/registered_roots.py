"""Roots with registered-table work in their manifest, prepared by the test-support program
quorvel_register_tables, and what a root holds: its files, read without writing them."""
import json
import os
import sqlite3
import subprocess

import pytest

import quorvel
from child_processes import GENEROUS_SECONDS, python_command

REGISTER_TABLES = os.environ.get("QUORVEL_REGISTER_TABLES")
needs_register_tables = pytest.mark.skipif(
    not REGISTER_TABLES, reason="QUORVEL_REGISTER_TABLES does not name the quorvel_register_tables program")

ITEMS = "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)"
ACCOUNTS = "CREATE TABLE accounts (k INTEGER NOT NULL, a INTEGER, PRIMARY KEY (k))"
G = "CREATE TABLE g (a INTEGER)"
ORDERS = "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, note TEXT)"

NATIVE_BASE = 2 ** 62
SLOT_SPAN = 2 ** 52


def sharded(table, key, key_type="int64", policy=None):
    declaration = {"table": table, "placement": "sharded", "shard_key": key, "key_type": key_type}
    if policy:
        declaration["generated_id"] = {"policy": policy, "column": key}
    return declaration


def global_table(table):
    return {"table": table, "placement": "global"}


def catalog_table(table):
    return {"table": table, "placement": "catalog"}


ITEMS_NATIVE = sharded("items", "id", policy="native_range_v1")
DECLARATIONS = [ITEMS_NATIVE, sharded("accounts", "k"), global_table("g")]


# --- the root and the program ---------------------------------------------------------------

def build_root(root, statements, shards):
    with quorvel.open(root, shards=shards) as db:
        session = db.session()
        for sql in statements:
            session.migrate(sql)


def run_program(*args):
    return subprocess.run([REGISTER_TABLES, *map(str, args)], capture_output=True, text=True, timeout=GENEROUS_SECONDS)


def run_ok(*args):
    result = run_program(*args)
    assert result.returncode == 0, result.stderr


def declare(root, declarations, *extra):
    path = root + ".declarations.json"
    with open(path, "w") as f:
        json.dump(declarations, f)
    run_ok(root, path, *extra)


def bridge(root, table, column, sql, *extra):
    path = root + ".bridge.sql"
    with open(path, "w") as f:
        f.write(sql)
    run_ok(root, "--bridge", table, column, path, *extra)


def journaled_root(root, shards):
    """A closed root whose journal waits to register DECLARATIONS."""
    build_root(root, [ITEMS, ACCOUNTS, G], shards)
    declare(root, DECLARATIONS)


def bridged_root(root, shards):
    """A closed root whose Requested bridge waits to register the table of ORDERS."""
    build_root(root, [ORDERS], shards)
    bridge(root, "orders", "id", ORDERS)


def open_and_close(root, shards):
    quorvel.open(root, shards=shards).close()


# --- what a root holds ----------------------------------------------------------------------

def read_only(path):
    return sqlite3.connect(f"file:{path}?mode=ro", uri=True, isolation_level=None)


def manifest_rows(root, sql):
    with read_only(os.path.join(root, "manifest.sqlite")) as manifest:
        return manifest.execute(sql).fetchall()


def manifest_dump(root):
    with read_only(os.path.join(root, "manifest.sqlite")) as manifest:
        names = [name for (name,) in manifest.execute(
            "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")]
        return {name: sorted(manifest.execute(f'SELECT * FROM "{name}"').fetchall(), key=repr) for name in names}


def shard_file(root, shard):
    return os.path.join(root, "shards", f"{shard:04d}.sqlite")


def open_shard_files(root):
    """The shard files of `root` that this process has open."""
    prefix = os.path.join(os.path.realpath(root), "shards") + os.sep
    names = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(prefix) and target.endswith(".sqlite"):
            names.add(int(os.path.basename(target)[:4]))
    return names


class ShardLocks:
    """Another process holding every listed shard file in SQLite's exclusive locking mode, so
    that a shard read opening one of them waits in its busy handler until released."""

    SCRIPT = (
        "import sqlite3, sys\n"
        "held = []\n"
        "for path in sys.argv[1:]:\n"
        "    db = sqlite3.connect(path, isolation_level=None)\n"
        "    db.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
        "    db.execute('BEGIN EXCLUSIVE')\n"
        "    held.append(db)\n"
        "print('locked', flush=True)\n"
        "sys.stdin.readline()\n"
    )

    def __init__(self, root, shards):
        self.process = subprocess.Popen(python_command(self.SCRIPT, *(shard_file(root, s) for s in shards)),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "locked"

    def release(self):
        if self.process.poll() is None:
            self.process.stdin.write("\n")
            self.process.stdin.flush()
        self.process.wait(timeout=GENEROUS_SECONDS)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def sequences(root, shard):
    with read_only(shard_file(root, shard)) as connection:
        return connection.execute("SELECT name, seq FROM sqlite_sequence ORDER BY name").fetchall()


def native_low(slot):
    return NATIVE_BASE + slot * SLOT_SPAN


def provisioning(root):
    return (manifest_rows(root, "SELECT * FROM quorvel_table_provisioning"),
            manifest_rows(root, "SELECT * FROM quorvel_table_provisioning_declarations ORDER BY ordinal"))


def integrity(root):
    return manifest_rows(root, "SELECT * FROM quorvel_integrity")[0]


def shard_dump(root, shard):
    """Version, schema and every row of one shard."""
    with read_only(shard_file(root, shard)) as connection:
        dump = [connection.execute("PRAGMA user_version").fetchone()]
        schema = connection.execute("SELECT type, name, sql FROM sqlite_schema ORDER BY type, name").fetchall()
        dump.append(schema)
        for kind, name, _ in schema:
            if kind == "table":
                dump.append(sorted(connection.execute(f'SELECT * FROM "{name}"').fetchall(), key=repr))
    return dump


def root_state(root, shards):
    return provisioning(root), integrity(root), [shard_dump(root, shard) for shard in range(shards)]


def expect_registered(root, shards):
    assert manifest_rows(root, "SELECT table_id, database_id, table_name, placement, shard_key_column,"
                               " shard_key_type FROM quorvel_tables ORDER BY table_id") == [
        (1, 1, "accounts", 1, "k", 1), (2, 1, "g", 2, None, None), (3, 1, "items", 1, "id", 1)]
    assert manifest_rows(root, "SELECT * FROM quorvel_generated_ids ORDER BY table_id") == [
        (1, 0, None, None, 0), (2, 0, None, None, 0), (3, 1, "id", 1, 1)]
    assert provisioning(root) == ([], [])
    assert integrity(root)[4] == 2  # Ready
    for shard in range(shards):
        assert sequences(root, shard) == [("items", native_low(shard))]


def expect_bridge_completed(root, shards):
    """The bridge of ORDERS, keyed by id, completed: the table registered with native-range IDs."""
    assert manifest_rows(root, "SELECT lifecycle_state, table_id FROM quorvel_generated_table_ddl") == [(3, 1)]
    assert manifest_rows(root, "SELECT * FROM quorvel_tables") == [(1, 1, "orders", 1, "id", 1)]
    assert manifest_rows(root, "SELECT * FROM quorvel_generated_ids") == [(1, 1, "id", 1, 1)]
    assert provisioning(root) == ([], [])
    for shard in range(shards):
        assert sequences(root, shard) == [("orders", native_low(shard))]


def expect_unchanged_on_reopen(root, shards):
    checksum = manifest_rows(root, "SELECT manifest_digest FROM quorvel_integrity")
    sequence_rows = [sequences(root, shard) for shard in range(shards)]
    open_and_close(root, shards)
    assert manifest_rows(root, "SELECT manifest_digest FROM quorvel_integrity") == checksum
    assert [sequences(root, shard) for shard in range(shards)] == sequence_rows
