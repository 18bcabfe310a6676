"""A process killed with SIGKILL at a random moment of a migration, of a new root's open, of an
open that registers tables or of a stream of acknowledged inserts leaves a root that a fresh
process opens in a consistent state: a migration complete or finished by the open and by the
same SQL, the tables registered, every acknowledged row present, nothing degraded.

QUORVEL_CRASH_ITERATIONS sets the kills per case (default 5); QUORVEL_CRASH_SEED replays the
random kill moments of an earlier run, whose seed every failure names."""

import json
import os
import random
import shutil
import time

import pytest

import quorvel
from child_processes import Child, keys_by_shard, run_script
from registered_roots import (
    bridged_root, expect_bridge_completed, expect_registered, expect_unchanged_on_reopen, journaled_root,
    needs_register_tables, open_and_close, provisioning)

ITERATIONS = int(os.environ.get("QUORVEL_CRASH_ITERATIONS", "5"))
SEED = int(os.environ.get("QUORVEL_CRASH_SEED") or random.SystemRandom().randrange(1 << 32))

CREATE_T = "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"
ROWS_PER_SHARD = 2000
FILL_T = ("INSERT INTO t (id, v) WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c"
          f" WHERE n < {ROWS_PER_SHARD}) SELECT n, 'v' || n FROM c")

# Several statements each, over rows already on every shard, so each shard takes a while.
MIGRATIONS = [
    "CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX a_v ON a (v);"
    " ALTER TABLE t ADD COLUMN w INTEGER",
    "CREATE INDEX t_v ON t (v); CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a (id))",
    "DROP INDEX a_v; CREATE VIEW tv AS SELECT id, v FROM t; CREATE UNIQUE INDEX t_v_w ON t (v, w)",
]
# The application objects each shard holds after the first k migrations.
OBJECTS_AFTER = [{"t"}, {"t", "a", "a_v"}, {"t", "a", "a_v", "t_v", "b"}, {"t", "a", "t_v", "b", "tv", "t_v_w"}]
MIGRATION_SHARDS = 8
OPEN_SHARDS = 16
INSERT_SHARDS = 4
INSERT_THREADS = 4
PROVISIONING_SHARDS = 16


@pytest.fixture(autouse=True)
def announce_seed():
    print(f"crash-consistency seed {SEED}, {ITERATIONS} iterations a case")


def case_rng(case, iteration):
    return random.Random(f"{SEED}/{case}/{iteration}")


def describe(case, iteration, delay):
    return f"seed {SEED}, {case} iteration {iteration}, killed {delay * 1000:.1f} ms after start"


@pytest.fixture(scope="module")
def templates(tmp_path_factory):
    """Closed roots the iterations copy: one with rows on every shard for the migrations, one
    with an empty table for the inserts."""
    directory = tmp_path_factory.mktemp("templates")
    migration = directory / "migration"
    with quorvel.open(migration, shards=MIGRATION_SHARDS) as db:
        db.session().migrate(CREATE_T)
        for key in keys_by_shard(MIGRATION_SHARDS):
            db.session(routing_key=key).execute(FILL_T)
    inserts = directory / "inserts"
    with quorvel.open(inserts, shards=INSERT_SHARDS) as db:
        db.session().migrate("CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT NOT NULL)")
    return {"migration": migration, "inserts": inserts}


def kill_at_random(child, delay):
    """Kills the child `delay` seconds after it reported that it starts its work; returns
    whether it was still running then."""
    child.wait_for_line("start")
    time.sleep(delay)
    code = child.kill()
    assert code in (0, -9), f"the child failed with exit code {code}:\n{child.stderr()}"
    return code == -9


def calibrate(script, args, directory):
    """Runs the child once to its end; returns its work's duration, a bound for kill moments."""
    with Child(script, args, directory) as child:
        child.wait_for_line("start")
        started = time.monotonic()
        child.wait()
        return time.monotonic() - started


MIGRATE_CHILD = """
import sys, json
import quorvel
root, shards, migrations = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
print("start", flush=True)
with quorvel.open(root, shards=shards) as db:
    session = db.session()
    for number, sql in enumerate(migrations, 1):
        session.migrate(sql)
        print(f"migrated {number}", flush=True)
"""

MIGRATE_CHECK = """
import sys, json
import quorvel
root, shards, keys, migrations = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3]), json.loads(sys.argv[4])

def shard_state(db):
    states = []
    for shard, key in enumerate(keys):
        session = db.session(routing_key=key)
        objects = session.query("SELECT name FROM sqlite_schema WHERE name NOT LIKE 'quorvel%'"
                                " AND name NOT LIKE 'sqlite%'")
        assert objects["shards"] == [shard], objects
        states.append({
            "generation": session.query("PRAGMA user_version")["rows"][0][0],
            "objects": sorted(name for (name,) in objects["rows"]),
            "rows": session.query("SELECT count(*) FROM t")["rows"][0][0],
            "integrity": session.query("PRAGMA integrity_check")["rows"],
        })
    return states

with quorvel.open(root, shards=shards) as db:
    at_open = shard_state(db)
    session = db.session()
    finished = [session.migrate(sql) for sql in migrations]
    after = shard_state(db)
    for key in keys:
        db.session(routing_key=key).execute("INSERT INTO a (v) VALUES ('after')")
print(json.dumps({"at_open": at_open, "finished": finished, "after": after}))
"""


def test_a_killed_migration_is_complete_or_finished_by_the_open(templates, tmp_path):
    keys = keys_by_shard(MIGRATION_SHARDS)
    migrations = json.dumps(MIGRATIONS)

    def fresh_root(name):
        root = tmp_path / name
        shutil.copytree(templates["migration"], root)
        return root

    window = calibrate(MIGRATE_CHILD, [fresh_root("calibration"), MIGRATION_SHARDS, migrations], tmp_path)
    for iteration in range(ITERATIONS):
        delay = case_rng("migration", iteration).uniform(0, window)
        context = describe("migration", iteration, delay)
        root = fresh_root(f"root-{iteration}")
        with Child(MIGRATE_CHILD, [root, MIGRATION_SHARDS, migrations], tmp_path, f"migrate-{iteration}") as child:
            kill_at_random(child, delay)
            acknowledged = sum(line.startswith("migrated") for line in child.lines())
        state = run_script(MIGRATE_CHECK, root, MIGRATION_SHARDS, json.dumps(keys), migrations)

        generations = {shard["generation"] for shard in state["at_open"]}
        assert len(generations) == 1, f"{context}: shards at different generations {state['at_open']}"
        completed = generations.pop() - 1
        print(f"{context}: {acknowledged} acknowledged, {completed} complete at open")
        # A migration the child saw complete stays complete; the one it was running is either
        # finished by the open or not yet journaled.
        assert completed in (acknowledged, acknowledged + 1), f"{context}: {completed} of {acknowledged}"
        for shard in state["at_open"]:
            assert shard["objects"] == sorted(OBJECTS_AFTER[completed]), f"{context}: {shard}"
            assert shard["rows"] == ROWS_PER_SHARD and shard["integrity"] == [["ok"]], f"{context}: {shard}"
        assert state["finished"] == [list(range(MIGRATION_SHARDS))] * len(MIGRATIONS), context
        for shard in state["after"]:
            assert shard["generation"] == 1 + len(MIGRATIONS), f"{context}: {shard}"
            assert shard["objects"] == sorted(OBJECTS_AFTER[-1]), f"{context}: {shard}"


OPEN_CHILD = """
import sys
import quorvel
print("start", flush=True)
quorvel.open(sys.argv[1], shards=int(sys.argv[2])).close()
"""

OPEN_CHECK = """
import sys, json
import quorvel
root, shards, keys = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
with quorvel.open(root, shards=shards) as db:
    migrated = db.session().migrate("CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT)")
    shards_seen = []
    for key in keys:
        session = db.session(routing_key=key)
        shards_seen.append(session.execute("INSERT INTO t (k) VALUES (?)", [key])["shard"])
        assert session.query("SELECT k FROM t")["rows"] == [(key,)]
        assert session.query("PRAGMA integrity_check")["rows"] == [("ok",)]
print(json.dumps({"migrated": migrated, "shards": shards_seen}))
"""


def test_a_killed_open_of_a_new_root_leaves_a_root_that_opens(tmp_path):
    keys = keys_by_shard(OPEN_SHARDS)
    window = calibrate(OPEN_CHILD, [tmp_path / "calibration", OPEN_SHARDS], tmp_path)
    for iteration in range(ITERATIONS):
        delay = case_rng("open", iteration).uniform(0, window)
        context = describe("open", iteration, delay)
        root = tmp_path / f"root-{iteration}"
        with Child(OPEN_CHILD, [root, OPEN_SHARDS], tmp_path, f"open-{iteration}") as child:
            killed = kill_at_random(child, delay)
        print(f"{context}: {'killed' if killed else 'ended'}, files {sorted(os.listdir(root)) if root.exists() else None}")
        state = run_script(OPEN_CHECK, root, OPEN_SHARDS, json.dumps(keys))
        assert state == {"migrated": list(range(OPEN_SHARDS)), "shards": list(range(OPEN_SHARDS))}, context
        shard_files = sorted(name for name in os.listdir(root / "shards") if name.endswith(".sqlite"))
        assert shard_files == [f"{n:04d}.sqlite" for n in range(OPEN_SHARDS)], context


@needs_register_tables
@pytest.mark.parametrize("prepare,expect",
                         [(journaled_root, expect_registered), (bridged_root, expect_bridge_completed)],
                         ids=["journal", "bridge"])
def test_a_killed_provisioning_at_open_is_finished_by_the_next_open(tmp_path, prepare, expect):
    template = str(tmp_path / "template")
    prepare(template, PROVISIONING_SHARDS)

    def fresh_root(name):
        root = tmp_path / name
        shutil.copytree(template, root)
        return str(root)

    case = f"provisioning ({prepare.__name__.replace('_', ' ')})"
    window = calibrate(OPEN_CHILD, [fresh_root("calibration"), PROVISIONING_SHARDS], tmp_path)
    for iteration in range(ITERATIONS):
        delay = case_rng(case, iteration).uniform(0, window)
        context = describe(case, iteration, delay)
        root = fresh_root(f"root-{iteration}")
        with Child(OPEN_CHILD, [root, PROVISIONING_SHARDS], tmp_path, f"provisioning-{iteration}") as child:
            killed = kill_at_random(child, delay)
        journal = provisioning(root)[0]
        print(f"{context}: {'killed' if killed else 'ended'},"
              f" {f'journal at shard {journal[0][7]}' if journal else 'no journal left'}")
        open_and_close(root, PROVISIONING_SHARDS)
        expect(root, PROVISIONING_SHARDS)
        expect_unchanged_on_reopen(root, PROVISIONING_SHARDS)


INSERT_CHILD = """
import sys, json, threading
import quorvel
root, shards, keys = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
output = threading.Lock()
print("start", flush=True)
db = quorvel.open(root, shards=shards)

def insert(thread):
    session = db.session(routing_key=keys[thread])
    for n in range(10**6):
        row = thread + len(keys) * n
        session.execute("INSERT INTO t (id, k) VALUES (?, ?)", [row, keys[thread]])
        with output:
            sys.stdout.write(f"{row}\\n")
            sys.stdout.flush()

threads = [threading.Thread(target=insert, args=(thread,)) for thread in range(len(keys))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""

INSERT_CHECK = """
import sys, json
import quorvel
root, shards, keys = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
with quorvel.open(root, shards=shards) as db:
    rows = {}
    for key in keys:
        session = db.session(routing_key=key)
        rows[key] = [row for (row,) in session.query("SELECT id FROM t WHERE k = ? ORDER BY id", [key])["rows"]]
        assert session.query("SELECT count(*) FROM t WHERE k <> ?", [key])["rows"] == [(0,)]
        assert session.query("PRAGMA integrity_check")["rows"] == [("ok",)]
        session.execute("INSERT INTO t (id, k) VALUES (-1, ?)", [key])
print(json.dumps(rows))
"""


def test_every_acknowledged_insert_survives_a_kill(templates, tmp_path):
    # One key a thread, each on its own shard, so the threads' commits run side by side.
    keys = keys_by_shard(INSERT_SHARDS)[:INSERT_THREADS]
    for iteration in range(ITERATIONS):
        # From the open of the existing root well into the stream of inserts.
        delay = case_rng("inserts", iteration).uniform(0, 0.6)
        context = describe("inserts", iteration, delay)
        root = tmp_path / f"root-{iteration}"
        shutil.copytree(templates["inserts"], root)
        with Child(INSERT_CHILD, [root, INSERT_SHARDS, json.dumps(keys)], tmp_path, f"inserts-{iteration}") as child:
            assert kill_at_random(child, delay), f"{context}: the stream ended by itself"
            acknowledged = [int(line) for line in child.lines() if line != "start"]
        rows = run_script(INSERT_CHECK, root, INSERT_SHARDS, json.dumps(keys))
        print(f"{context}: {len(acknowledged)} acknowledged, {sum(map(len, rows.values()))} present")

        for thread, key in enumerate(keys):
            mine = sorted(row for row in acknowledged if row % len(keys) == thread)
            # Acknowledged in order, so the row after the last one may be in flight: committed
            # or not, but nothing beyond it.
            in_flight = (mine[-1] if mine else thread - len(keys)) + len(keys)
            assert rows[key] in (mine, mine + [in_flight]), (
                f"{context}: thread {thread} acknowledged {len(mine)} rows up to {mine[-1:]},"
                f" the root holds {len(rows[key])} up to {rows[key][-1:]}")
