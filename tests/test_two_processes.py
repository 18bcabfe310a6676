"""One process migrates a root while another reads and writes it. The second process meets only
the errors that tell it to open the database again, no acknowledged write is lost, and every
file passes SQLite's integrity check afterwards. Opens of several processes racing a process
that migrates over and over show the same, and so do opens of several processes that each find
the same tables waiting to be registered. A Session left from a closed handle does not stand in
the way of an open after another process's migrations. A request whose pooled connection was
compiled on the schema another process then migrated refuses, as a newly opened connection
would, and leaves nothing behind."""

import collections
import contextlib
import functools
import gc
import json
import os
import re

import pytest

import quorvel
from quorvel import DataCorruptionError
from child_processes import Child, keys_by_shard, run_script
from registered_roots import (
    ITEMS, ITEMS_NATIVE, bridged_root, build_root, declare, expect_bridge_completed, expect_registered,
    expect_unchanged_on_reopen, journaled_root, needs_register_tables, read_only, shard_file, sharded)
from shard_routing import key_shard, routing_shard

SHARDS = 4
CREATE_T = "CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT NOT NULL)"
MIGRATIONS = [
    "CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT)",
    "CREATE INDEX t_k ON t (k); CREATE TABLE b (x INTEGER)",
    "ALTER TABLE t ADD COLUMN w INTEGER; CREATE INDEX b_x ON b (x)",
    "DROP INDEX t_k; CREATE VIEW tv AS SELECT id, k FROM t",
    "CREATE TABLE c (id INTEGER PRIMARY KEY, t_id INTEGER REFERENCES t (id))",
    "CREATE INDEX t_w ON t (w); CREATE UNIQUE INDEX a_v ON a (v)",
]
# Each process gives up after this long; the test bounds every wait beyond it.
RUN_SECONDS = 45

# The child side: a database handle opened again after the errors that ask for it. Every other
# error is printed as "error {class}: {message}" and ends the child.
HANDLE = """
import json, os, random, re, sys, time
import quorvel

REOPEN_MESSAGES = re.compile(
    r"shard \\d+ was written by a newer schema generation"
    r"|an active schema migration cannot be published as ready"
    r"|this handle's schema generation \\d+ is behind the manifest's generation \\d+; reopen the database")

def must_reopen(error):
    if isinstance(error, quorvel.BusyError):
        return True
    return isinstance(error, quorvel.FailedPreconditionError) and REOPEN_MESSAGES.fullmatch(str(error)) is not None

class Handle:
    def __init__(self, root, shards, seconds):
        self.root, self.shards, self.deadline, self.db = root, shards, time.monotonic() + seconds, None

    def run(self, call):
        while True:
            assert time.monotonic() < self.deadline, "gave up: the database never became usable"
            try:
                if self.db is None:
                    self.db = quorvel.open(self.root, shards=self.shards)
                return call(self.db)
            except quorvel.QuorvelError as error:
                if not must_reopen(error):
                    print(f"error {type(error).__name__}: {error}", flush=True)
                    raise
                print(f"reopen {type(error).__name__}: {error}", flush=True)
                self.close()
                time.sleep(0.005)

    def close(self):
        if self.db is not None:
            self.db.close()
            self.db = None
"""

MIGRATOR = HANDLE + """
root, shards, migrations, seconds = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3]), float(sys.argv[4])
handle = Handle(root, shards, seconds)
print("start", flush=True)
for number, sql in enumerate(migrations, 1):
    # Gives the other process time to run on each schema.
    time.sleep(random.uniform(0.02, 0.1))
    handle.run(lambda db: db.session().migrate(sql))
    print(f"migrated {number}", flush=True)
handle.close()
"""

WORKER = HANDLE + """
root, shards, keys, stop, seconds = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4], float(sys.argv[5])
handle = Handle(root, shards, seconds)
acknowledged = {key: 0 for key in keys}
print("start", flush=True)
row = 0
while not os.path.exists(stop):
    key = keys[row % len(keys)]
    print(f"try {row}", flush=True)
    try:
        handle.run(lambda db: db.session(routing_key=key).execute(
            "INSERT INTO t (id, k) VALUES (?, ?)", [row, key]))
    except quorvel.UniqueViolationError:
        pass  # a retry after a reopen whose first attempt had committed: tried, not acknowledged
    else:
        print(f"ack {row}", flush=True)
        acknowledged[key] += 1
    # Reads its own writes: every acknowledged row of the key is there, on the key's shard.
    count = handle.run(lambda db: db.session(routing_key=key).query(
        "SELECT count(*) FROM t WHERE k = ?", [key])["rows"][0][0])
    assert count >= acknowledged[key], (key, count, acknowledged[key])
    row += 1
handle.close()
print("stopped", flush=True)
"""

CHECK = """
import json, sys
import quorvel
root, shards, keys, migrations = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3]), json.loads(sys.argv[4])
with quorvel.open(root, shards=shards) as db:
    finished = [db.session().migrate(sql) for sql in migrations]
    rows, generations = {}, []
    for key in keys:
        session = db.session(routing_key=key)
        rows[key] = [row for (row,) in session.query("SELECT id FROM t WHERE k = ?", [key])["rows"]]
        generations.append(session.query("PRAGMA user_version")["rows"][0][0])
print(json.dumps({"finished": finished, "rows": rows, "generations": generations}))
"""


def error_lines(*children):
    return [line for child in children for line in child.lines() if line.startswith("error ")]


def test_a_worker_reads_and_writes_while_another_process_migrates(tmp_path):
    root = tmp_path / "db"
    keys = keys_by_shard(SHARDS)
    with quorvel.open(root, shards=SHARDS) as db:
        db.session().migrate(CREATE_T)
    stop = tmp_path / "stop"

    with Child(WORKER, [root, SHARDS, json.dumps(keys), stop, RUN_SECONDS], tmp_path, "worker") as worker, \
            Child(MIGRATOR, [root, SHARDS, json.dumps(MIGRATIONS), RUN_SECONDS], tmp_path, "migrator") as migrator:
        worker.wait_for_line("start")
        if migrator.wait(check=False) == 0:
            # The worker goes on to write on the final schema before it stops.
            last_tried = max([int(line.split()[1]) for line in worker.lines() if line.startswith("try ")],
                             default=0)
            worker.wait_for_line(f"ack {last_tried + 2 * SHARDS}", may_end=True)
        stop.touch()
        if worker.wait(check=False) != 0 or migrator.wait(check=False) != 0:
            pytest.fail(f"a child failed: {error_lines(worker, migrator)}\n{worker.stderr()}{migrator.stderr()}")

    lines = worker.lines()
    tried = {int(line.split()[1]) for line in lines if line.startswith("try ")}
    acknowledged = {int(line.split()[1]) for line in lines if line.startswith("ack ")}
    reopens = collections.Counter(line.split(":")[0] for line in lines + migrator.lines()
                                  if line.startswith("reopen"))
    print(f"{len(acknowledged)} rows acknowledged; reopens: {dict(reopens)}")
    assert lines[-1] == "stopped"
    assert [line for line in migrator.lines() if line.startswith("migrated")] == [
        f"migrated {number}" for number in range(1, len(MIGRATIONS) + 1)]

    # Both processes have ended, so nothing writes to the files any more.
    for path in [os.path.join(root, "manifest.sqlite")] + [shard_file(root, shard) for shard in range(SHARDS)]:
        with read_only(path) as connection:
            assert connection.execute("PRAGMA integrity_check").fetchall() == [("ok",)], path

    state = run_script(CHECK, root, SHARDS, json.dumps(keys), json.dumps(MIGRATIONS))
    assert state["finished"] == [list(range(SHARDS))] * len(MIGRATIONS)
    assert state["generations"] == [1 + len(MIGRATIONS)] * SHARDS
    for index, key in enumerate(keys):
        present = set(state["rows"][key])
        mine = {row for row in acknowledged if row % SHARDS == index}
        assert mine <= present, f"acknowledged rows of {key} lost: {sorted(mine - present)}"
        assert present <= {row for row in tried if row % SHARDS == index}, f"rows of {key} never written"


# The racing children run `step` until told to stop or their time is up; `stop_on` names the
# errors (besides those that ask for a reopen) that end the race, the others are retried.
RACE_LOOP = """
root, shards, stop, seconds, stop_on = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
handle = Handle(root, shards, seconds)
steps = 0
while not os.path.exists(stop) and time.monotonic() < handle.deadline:
    try:
        step()
        steps += 1
    except quorvel.QuorvelError as error:
        if isinstance(error, getattr(quorvel, stop_on)):
            open(stop, "w").close()
            break
print(f"steps {steps}", flush=True)
"""
MIGRATE_LOOP = HANDLE + """
def step():
    # Pauses between migrations let opens meet a ready root that then starts migrating.
    time.sleep(random.uniform(0, 0.05))
    handle.run(lambda db: db.session().migrate(f"CREATE TABLE x{steps} (a)"))
""" + RACE_LOOP
OPEN_LOOP = HANDLE + """
def step():
    handle.run(lambda db: db.close())
    handle.db = None
""" + RACE_LOOP
OPENERS = 4
RACE_SECONDS = 20


@pytest.mark.parametrize("stop_on", ["DataCorruptionError", "QuorvelError"],
                         ids=["never-degraded", "only-reopen-errors"])
def test_opens_racing_migrations_of_another_process(tmp_path, stop_on):
    """Opens in four processes race a fifth that migrates over and over: an open never takes
    the other process's migration for damage (the root must open afterwards), and with
    "only-reopen-errors" no open fails with an error that does not ask for a reopen."""
    root = tmp_path / "db"
    with quorvel.open(root, shards=2) as db:
        db.session().migrate(CREATE_T)
    stop = tmp_path / "stop"
    with contextlib.ExitStack() as running:
        children = [running.enter_context(Child(MIGRATE_LOOP, [root, 2, stop, RACE_SECONDS, stop_on], tmp_path, "migrator"))]
        children += [running.enter_context(Child(OPEN_LOOP, [root, 2, stop, RACE_SECONDS, stop_on], tmp_path,
                                                 f"opener-{n}"))
                     for n in range(OPENERS)]
        for child in children:
            child.wait(check=False)
    print([line for child in children for line in child.lines() if not line.startswith("reopen")])

    errors = error_lines(*children)
    assert not [line for line in errors if stop_on == "QuorvelError" or "DataCorruptionError" in line], errors
    with quorvel.open(root, shards=2) as db:
        db.session(routing_key="after").execute("INSERT INTO t (id, k) VALUES (1, 'after')")


REGISTERING_OPEN = """
import sys
import quorvel
try:
    quorvel.open(sys.argv[1], shards=int(sys.argv[2])).close()
    print("opened", flush=True)
except quorvel.BusyError as error:
    print(f"busy: {error}", flush=True)
"""
REGISTERING_SHARDS = 8


@needs_register_tables
@pytest.mark.parametrize("prepare,expect",
                         [(journaled_root, expect_registered), (bridged_root, expect_bridge_completed)],
                         ids=["journal", "bridge"])
def test_opens_of_several_processes_finish_one_registration(tmp_path, prepare, expect):
    """Processes opening a root with a pending provisioning journal or bridge at the same moment
    each register the tables or find them registered: none fails because another moved the
    work on, and the tables are registered once."""
    for iteration in range(3):
        root = str(tmp_path / f"db-{iteration}")
        prepare(root, REGISTERING_SHARDS)
        with contextlib.ExitStack() as running:
            children = [running.enter_context(Child(REGISTERING_OPEN, [root, REGISTERING_SHARDS], tmp_path,
                                                    f"register-{iteration}-{n}"))
                        for n in range(OPENERS)]
            for child in children:
                child.wait()
        outcomes = [line for child in children for line in child.lines()]
        assert len(outcomes) == OPENERS, outcomes
        assert set(outcomes) <= {"opened", "busy: an application-schema migration is already in progress"}, outcomes
        expect(root, REGISTERING_SHARDS)
        expect_unchanged_on_reopen(root, REGISTERING_SHARDS)


MIGRATE_ONCE = """
import json, sys
import quorvel
with quorvel.open(sys.argv[1], shards=int(sys.argv[2])) as db:
    print(json.dumps(db.session().migrate(sys.argv[3])))
"""


@pytest.mark.parametrize("ending", ["closed", "dropped unclosed"])
def test_a_session_left_from_a_handle_and_two_migrations_of_another_process(tmp_path, ending):
    """Another process migrates twice while this one keeps a Session of an ended handle. A closed
    handle's engine never serves again, so an open here works from the manifest beside that
    Session, and a migration of this process publishes beside it. A handle dropped without
    close still drains, so its catalog still counts and the open is refused until the Session
    goes too. Nothing is damaged either way."""
    root = str(tmp_path / "db")
    db = quorvel.open(root, shards=SHARDS)
    left = db.session(routing_key="k")
    left.migrate(CREATE_T)
    left.execute("INSERT INTO t (id, k) VALUES (1, 'one')")
    if ending == "closed":
        db.close()
    del db
    gc.collect()
    migrations = ["ALTER TABLE t ADD COLUMN w INTEGER", "ALTER TABLE t RENAME COLUMN k TO label"]
    for migration in migrations:
        assert run_script(MIGRATE_ONCE, root, SHARDS, migration) == list(range(SHARDS))
    if ending == "dropped unclosed":
        with pytest.raises(DataCorruptionError, match="^validated manifest generation conflicts with a live catalog$"):
            quorvel.open(root, shards=SHARDS)
        del left
        gc.collect()

    with quorvel.open(root, shards=SHARDS) as db:
        session = db.session(routing_key="k")
        read = session.query("SELECT * FROM t")
        assert [column["name"] for column in read["columns"]] == ["id", "label", "w"]
        assert read["rows"] == [(1, "one", None)]
        session.migrate("ALTER TABLE t ADD COLUMN x INTEGER")
        session.execute("INSERT INTO t (id, label, x) VALUES (2, 'two', 2)")
    with quorvel.open(root, shards=SHARDS) as db:
        assert db.session(routing_key="k").query("SELECT id, label, w, x FROM t ORDER BY id")["rows"] == [
            (1, "one", None, None), (2, "two", None, 2)]


# --- a pooled connection on a shard that another process migrated ---------------------------

STALE_SHARDS = 4
ACC = "CREATE TABLE acc (k INTEGER NOT NULL, a INTEGER, t TEXT, PRIMARY KEY (k))"
NEWER_GENERATION = re.compile(r"shard (\d+) was written by a newer schema generation")
READ = "SELECT * FROM acc WHERE k = ?"
CLAIM = "INSERT INTO acc (k) VALUES (?)"
SCATTER = "SELECT * FROM acc"
# The other process's migrations in order: the migration, the columns of acc after it, a read
# and an insert that name what it renamed or added.
FOREIGN_MIGRATIONS = [
    ("rename", "ALTER TABLE acc RENAME COLUMN t TO label", ["k", "a", "label"],
     "SELECT label FROM acc WHERE k = ?", "INSERT INTO acc (k, a, label) VALUES (?, 1, 'new')"),
    ("add", "ALTER TABLE acc ADD COLUMN z INTEGER", ["k", "a", "label", "z"],
     "SELECT z FROM acc WHERE k = ?", "INSERT INTO acc (k, a, label, z) VALUES (?, 1, 'new', 1)"),
    ("swap", "ALTER TABLE acc RENAME COLUMN a TO tmp; ALTER TABLE acc RENAME COLUMN label TO a;"
             " ALTER TABLE acc RENAME COLUMN tmp TO label", ["k", "label", "a", "z"],
     "SELECT label, a FROM acc WHERE k = ?", "INSERT INTO acc (k, label, a, z) VALUES (?, 1, 'new', 1)"),
]


class StaleRoad:
    """Process A's view of one root: its handle, a session per request kind that wrote through
    a connection of its own on the shard of the reads (so a request finds its own pooled
    connection), and fresh keys there."""

    def __init__(self, root, registered):
        self.root, self.registered = root, registered
        self.shard = routing_shard("acc", STALE_SHARDS)
        self.last_key = 0
        self.db = quorvel.open(root, shards=STALE_SHARDS)
        self.row = self.claim(self.session())

    def session(self, routed=True):
        """Routed by the session key "acc" (the reads' shard), or, on a registered root, by the
        statements' keys alone."""
        return self.db.session(routing_key="acc") if routed else self.db.session()

    def key(self, shard=None):
        """A key never used before, on `shard` (the reads' shard by default)."""
        shard = self.shard if shard is None else shard
        self.last_key += 1
        while self.registered and key_shard(self.last_key, STALE_SHARDS) != shard:
            self.last_key += 1
        return self.last_key

    def claim(self, session, shard=None):
        key = self.key(shard)
        session.execute(CLAIM, [key])
        return key

    def close(self):
        self.db.close()
        self.db = None
        gc.collect()


def stale_requests(road, new_read, new_insert):
    """Each request: (name, the shards it reaches, a call that runs it, a key it must not have
    written, a key it must not have deleted). Every session but the last case's wrote through
    its own connection and ran READ before the migration."""
    def warmed(scatter=False):
        session = road.session(routed=not scatter)
        own = road.claim(session)
        if scatter:
            for shard in range(STALE_SHARDS):
                road.claim(session, shard)
            session.query_logical(SCATTER)
        else:
            session.query(READ, [road.row])
        return session, own

    one = [road.shard]
    cases = []
    for name, call in [
        ("same text", lambda s: s.query(READ, [road.row])),
        ("new text", lambda s: s.query(READ + " LIMIT 1", [road.row])),
        ("text of the new schema", lambda s: s.query(new_read, [road.row])),
        ("query_logical", lambda s: s.query_logical(READ, [road.row])),
        ("cursor", lambda s: s.cursor(READ, [road.row]).fetchall()),
        ("logical cursor", lambda s: s.logical_cursor(READ, [road.row]).fetchall()),
    ]:
        session, _ = warmed()
        cases.append((name, one, functools.partial(call, session), None, None))
    for name, sql in [("same text write", CLAIM), ("insert naming the new names", new_insert)]:
        session, _ = warmed()
        key = road.key()
        cases.append((name, one, functools.partial(session.execute, sql, [key]), key, None))
    session, own = warmed()
    cases.append(("delete", one, functools.partial(session.execute, "DELETE FROM acc WHERE k = ?", [own]), None, own))
    if road.registered:
        everywhere = list(range(STALE_SHARDS))
        for name, call in [("scatter", lambda s: s.query_logical(SCATTER)),
                           ("scatter cursor", lambda s: s.logical_cursor(SCATTER).fetchall())]:
            session, _ = warmed(scatter=True)
            cases.append((name, everywhere, functools.partial(call, session), None, None))
    cases.append(("new session", one, lambda: road.session().query(READ, [road.row]), None, None))
    return cases


def refusal_outcome(call, reached):
    """None when `call` refuses as a newly opened connection would, naming a shard in `reached`;
    otherwise what it did instead."""
    try:
        return f"answered {call()!r}"
    except quorvel.FailedPreconditionError as error:
        match = NEWER_GENERATION.fullmatch(str(error))
        return None if match and int(match[1]) in reached else f"FailedPreconditionError: {error}"
    except quorvel.QuorvelError as error:
        return f"{type(error).__name__}: {error}"


def shard_keys(root, shard):
    with read_only(shard_file(root, shard)) as connection:
        return {key for (key,) in connection.execute("SELECT k FROM acc")}


@pytest.mark.parametrize("registered", [False, pytest.param(True, marks=needs_register_tables)],
                         ids=["session-key", "registered"])
def test_requests_refuse_a_shard_another_process_migrated_under_their_pooled_connections(tmp_path, registered):
    """Process A holds pooled connections whose statements were compiled on its schema; the
    other process renames a column, adds one, swaps two names. Every request of A then refuses
    as a newly opened connection would, naming a shard it reached, and a refused write leaves
    nothing; a new handle of A reads the current names."""
    root = str(tmp_path / "db")
    build_root(root, [ITEMS, ACC] if registered else [ACC], STALE_SHARDS)
    if registered:
        declare(root, [ITEMS_NATIVE, sharded("acc", "k")])
    road = StaleRoad(root, registered)
    wrong = []
    for step, migration, columns, new_read, new_insert in FOREIGN_MIGRATIONS:
        cases = stale_requests(road, new_read, new_insert)
        assert run_script(MIGRATE_ONCE, root, STALE_SHARDS, migration) == list(range(STALE_SHARDS))
        for name, reached, call, unwritten, undeleted in cases:
            outcome = refusal_outcome(call, reached)
            if outcome is not None:
                wrong.append((step, name, outcome))
            keys = shard_keys(root, road.shard)
            if unwritten in keys or (undeleted is not None and undeleted not in keys):
                wrong.append((step, name, "the refused write changed the shard"))
        del cases
        road.close()

        road.db = quorvel.open(root, shards=STALE_SHARDS)
        result = road.session().query(READ, [road.row])
        assert [column["name"] for column in result["columns"]] == columns, step
        assert result["rows"] == [(road.row,) + (None,) * (len(columns) - 1)]
        if registered:
            result = road.session().query_logical(SCATTER)
            assert [column["name"] for column in result["columns"]] == columns, step
    road.close()
    assert not wrong


def test_a_write_compiled_again_during_its_step_after_another_process_migrated_keeps_nothing(tmp_path):
    """Process A's session writes through the only connection of its shard; the other process
    renames a column; the same write of A, on that same connection with nothing else on the shard
    in between, finds the schema changed only when its cached statement is compiled again during
    its step. Its commit is vetoed, so it refuses as a newly opened connection would and the row
    is not in the file."""
    root = str(tmp_path / "db")
    build_root(root, [ACC], STALE_SHARDS)
    shard = routing_shard("acc", STALE_SHARDS)
    config = quorvel.Config(shards=STALE_SHARDS, connections_per_shard=1)
    with quorvel.open(root, config=config) as db:
        session = db.session(routing_key="acc")
        session.execute(CLAIM, [1])
        assert run_script(MIGRATE_ONCE, root, STALE_SHARDS, FOREIGN_MIGRATIONS[0][1]) == list(range(STALE_SHARDS))
        with pytest.raises(quorvel.FailedPreconditionError,
                           match=f"^shard {shard} was written by a newer schema generation$"):
            session.execute(CLAIM, [2])
    assert shard_keys(root, shard) == {1}
