"""Scatter reads, side by side: quorvel's logical queries over 8 shards against one sqlite3 file.

A table `events (k, kind, payload)` sharded by its integer key k is registered with the
test-support program quorvel_register_tables (tables must be empty to register), then loaded
through quorvel with multi-row INSERTs whose keys all route to one shard. The same rows go into
one sqlite3 file (WAL, synchronous FULL). Two reads, each timed several times (best run kept):
  - filtered scan: `WHERE kind = 7` on the non-key column, about 1% of the rows, so the SQLite
    scan dominates; quorvel reads all 8 shards at once;
  - large result: `WHERE kind < 10` over a tenth of the rows (100k of 1M), against sqlite3's
    fetchall, so building and merging the result dominates.
quorvel runs with Config(max_result_rows=1_000_000, max_result_bytes=2**30). Prints both
times and their ratio (sqlite3 time / quorvel time: above 1 means quorvel is faster).

    python bench/bench_scatter.py [--rows 1000000] [--repeat 5]
        [--register-tables build/native/quorvel_register_tables]
"""

import argparse
import json
import os
import sqlite3
import subprocess
import tempfile
import time
from contextlib import closing

import blake3

import quorvel

SHARDS = 8
CREATE_EVENTS = "CREATE TABLE events (k INTEGER NOT NULL, kind INTEGER NOT NULL, payload TEXT, PRIMARY KEY (k))"
# A provisioning registers at least one table with generated IDs.
CREATE_ITEMS = "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)"
DECLARATIONS = [
    {"table": "items", "placement": "sharded", "shard_key": "id", "key_type": "int64",
     "generated_id": {"policy": "native_range_v1", "column": "id"}},
    {"table": "events", "placement": "sharded", "shard_key": "k", "key_type": "int64"},
]
ROWS_PER_INSERT = 2000  # 6000 parameters and about 16 KiB of SQL per statement
FILTERED = "SELECT k, kind, payload FROM events WHERE kind = ?"
LARGE = "SELECT k, kind, payload FROM events WHERE kind < ?"
CONFIG = quorvel.Config(shards=SHARDS, max_result_rows=1_000_000, max_result_bytes=2 ** 30)


def default_register_tables():
    """QUORVEL_REGISTER_TABLES, else the program in this checkout's C++ build."""
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("QUORVEL_REGISTER_TABLES",
                          os.path.join(here, "..", "build", "native", "quorvel_register_tables"))


def routing_shard(key):
    """The shard of an integer key under the initial contiguous bucket map."""
    digest = blake3.blake3(str(key).encode()).digest()
    return int.from_bytes(digest[:8], "little") % SHARDS


def make_rows(count):
    return [(k, k % 100, f"payload-{k:09d}") for k in range(1, count + 1)]


def migrate_root(root):
    with quorvel.open(root, shards=SHARDS) as db, db.session() as session:
        session.migrate(CREATE_ITEMS)
        session.migrate(CREATE_EVENTS)


def register(root, program):
    declarations = root + ".declarations.json"
    with open(declarations, "w") as f:
        json.dump(DECLARATIONS, f)
    subprocess.run([program, root, declarations], check=True)


def load_quorvel(root, rows):
    by_shard = [[] for _ in range(SHARDS)]
    for row in rows:
        by_shard[routing_shard(row[0])].append(row)
    with quorvel.open(root, shards=SHARDS) as db, db.session() as session:
        for shard_rows in by_shard:
            for start in range(0, len(shard_rows), ROWS_PER_INSERT):
                chunk = shard_rows[start:start + ROWS_PER_INSERT]
                sql = "INSERT INTO events (k, kind, payload) VALUES " + ", ".join(["(?, ?, ?)"] * len(chunk))
                session.execute(sql, [value for row in chunk for value in row])


def load_sqlite(path, rows):
    with closing(sqlite3.connect(path)) as db:
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        db.execute(CREATE_EVENTS)
        with db:
            db.executemany("INSERT INTO events (k, kind, payload) VALUES (?, ?, ?)", rows)


def prepare(scratch, rows, program):
    """A registered root and one sqlite3 file in `scratch`, both holding `rows`. Returns their
    paths and the seconds each took to load."""
    root = os.path.join(scratch, "db")
    began = time.perf_counter()
    migrate_root(root)
    register(root, program)
    load_quorvel(root, rows)
    loaded_quorvel = time.perf_counter() - began
    began = time.perf_counter()
    sqlite_path = os.path.join(scratch, "one.sqlite")
    load_sqlite(sqlite_path, rows)
    return root, sqlite_path, loaded_quorvel, time.perf_counter() - began


def read_pair(session, plain, sql, params):
    """The quorvel and the sqlite3 read of `sql`, once checked to return the same rows, the
    quorvel one from every shard."""
    def quorvel_read():
        return session.query_logical(sql, params)

    def sqlite_read():
        return plain.execute(sql, params).fetchall()

    result = quorvel_read()
    assert result["shards"] == list(range(SHARDS))
    assert sorted(result["rows"]) == sorted(sqlite_read())
    return quorvel_read, sqlite_read


def best_time(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        began = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - began)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--register-tables", default=default_register_tables())
    args = parser.parse_args()

    rows = make_rows(args.rows)
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-scatter-") as scratch:
        root, sqlite_path, loaded_quorvel, loaded_sqlite = prepare(scratch, rows, args.register_tables)
        print(f"{args.rows:,} rows loaded: quorvel {loaded_quorvel:.1f} s ({SHARDS} shards, "
              f"{ROWS_PER_INSERT}-row INSERTs), sqlite3 {loaded_sqlite:.1f} s (one transaction)")

        large_kinds = max(1, round(100 * min(100_000, args.rows) / args.rows))
        workloads = [
            ("filtered scan, ~1% match", FILTERED, [7]),
            (f"scatter of {sum(1 for row in rows if row[1] < large_kinds):,} rows", LARGE, [large_kinds]),
        ]
        with quorvel.open(root, config=CONFIG) as db, db.session() as session, \
                closing(sqlite3.connect(sqlite_path)) as plain:
            for name, sql, params in workloads:
                quorvel_read, sqlite_read = read_pair(session, plain, sql, params)
                q_time = best_time(quorvel_read, args.repeat)
                s_time = best_time(sqlite_read, args.repeat)
                print(f"{name}: quorvel {q_time * 1000:.1f} ms, sqlite3 {s_time * 1000:.1f} ms, "
                      f"ratio {s_time / q_time:.2f}")


if __name__ == "__main__":
    main()
