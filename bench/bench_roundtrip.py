"""Parameter round trip, side by side: quorvel against the standard sqlite3 module.

Each thread runs `SELECT ?` with one integer parameter in a loop for a fixed time: on quorvel
through its own session (its own routing key), on sqlite3 through its own connection to one
WAL database with the same synchronous setting as quorvel's shards (FULL). Prints operations
per second for both and their ratio, for 1, 2, 4 and 8 Python threads.

    python bench/bench_roundtrip.py [--seconds 2.0]
"""

import argparse
import os
import sqlite3
import tempfile
import threading
import time

import quorvel

THREAD_COUNTS = (1, 2, 4, 8)
SQL = "SELECT ?"


def run_threads(thread_count, seconds, make_worker):
    """Runs make_worker(index)() on each thread until the time is up; total operations."""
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
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join()
    return sum(counts) / (time.perf_counter() - began)


def quorvel_rate(db, thread_count, seconds):
    def make_worker(index):
        session = db.session(routing_key=f"bench-{index}")
        session.query(SQL, [0])  # opens the shard connection before timing starts
        return lambda i: session.query(SQL, [i])

    return run_threads(thread_count, seconds, make_worker)


def sqlite_rate(path, thread_count, seconds):
    connections = []

    def make_worker(index):
        connection = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        connection.execute("PRAGMA synchronous = FULL")
        connections.append(connection)
        return lambda i: connection.execute(SQL, (i,)).fetchall()

    try:
        return run_threads(thread_count, seconds, make_worker)
    finally:
        for connection in connections:
            connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="time per measurement")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        sqlite_path = os.path.join(directory, "plain.sqlite")
        setup = sqlite3.connect(sqlite_path)
        setup.execute("PRAGMA journal_mode = WAL")
        setup.close()

        print(f"round trip {SQL!r}, {args.seconds:g} s per measurement, "
              f"quorvel {quorvel.__version__}, SQLite {sqlite3.sqlite_version}")
        print(f"{'threads':>7} {'quorvel ops/s':>14} {'sqlite3 ops/s':>14} {'ratio':>7}")
        with quorvel.open(os.path.join(directory, "quorvel"), shards=4) as db:
            for thread_count in THREAD_COUNTS:
                ours = quorvel_rate(db, thread_count, args.seconds)
                theirs = sqlite_rate(sqlite_path, thread_count, args.seconds)
                print(f"{thread_count:>7} {ours:>14,.0f} {theirs:>14,.0f} {ours / theirs:>7.2f}")


if __name__ == "__main__":
    main()
