"""Every request-path measurement, side by side with the standard sqlite3 module.

Quorvel runs on 8 shards, each thread through its own session with its own routing key
(one shard per thread). sqlite3 runs on the same SQLite library with the pragmas every
shard connection gets (WAL, synchronous FULL, foreign_keys ON, cell_size_check ON), one
file and one connection per thread. Each round measures everything once, quorvel and
sqlite3 in alternating slices of the measurement time; the table shows the medians over the
rounds, ratios taken within a round (quorvel / sqlite3, so above 1 is faster). CPU per
insert is the process CPU time (every thread) divided by the inserts done meanwhile.

    python bench/run_all.py [--rounds 5] [--seconds 1.0]
"""

import argparse
import itertools
import os
import sqlite3
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_roundtrip import CREATE_KV, KEY_SPACE, POINT_ROWS, InsertKeys, measure_threads  # noqa: E402

import quorvel  # noqa: E402

SHARDS = 8
INSERT_THREADS = (1, 2, 4, 8)
ONE_KEY_SESSIONS = 8
READ_SQL = "SELECT v FROM kv WHERE id = ?"
INSERT_SQL = "INSERT INTO kv (id, v) VALUES (?, ?)"
# Re-written before a measurement so the pooled connection is the session's own (or, for
# the other-session read, another session's).
CLAIM_SQL = "INSERT OR REPLACE INTO kv (id, v) VALUES (?, 'claim')"
SQLITE_PRAGMAS = ("PRAGMA cell_size_check = ON", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON")
FILL_CHUNK = 400
# Slices per side of a paired measurement (even).
SLICES = 4


def base_of(index):
    return (index + 1) * KEY_SPACE


class Bench:
    def __init__(self, directory, seconds):
        self.seconds = seconds
        self.db = quorvel.open(os.path.join(directory, "quorvel"), shards=SHARDS)
        self.db.session().migrate(CREATE_KV)
        self.keys = self.key_per_shard()
        # Reader/writer i works on shard i. The one-thread reads run on shard 1, where only
        # sessions[1] and `other` write, so the idle connection's owner is known; the
        # sessions of the one-key writes share shard 0.
        self.sessions = [self.db.session(routing_key=key) for key in self.keys]
        self.other = self.db.session(routing_key=self.keys[1])
        self.one_key = [self.db.session(routing_key=self.keys[0]) for _ in range(ONE_KEY_SESSIONS)]
        self.files = [os.path.join(directory, f"plain-{i}.sqlite") for i in range(SHARDS)]
        self.quorvel_keys, self.sqlite_keys = InsertKeys(), InsertKeys()
        self.fill()
        # Kept open like the pool's connections: closing the last connection of a file
        # checkpoints it and drops its WAL, which no steady workload pays.
        self.plain = [self.connect(index) for index in range(SHARDS)]

    def key_per_shard(self):
        probe = self.db.session()
        keys = {}
        for i in itertools.count():
            probe.set_routing_key(f"bench-{i}")
            keys.setdefault(probe.query("SELECT 1")["shards"][0], f"bench-{i}")
            if len(keys) == SHARDS:
                probe.close()
                return [keys[shard] for shard in range(SHARDS)]

    def connect(self, index):
        connection = sqlite3.connect(self.files[index], check_same_thread=False, isolation_level=None, timeout=30)
        for pragma in SQLITE_PRAGMAS:
            connection.execute(pragma)
        return connection

    def fill(self):
        """POINT_ROWS rows per thread under its key (quorvel) and in its file (sqlite3)."""
        for index, session in enumerate(self.sessions):
            rows = [(base_of(index) + i, "value") for i in range(POINT_ROWS)]
            for at in range(0, POINT_ROWS, FILL_CHUNK):
                chunk = rows[at:at + FILL_CHUNK]
                values = ", ".join(["(?, ?)"] * len(chunk))
                session.execute(f"INSERT INTO kv (id, v) VALUES {values}", [x for row in chunk for x in row])
            plain = sqlite3.connect(self.files[index], isolation_level=None)
            plain.execute("PRAGMA journal_mode = WAL")
            plain.execute(CREATE_KV)
            plain.execute("BEGIN")
            plain.executemany(INSERT_SQL, rows)
            plain.execute("COMMIT")
            plain.close()

    def claim(self, session, index):
        session.execute(CLAIM_SQL, [base_of(index) - 1])

    # Each measure runs for `seconds` and returns (operations, elapsed seconds, CPU seconds).
    def quorvel_reads(self, sessions, seconds):
        def make_worker(index):
            session, base = sessions[index], base_of(self.sessions.index(sessions[index]))
            return lambda i: session.query(READ_SQL, [base + i % POINT_ROWS])
        return measure_threads(len(sessions), seconds, make_worker)

    def sqlite_reads(self, threads, seconds):
        def make_worker(index):
            connection, base = self.plain[index], base_of(index)
            return lambda i: connection.execute(READ_SQL, (base + i % POINT_ROWS,)).fetchall()
        return measure_threads(threads, seconds, make_worker)

    def quorvel_inserts(self, sessions, key_indexes, seconds):
        def make_worker(index):
            session, key = sessions[index], self.quorvel_keys.take(key_indexes[index])
            return lambda i: session.execute(INSERT_SQL, [key(), "value"])
        return measure_threads(len(sessions), seconds, make_worker)

    def sqlite_inserts(self, threads, seconds):
        def make_worker(index):
            connection, key = self.plain[index], self.sqlite_keys.take(index)
            return lambda i: connection.execute(INSERT_SQL, (key(), "value"))
        return measure_threads(threads, seconds, make_worker)

    def paired(self, first, second):
        """Runs `first` and `second` (each: seconds -> (operations, elapsed, CPU)) in
        alternating slices, A B B A ..., so a change of load on the shared machine or disk
        falls on both alike. Returns both rates, then both CPU times per operation."""
        totals = [[0, 0.0, 0.0], [0, 0.0, 0.0]]
        for which in [0, 1, 1, 0] * (SLICES // 2):
            part = (first, second)[which](self.seconds / SLICES)
            totals[which] = [total + more for total, more in zip(totals[which], part)]
        (ops_a, elapsed_a, cpu_a), (ops_b, elapsed_b, cpu_b) = totals
        return ops_a / elapsed_a, ops_b / elapsed_b, cpu_a / max(ops_a, 1), cpu_b / max(ops_b, 1)

    def round(self):
        """One measurement of everything: {row name: (quorvel, sqlite3, quorvel CPU, sqlite3 CPU)}."""
        out = {}
        reader = self.sessions[1]
        self.claim(reader, 1)
        out["read1_own"] = self.paired(lambda t: self.quorvel_reads([reader], t), lambda t: self.sqlite_reads(1, t))
        self.claim(self.other, 1)  # shard 1's idle connection is now bound to another session
        out["read1_foreign"] = self.paired(lambda t: self.quorvel_reads([reader], t),
                                           lambda t: self.sqlite_reads(1, t))
        for index, session in enumerate(self.sessions):
            self.claim(session, index)
        out["read8"] = self.paired(lambda t: self.quorvel_reads(self.sessions, t),
                                   lambda t: self.sqlite_reads(SHARDS, t))
        for n in INSERT_THREADS:
            out[f"insert{n}"] = self.paired(lambda t: self.quorvel_inserts(self.sessions[:n], list(range(n)), t),
                                            lambda t: self.sqlite_inserts(n, t))
        key_indexes = [SHARDS + i for i in range(ONE_KEY_SESSIONS)]
        out["one_key"] = self.paired(lambda t: self.quorvel_inserts(self.one_key, key_indexes, t),
                                     lambda t: self.quorvel_inserts(self.one_key[:1], key_indexes[:1], t))
        return out

    def close(self):
        for connection in self.plain:
            connection.close()
        self.db.close()


ROWS = [
    ("read1_own", "point read, 1 thread, session's own connection", 0.8),
    ("read1_foreign", "point read, 1 thread, another session's connection", 0.8),
    ("read8", "point read, 8 threads on 8 shards", 4.0),
] + [(f"insert{n}", f"single-row INSERT, {n} thread{'s' if n > 1 else ''} on {n} shard{'s' if n > 1 else ''}", 0.95)
     for n in INSERT_THREADS]


def median(values):
    return statistics.median(values)


def report(rounds):
    def col(name, i):
        return [r[name][i] for r in rounds]

    def ratio(name, a, b):
        return median([r[name][a] / r[name][b] for r in rounds])

    print(f"\n{'measurement':<52} {'quorvel/s':>10} {'sqlite3/s':>10} {'ratio':>6} {'target':>7}")
    for name, label, target in ROWS:
        print(f"{label:<52} {median(col(name, 0)):>10,.0f} {median(col(name, 1)):>10,.0f} "
              f"{ratio(name, 0, 1):>6.2f} {'>= ' + format(target, 'g'):>7}")
    print(f"\n{'CPU per insert':<52} {'quorvel us':>10} {'sqlite3 us':>10} {'ratio':>6} {'target':>7}")
    for n in INSERT_THREADS:
        name = f"insert{n}"
        print(f"{'single-row INSERT, ' + str(n) + ' on ' + str(n):<52} {median(col(name, 2)) * 1e6:>10.1f} "
              f"{median(col(name, 3)) * 1e6:>10.1f} {ratio(name, 2, 3):>6.2f} {'<= 1.3':>7}")
    print(f"\n{'one routing key':<52} {'8 sess./s':>10} {'1 sess./s':>10} {'ratio':>6} {'target':>7}")
    print(f"{'single-row INSERT, 8 sessions vs 1 session alone':<52} {median(col('one_key', 0)):>10,.0f} "
          f"{median(col('one_key', 1)):>10,.0f} {ratio('one_key', 0, 1):>6.2f} {'>= 0.8':>7}")
    print(f"{'  CPU per insert (us), 8 sessions vs 1 session':<52} {median(col('one_key', 2)) * 1e6:>10.1f} "
          f"{median(col('one_key', 3)) * 1e6:>10.1f} {ratio('one_key', 2, 3):>6.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds; the table shows medians")
    parser.add_argument("--seconds", type=float, default=1.0, help="time per measurement")
    args = parser.parse_args()
    print(f"quorvel {quorvel.__version__}, SQLite {sqlite3.sqlite_version}, {os.cpu_count()} CPUs, "
          f"{args.rounds} rounds of {args.seconds:g} s per measurement")
    print("load average at start: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    with tempfile.TemporaryDirectory(dir=os.environ.get("QUORVEL_BENCH_DIR")) as directory:
        bench = Bench(directory, args.seconds)
        try:
            rounds = []
            for number in range(args.rounds):
                rounds.append(bench.round())
                print(f"round {number + 1} of {args.rounds} done", file=sys.stderr)
        finally:
            bench.close()
    print("load average at end:   " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    report(rounds)


if __name__ == "__main__":
    main()
