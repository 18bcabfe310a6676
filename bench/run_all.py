"""Every request-path measurement, side by side with the standard sqlite3 module, each with its target.

Quorvel runs on 8 shards, each thread through its own session with its own routing key
(one shard per thread). sqlite3 runs on the same SQLite library with the pragmas every
shard connection gets (WAL, synchronous FULL, foreign_keys ON, cell_size_check ON), one
file and one connection per thread. Two rows compare quorvel with itself: point reads
planned against a registered table next to the same reads on a root without registered
tables (bench_planning), and 8 sessions inserting through one routing key next to one
session alone. The scatter row reads a registered table over 8 shards against one sqlite3
file holding the same rows (bench_scatter). Each round measures everything once, the two
sides in alternating slices of the measurement time; the table shows the medians over the
rounds, ratios taken within a round (quorvel / the other side, so above 1 is faster, except
rows marked "x slower"). CPU per insert is the process CPU time (every thread) divided by
the inserts done meanwhile.

Registered tables are made by the test-support program quorvel_register_tables, built with
the C++ tests; give its path with --register-tables or QUORVEL_REGISTER_TABLES (default: the
one in build/native).

    python bench/run_all.py [--rounds 5] [--seconds 1.0] [--scatter-rows 1000000]
        [--register-tables PATH]
"""

import argparse
import itertools
import os
import sqlite3
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_planning as planning  # noqa: E402
import bench_scatter as scatter  # noqa: E402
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
# Matches no row: the key below each thread's claim row is never written.
NOOP_UPDATE_SQL = "UPDATE kv SET v = 'changed' WHERE id = ?"
SQLITE_PRAGMAS = ("PRAGMA cell_size_check = ON", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON")
FILL_CHUNK = 400
# Slices per side of a paired measurement (even).
SLICES = 4


def base_of(index):
    return (index + 1) * KEY_SPACE


def one_thread(step):
    """A measure (seconds -> (operations, elapsed, CPU)) running step(i) on one thread."""
    return lambda seconds: measure_threads(1, seconds, lambda index: step)


class Bench:
    def __init__(self, directory, seconds, register_tables, scatter_rows):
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
        self.plain = [self.connect(self.files[index]) for index in range(SHARDS)]
        self.prepare_planned(directory, register_tables)
        self.prepare_scatter(directory, register_tables, scatter_rows)

    def key_per_shard(self):
        probe = self.db.session()
        keys = {}
        for i in itertools.count():
            probe.set_routing_key(f"bench-{i}")
            keys.setdefault(probe.query("SELECT 1")["shards"][0], f"bench-{i}")
            if len(keys) == SHARDS:
                probe.close()
                return [keys[shard] for shard in range(SHARDS)]

    def connect(self, path):
        connection = sqlite3.connect(path, check_same_thread=False, isolation_level=None, timeout=30)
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

    def prepare_planned(self, directory, register_tables):
        """The same rows behind the same session key on a root that registers kv in its
        catalog (reads are planned) and on one that does not (reads go by the session key)."""
        keys = [planning.thread_keys(0)]
        (session_key, self.planned_ids), = keys
        self.roads = []
        for name, program in (("planned", register_tables), ("unplanned", None)):
            path = os.path.join(directory, name)
            planning.prepare(path, keys, program)
            db = quorvel.open(path, shards=planning.SHARDS)
            self.roads.append((db, db.session(routing_key=session_key)))

    def prepare_scatter(self, directory, register_tables, rows):
        scratch = os.path.join(directory, "scatter")
        os.mkdir(scratch)
        root, sqlite_path, _, _ = scatter.prepare(scratch, scatter.make_rows(rows), register_tables)
        self.scatter_db = quorvel.open(root, config=scatter.CONFIG)
        self.scatter_plain = self.connect(sqlite_path)
        self.scatter_reads = scatter.read_pair(self.scatter_db.session(), self.scatter_plain,
                                               scatter.FILTERED, [7])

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
        missing, plain = base_of(1) - 2, self.plain[1]
        out["noop_update"] = self.paired(one_thread(lambda i: reader.execute(NOOP_UPDATE_SQL, [missing])),
                                         one_thread(lambda i: plain.execute(NOOP_UPDATE_SQL, (missing,))))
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
        planned, unplanned = (planning.point_reader(session, self.planned_ids) for _, session in self.roads)
        out["planned"] = self.paired(one_thread(planned), one_thread(unplanned))
        quorvel_scan, sqlite_scan = self.scatter_reads
        out["scatter"] = self.paired(one_thread(lambda i: quorvel_scan()), one_thread(lambda i: sqlite_scan()))
        return out

    def close(self):
        for connection in self.plain + [self.scatter_plain]:
            connection.close()
        for db in [self.db, self.scatter_db] + [db for db, _ in self.roads]:
            db.close()


# (round entry, label, kind, target). The kind picks the figures and the ratio: "rate" shows
# operations per second and quorvel / the other side; "slower" the same rates and the other
# side / quorvel; "cpu" CPU microseconds per operation and quorvel / the other side. A target
# is (comparison, bound), a note for rows that only inform, or None.
ROWS = [
    ("read1_own", "point read, 1 thread, session's own connection", "rate", (">=", 0.58)),
    ("read1_foreign", "point read, 1 thread, another session's connection", "rate", (">=", 0.58)),
    ("noop_update", "execute of an UPDATE changing nothing, x slower", "slower", ("<=", 2.5)),
] + [(f"insert{n}", f"single-row INSERT, {n} thread{'s' if n > 1 else ''} on {n} shard{'s' if n > 1 else ''}",
      "rate", (">=", 0.9) if n <= 4 else None) for n in INSERT_THREADS] + [
    (f"insert{n}", f"CPU per single-row INSERT, {n} thread{'s' if n > 1 else ''}",
     "cpu", ("<=", 1.4) if n <= 4 else None) for n in INSERT_THREADS] + [
    ("read8", "point read, 8 threads on 8 shards", "rate", (">=", 4.0)),
    ("planned", "planned point read vs session-key road, 1 thread", "rate", (">=", 0.85)),
    ("scatter", "scatter filtered scan, 8 shards vs one sqlite3 file", "rate", (">=", 2.5)),
    ("one_key", "INSERT, 8 sessions on one key vs 1 session alone", "rate", "about 0.3-0.4"),
    ("one_key", "CPU per INSERT, 8 sessions on one key vs 1 alone", "cpu", None),
]


def report(rounds):
    def figure(name, kind, side):
        if kind == "cpu":
            return f"{statistics.median(r[name][2 + side] for r in rounds) * 1e6:.1f} us"
        return f"{statistics.median(r[name][side] for r in rounds):,.0f}/s"

    def ratio(name, kind):
        a, b = {"rate": (0, 1), "slower": (1, 0), "cpu": (2, 3)}[kind]
        return statistics.median(r[name][a] / r[name][b] for r in rounds)

    print("\nagainst: sqlite3 on the same SQLite, unless the row names another side; "
          "ratios are medians of the rounds' ratios")
    print(f"\n{'measurement':<54} {'quorvel':>11} {'against':>11} {'ratio':>6}  {'target':<14} {'met':<3}")
    for name, label, kind, target in ROWS:
        value = ratio(name, kind)
        if isinstance(target, tuple):
            comparison, bound = target
            met = "yes" if (value >= bound if comparison == ">=" else value <= bound) else "NO"
            goal = f"{comparison} {bound:g}"
        else:
            met, goal = "", target or ""
        print(f"{label:<54} {figure(name, kind, 0):>11} {figure(name, kind, 1):>11} {value:>6.2f}  {goal:<14} {met:<3}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds; the table shows medians")
    parser.add_argument("--seconds", type=float, default=1.0, help="time per measurement")
    parser.add_argument("--scatter-rows", type=int, default=1_000_000, help="rows of the scatter table")
    parser.add_argument("--register-tables", default=scatter.default_register_tables(),
                        help="path of the quorvel_register_tables program")
    args = parser.parse_args()
    if not os.access(args.register_tables, os.X_OK):
        parser.error(f"no quorvel_register_tables program at {args.register_tables}: build it with "
                     "`cmake -S . -B build/native -G Ninja -DQUORVEL_BUILD_TESTS=ON && cmake --build "
                     "build/native --target quorvel_register_tables`, or give --register-tables or "
                     "QUORVEL_REGISTER_TABLES")
    print(f"quorvel {quorvel.__version__}, SQLite {sqlite3.sqlite_version}, {os.cpu_count()} CPUs, "
          f"{args.rounds} rounds of {args.seconds:g} s per measurement")
    print("load average at start: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    with tempfile.TemporaryDirectory(dir=os.environ.get("QUORVEL_BENCH_DIR")) as directory:
        print("loading the tables", file=sys.stderr)
        bench = Bench(directory, args.seconds, args.register_tables, args.scatter_rows)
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
