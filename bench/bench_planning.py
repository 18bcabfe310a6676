"""Routed point reads, side by side: a table the catalog registers against the same table on a
root that registers none.

On the registered root every request is planned against the catalog and routed by the key in
its WHERE clause (which must agree with the session's routing key); the session keeps the
analysis of the text (parse, checks, translation) from its first request. On the other root
the text goes unanalysed to the shard of the session's routing key. Both run
`SELECT v FROM kv WHERE id = ?` over rows each thread finds on its own session's shard, and
the script prints operations per second for both and their ratio (planned / unplanned) for
1, 2, 4 and 8 Python threads. The two roads are measured in alternating rounds and each
reports its median round, so load that comes and goes on the machine touches both alike.

The registered root is prepared by the test-support program quorvel_register_tables, built
with the C++ tests; give its path with --register-tables or QUORVEL_REGISTER_TABLES.

    python bench/bench_planning.py [--seconds 1.0] [--rounds 5] [--register-tables PATH]
"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile

import blake3

import quorvel
from bench_roundtrip import run_threads

THREAD_COUNTS = (1, 2, 4, 8)
SHARDS = 4
CREATE_KV = "CREATE TABLE kv (id INTEGER NOT NULL, v TEXT, PRIMARY KEY (id))"
# A registration declares at least one table with generated IDs.
CREATE_ITEMS = "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)"
DECLARATIONS = [
    {"table": "kv", "placement": "sharded", "shard_key": "id", "key_type": "int64"},
    {"table": "items", "placement": "sharded", "shard_key": "id", "key_type": "int64",
     "generated_id": {"policy": "native_range_v1", "column": "id"}},
]
POINT_READ = "SELECT v FROM kv WHERE id = ?"
ROWS_PER_THREAD = 500


def shard_of(key_bytes):
    """The shard of a key's bytes under the initial bucket map."""
    return int.from_bytes(blake3.blake3(key_bytes).digest()[:8], "little") % SHARDS


def thread_keys(index):
    """The session key of thread `index` and the ids it reads, all on that key's shard."""
    session_key = f"bench-{index}"
    shard = shard_of(session_key.encode())
    ids = []
    candidate = (index + 1) << 32
    while len(ids) < ROWS_PER_THREAD:
        if shard_of(str(candidate).encode()) == shard:
            ids.append(candidate)
        candidate += 1
    return session_key, ids


def point_reader(session, ids):
    """The i-th call reads ids[i % len(ids)] through `session`, after checking the rows are there."""
    assert session.query(POINT_READ, [ids[0]])["rows"], "the thread's rows are missing"
    return lambda i: session.query(POINT_READ, [ids[i % len(ids)]])


def read_rate(db, keys, thread_count, seconds):
    def make_worker(index):
        session_key, ids = keys[index]
        return point_reader(db.session(routing_key=session_key), ids)

    return run_threads(thread_count, seconds, make_worker)


def prepare(path, keys, register_tables):
    """A root with the kv table filled; registered in the catalog when `register_tables` is set."""
    with quorvel.open(path, shards=SHARDS) as db:
        db.session().migrate(CREATE_KV)
        db.session().migrate(CREATE_ITEMS)
    if register_tables:
        declarations = path + ".json"
        with open(declarations, "w") as f:
            json.dump(DECLARATIONS, f)
        subprocess.run([register_tables, path, declarations], check=True, capture_output=True, timeout=120)
    with quorvel.open(path, shards=SHARDS) as db:
        for session_key, ids in keys:
            session = db.session(routing_key=session_key)
            for key in ids:
                session.execute("INSERT INTO kv (id, v) VALUES (?, ?)", [key, "value"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="time per measurement")
    parser.add_argument("--rounds", type=int, default=5, help="alternating measurements of each road")
    parser.add_argument("--register-tables", default=os.environ.get("QUORVEL_REGISTER_TABLES"),
                        help="path of the quorvel_register_tables program")
    args = parser.parse_args()
    if not args.register_tables:
        parser.error("give --register-tables or set QUORVEL_REGISTER_TABLES")

    keys = [thread_keys(index) for index in range(max(THREAD_COUNTS))]
    with tempfile.TemporaryDirectory() as directory:
        planned_path = os.path.join(directory, "planned")
        unplanned_path = os.path.join(directory, "unplanned")
        prepare(planned_path, keys, args.register_tables)
        prepare(unplanned_path, keys, None)

        print(f"{args.rounds} rounds of {args.seconds:g} s per road, quorvel {quorvel.__version__}, {SHARDS} shards")
        print(f"point read: {POINT_READ!r}")
        print(f"{'threads':>7} {'planned ops/s':>14} {'unplanned ops/s':>16} {'ratio':>7}")
        with quorvel.open(planned_path, shards=SHARDS) as planned, \
                quorvel.open(unplanned_path, shards=SHARDS) as unplanned:
            for thread_count in THREAD_COUNTS:
                roads = [(planned, []), (unplanned, [])]
                for _ in range(args.rounds):
                    for db, rates in roads:
                        rates.append(read_rate(db, keys, thread_count, args.seconds))
                ours, theirs = (statistics.median(rates) for _, rates in roads)
                print(f"{thread_count:>7} {ours:>14,.0f} {theirs:>16,.0f} {ours / theirs:>7.2f}")


if __name__ == "__main__":
    main()
