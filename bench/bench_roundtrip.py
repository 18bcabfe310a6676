"""Request round trips, side by side: quorvel against the standard sqlite3 module.

Three workloads, each run by every thread in a loop for a fixed time:
  - parameter round trip: `SELECT ?` with one integer parameter;
  - point query by key: `SELECT v FROM kv WHERE id = ?` over rows the thread wrote first;
  - single-row insert in autocommit: `INSERT INTO kv (id, v) VALUES (?, ?)` with new keys.
On quorvel each thread works through its own session (its own routing key, so its own shard
of the table); on sqlite3 through its own connection to one WAL database with the same
synchronous setting as quorvel's shards (FULL). Prints operations per second for both and
their ratio, for 1, 2, 4 and 8 Python threads.

    python bench/bench_roundtrip.py [--seconds 2.0]
"""

import argparse
import itertools
import os
import sqlite3
import tempfile
import threading
import time

import quorvel

THREAD_COUNTS = (1, 2, 4, 8)
CREATE_KV = "CREATE TABLE kv (id INTEGER PRIMARY KEY, v TEXT)"
POINT_ROWS = 1000
# Each thread's keys start here: point-query rows first, then the keys its inserts take.
KEY_SPACE = 1 << 40

# name: (SQL, parameters for the thread's i-th operation)
WORKLOADS = {
    "parameter round trip": ("SELECT ?", lambda base, i: [i]),
    "point query by key": ("SELECT v FROM kv WHERE id = ?", lambda base, i: [base + i % POINT_ROWS]),
    "single-row insert": ("INSERT INTO kv (id, v) VALUES (?, ?)", None),  # keys drawn per thread
}


def measure_threads(thread_count, seconds, make_worker):
    """Runs make_worker(index)() on each thread until the time is up. Returns the operations
    done, the seconds they took and the process CPU seconds spent meanwhile (all threads)."""
    counts = [0] * thread_count
    start = threading.Barrier(thread_count + 1)
    stop = threading.Event()

    def body(index):
        step = make_worker(index)
        start.wait()
        done = 0
        while not stop.is_set():
            step(done)
            done += 1
        counts[index] = done

    threads = [threading.Thread(target=body, args=(i,)) for i in range(thread_count)]
    for thread in threads:
        thread.start()
    start.wait()
    began, cpu_began = time.perf_counter(), time.process_time()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join()
    return sum(counts), time.perf_counter() - began, time.process_time() - cpu_began


def run_threads(thread_count, seconds, make_worker):
    """Operations per second of make_worker(index)() run on each thread for `seconds`."""
    operations, elapsed, _ = measure_threads(thread_count, seconds, make_worker)
    return operations / elapsed


class InsertKeys:
    """Fresh keys per thread across measurements, above its point-query rows."""

    def __init__(self):
        self.next = {}
        self.lock = threading.Lock()

    def take(self, index):
        with self.lock:
            counter = self.next.setdefault(index, itertools.count(POINT_ROWS))
        return lambda: (index + 1) * KEY_SPACE + next(counter)


def quorvel_rate(db, workload, thread_count, seconds, keys):
    sql, params = WORKLOADS[workload]

    def make_worker(index):
        session = db.session(routing_key=f"bench-{index}")
        base = (index + 1) * KEY_SPACE
        if params is None:
            key = keys.take(index)
            session.query("SELECT 1")  # opens the shard connection before timing starts
            return lambda i: session.execute(sql, [key(), "value"])
        session.query(sql, params(base, 0))
        return lambda i: session.query(sql, params(base, i))

    return run_threads(thread_count, seconds, make_worker)


def sqlite_rate(path, workload, thread_count, seconds, keys):
    sql, params = WORKLOADS[workload]
    connections = []

    def make_worker(index):
        connection = sqlite3.connect(path, check_same_thread=False, isolation_level=None, timeout=30)
        connection.execute("PRAGMA synchronous = FULL")
        connections.append(connection)
        base = (index + 1) * KEY_SPACE
        if params is None:
            key = keys.take(index)
            return lambda i: connection.execute(sql, (key(), "value"))
        return lambda i: connection.execute(sql, params(base, i)).fetchall()

    try:
        return run_threads(thread_count, seconds, make_worker)
    finally:
        for connection in connections:
            connection.close()


def fill_point_rows(db, sqlite_path):
    """The rows each thread's point queries read, under its own routing key."""
    rows = [(i, "value") for i in range(POINT_ROWS)]
    plain = sqlite3.connect(sqlite_path, isolation_level=None)
    plain.execute(CREATE_KV)
    for index in range(max(THREAD_COUNTS)):
        base = (index + 1) * KEY_SPACE
        session = db.session(routing_key=f"bench-{index}")
        for key, value in rows:
            session.execute("INSERT INTO kv (id, v) VALUES (?, ?)", [base + key, value])
        plain.execute("BEGIN")
        plain.executemany("INSERT INTO kv (id, v) VALUES (?, ?)", [(base + key, value) for key, value in rows])
        plain.execute("COMMIT")
    plain.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="time per measurement")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        sqlite_path = os.path.join(directory, "plain.sqlite")
        setup = sqlite3.connect(sqlite_path)
        setup.execute("PRAGMA journal_mode = WAL")
        setup.close()

        print(f"{args.seconds:g} s per measurement, quorvel {quorvel.__version__}, SQLite {sqlite3.sqlite_version}")
        with quorvel.open(os.path.join(directory, "quorvel"), shards=4) as db:
            db.session().migrate(CREATE_KV)
            fill_point_rows(db, sqlite_path)
            quorvel_keys, sqlite_keys = InsertKeys(), InsertKeys()
            for workload, (sql, _) in WORKLOADS.items():
                print(f"\n{workload}: {sql!r}")
                print(f"{'threads':>7} {'quorvel ops/s':>14} {'sqlite3 ops/s':>14} {'ratio':>7}")
                for thread_count in THREAD_COUNTS:
                    ours = quorvel_rate(db, workload, thread_count, args.seconds, quorvel_keys)
                    theirs = sqlite_rate(sqlite_path, workload, thread_count, args.seconds, sqlite_keys)
                    print(f"{thread_count:>7} {ours:>14,.0f} {theirs:>14,.0f} {ours / theirs:>7.2f}")


if __name__ == "__main__":
    main()
