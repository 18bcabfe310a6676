"""What happens to requests around process events: interpreter exit, fork() and signals.
Each case runs its program in a fresh interpreter."""

import os

import pytest

from child_processes import run_python, run_script
from registered_roots import journaled_root, needs_register_tables, open_and_close

TESTS_DIRECTORY = os.path.dirname(os.path.abspath(__file__))

# ThreadSanitizer cannot follow a multi-threaded fork, and it reports the teardown of threads
# the interpreter ends at exit while they are inside a call.
UNDER_THREAD_SANITIZER = pytest.mark.skipif(
    bool(os.environ.get("QUORVEL_UNDER_TSAN")), reason="not meaningful under ThreadSanitizer"
)


# Daemon threads keep sending requests while the main thread returns: the interpreter ends
# them while they wait for their results.
EXIT_WITH_DAEMON_REQUESTS = """
    import sys, threading
    import quorvel

    db = quorvel.open(sys.argv[1])
    started = threading.Barrier(9)

    def loop(session):
        started.wait()
        while True:
            session.execute("SELECT 1")

    for _ in range(8):
        threading.Thread(target=loop, args=(db.session(routing_key="k"),), daemon=True).start()
    started.wait()
    # A pipe is block-buffered: the text reaches it only when the interpreter flushes at exit.
    print("flushed at exit")
"""


@UNDER_THREAD_SANITIZER
def test_interpreter_exit_while_daemon_threads_run_requests(tmp_path):
    # The exit races the requests; ten runs met it every time before it was handled.
    for run in range(10):
        result = run_python(EXIT_WITH_DAEMON_REQUESTS, tmp_path / f"db-{run}")
        assert result.returncode == 0, result.stderr
        assert result.stdout == "flushed at exit\n"


# The start of the two fork programs below. fork_and_wait forks: the child runs `in_child` and
# reports through its exit status; the parent waits for the child and returns its exit code,
# or kills a child that hangs and ends the program.
FORK_AND_WAIT = """
    import os, sys, time, traceback

    def fork_and_wait(in_child):
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                in_child()
                status = 0
            except BaseException:
                traceback.print_exc()
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(status)

        deadline = time.monotonic() + 30
        while (finished := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        if finished[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            sys.exit("the child hung")
        return os.waitstatus_to_exitcode(finished[1])
"""


# The main thread forks while another thread's query runs on root R. The child checks what it
# inherited, then opens roots of its own; it reports through its exit status. SQLite
# connections of R live on in the child, unusable, and SQLite would take the locks they held
# for the child's own, so the child may not open R: it opens a root that was closed before the
# fork and a new one.
FORK_WHILE_A_REQUEST_RUNS = FORK_AND_WAIT + """
    import gc, os, sys, threading, time
    import quorvel
    from quorvel import CancellationToken, FailedPreconditionError

    FOREIGN = ("this database handle was opened in another process; "
               "open the database again in this process")
    LONG_QUERY = ("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
                  "SELECT count(*) FROM c")
    CREATE_T = "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)"
    root, closed_root, new_root = sys.argv[1:4]

    def fill(path):
        with quorvel.open(path) as db, db.session(routing_key="k") as s:
            s.migrate(CREATE_T)
            s.execute("INSERT INTO t (k, v) VALUES (1, 'parent')")

    fill(closed_root)
    fill(root)
    db = quorvel.open(root)
    session = db.session(routing_key="k")
    held = session.cursor("SELECT k, v FROM t")
    busy = db.session(routing_key="busy")
    token = CancellationToken()

    def run_long_query():
        try:
            busy.query(LONG_QUERY, cancellation=token, timeout_ms=600_000)
        except quorvel.CancelledError:
            pass

    runner = threading.Thread(target=run_long_query)
    runner.start()

    def expect_refused(call, message):
        try:
            call()
        except FailedPreconditionError as error:
            assert str(error) == message, error
        else:
            raise AssertionError("not refused")

    def in_child():
        global session, busy, db
        expect_refused(lambda: session.query("SELECT 1"), FOREIGN)
        expect_refused(lambda: busy.execute("SELECT 1"), FOREIGN)
        expect_refused(lambda: db.session(), FOREIGN)
        expect_refused(lambda: db.state, FOREIGN)
        assert held.fetchall() == [(1, "parent")]
        session.close()
        assert session.closed and session.state == "closed"
        assert db.close() == {"already_closed": False, "forced": False}
        assert db.close() == {"already_closed": True, "forced": False}
        assert db.closed and db.state == "stopped"
        del session, busy, db
        gc.collect()
        expect_refused(lambda: quorvel.open(root),
                       f"the database at {os.path.realpath(root)} was open in the parent process "
                       "when this process was forked; close it before forking, or start this "
                       "process without fork")
        with quorvel.open(closed_root) as reopened, reopened.session(routing_key="k") as s:
            s.execute("INSERT INTO t (k, v) VALUES (2, 'child')")
            assert s.query("SELECT v FROM t ORDER BY k")["rows"] == [("parent",), ("child",)]
        with quorvel.open(new_root) as fresh, fresh.session(routing_key="k") as s:
            s.migrate(CREATE_T)
            s.execute("INSERT INTO t (k, v) VALUES (1, 'child')")
            assert s.query("SELECT v FROM t")["rows"] == [("child",)]

    # The runner waits for the token, so nothing that ends this program early may skip it.
    try:
        while sys._current_frames()[runner.ident].f_code.co_name != "run_long_query":
            time.sleep(0.01)
        time.sleep(0.2)  # lets the query reach the engine
        exit_code = fork_and_wait(in_child)
    finally:
        token.cancel()
    runner.join()
    assert session.query("SELECT v FROM t ORDER BY k")["rows"] == [("parent",)]
    db.close()
    sys.exit(exit_code)
"""


@UNDER_THREAD_SANITIZER
def test_fork_while_a_request_runs(tmp_path):
    result = run_python(FORK_WHILE_A_REQUEST_RUNS, tmp_path / "db", tmp_path / "closed", tmp_path / "new")
    assert result.returncode == 0, result.stderr


# The root's state in the parent at the fork, by case; the child then opens the root. A root
# counts as open until every database opened on it in the parent has been closed, however
# long their sessions live. The parent reopens the root afterwards, its sessions still alive.
FORK_AFTER_DATABASES_ON_THE_ROOT = FORK_AND_WAIT + """
    import gc, os, sys, threading, time
    import quorvel
    from quorvel import CancellationToken, FailedPreconditionError

    LONG_QUERY = ("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
                  "SELECT count(*) FROM c")
    case, root, child_opens = sys.argv[1], sys.argv[2], sys.argv[3] == "opens"

    with quorvel.open(root) as db, db.session(routing_key="k") as s:
        s.migrate("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)")
        s.execute("INSERT INTO t (k, v) VALUES (1, 'parent')")

    kept = []  # what lives on across the fork
    token = CancellationToken()
    runner = None
    if case == "closed database, live session":
        db = quorvel.open(root)
        kept.append(db.session(routing_key="k"))
        db.close()
    elif case == "database dropped unclosed, live session":
        db = quorvel.open(root)
        kept.append(db.session(routing_key="k"))
        del db
        gc.collect()
    elif case == "one database closed with a live session, one open":
        closed = quorvel.open(root)
        kept.append(closed.session(routing_key="k"))
        closed.close()
        kept.append(quorvel.open(root))
    elif case == "request running":
        db = quorvel.open(root)
        busy = db.session(routing_key="busy")
        kept.append(db)

        def run_long_query():
            try:
                busy.query(LONG_QUERY, cancellation=token, timeout_ms=600_000)
            except quorvel.CancelledError:
                pass

        runner = threading.Thread(target=run_long_query)
        runner.start()
        while sys._current_frames()[runner.ident].f_code.co_name != "run_long_query":
            time.sleep(0.01)
        time.sleep(0.2)  # lets the query reach the engine
    else:
        sys.exit(f"unknown case {case}")

    def in_child():
        if child_opens:
            with quorvel.open(root) as db, db.session(routing_key="k") as s:
                assert s.query("SELECT v FROM t")["rows"] == [("parent",)]
                s.execute("INSERT INTO t (k, v) VALUES (2, 'child')")
        else:
            try:
                quorvel.open(root)
            except FailedPreconditionError as error:
                assert str(error) == (
                    f"the database at {os.path.realpath(root)} was open in the parent process "
                    "when this process was forked; close it before forking, or start this "
                    "process without fork"), error
            else:
                raise AssertionError("not refused")

    # A running request waits for the token, so a child that hangs must not skip it.
    try:
        exit_code = fork_and_wait(in_child)
    finally:
        token.cancel()
    if runner is not None:
        runner.join()
    expected = [("parent",), ("child",)] if child_opens else [("parent",)]
    with quorvel.open(root) as db, db.session(routing_key="k") as s:
        assert s.query("SELECT v FROM t ORDER BY k")["rows"] == expected
    for held in kept:
        held.close()
    sys.exit(exit_code)
"""


@UNDER_THREAD_SANITIZER
@pytest.mark.parametrize("case, child", [
    ("closed database, live session", "opens"),
    ("database dropped unclosed, live session", "refused"),
    ("one database closed with a live session, one open", "refused"),
    ("request running", "refused"),
])
def test_fork_after_databases_on_the_root(tmp_path, case, child):
    result = run_python(FORK_AFTER_DATABASES_ON_THE_ROOT, case, tmp_path / "db", child)
    assert result.returncode == 0, result.stderr


# Two SIGINTs reach the process while the main thread's query runs (it would run until its
# ten-minute timeout otherwise). The first handler returns, so the query goes on; the second
# raises KeyboardInterrupt, which ends the query.
CTRL_C_DURING_A_QUERY = """
    import signal, sys, threading
    import quorvel

    sys.path.insert(0, sys.argv[2])
    from child_processes import sigint_once_main_thread_runs

    LONG_QUERY = ("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
                  "SELECT count(*) FROM c")
    handled = []

    def on_sigint(signum, frame):
        handled.append(signum)
        if len(handled) == 2:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    config = quorvel.Config(request_timeout_ms=600_000)
    db = quorvel.open(sys.argv[1], config=config)
    session = db.session(routing_key="k")

    def run_long_query():
        return session.query(LONG_QUERY, timeout_ms=600_000)

    threading.Thread(target=sigint_once_main_thread_runs, args=("run_long_query", 2), daemon=True).start()
    try:
        run_long_query()
    except KeyboardInterrupt:
        print("interrupted after", len(handled), "signals")
    assert session.query("SELECT 1")["rows"] == [(1,)]
    db.close()
"""


def test_ctrl_c_interrupts_a_query_on_the_main_thread(tmp_path):
    result = run_python(CTRL_C_DURING_A_QUERY, tmp_path / "db", TESTS_DIRECTORY)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "interrupted after 2 signals\n"


# A SIGINT handler closes the database (a usual shutdown on Ctrl-C) while the main thread's
# request waits, after trying a query on that request's session. The request cannot go on
# before the handler returns, so the close must not wait for it: it cancels it, waits for
# the other work (another thread's query holding the session lock is cancelled after the
# grace period), stops the engine and reports forced. The request then ends cancelled, or
# with the handler's exception.
CLOSE_FROM_A_SIGNAL_HANDLER = """
    import signal, sys, threading
    import quorvel
    from quorvel import CancelledError, FailedPreconditionError

    root, wait, ending, tests = sys.argv[1:5]
    sys.path.insert(0, tests)
    from child_processes import sigint_once_main_thread_runs, wait_until
    from registered_roots import ShardLocks, open_shard_files

    SHARDS = 4
    LONG_QUERY = ("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
                  "SELECT count(*) FROM c")
    CANCELLED = "the request was cancelled before the operation completed"
    config = quorvel.Config(shards=SHARDS, shutdown_grace_ms=1000, request_timeout_ms=600_000)
    db = quorvel.open(root, config=config)
    session = db.session(routing_key="k")
    handled = {}

    def on_sigint(signum, frame):
        try:
            session.query("SELECT 1")
        except FailedPreconditionError as error:
            handled["refused"] = str(error)
        handled["seen"] = (repr(session), session.closed, session.state)
        try:
            session.routing_key
        except FailedPreconditionError as error:
            handled["key refused"] = str(error)
        handled["closed"] = db.close()
        handled["state"] = session.database_state
        session.close()
        handled["session closed"] = session.closed
        if ending == "raises":
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)

    holder_errors = []

    def hold_session_lock():
        try:
            session.query(LONG_QUERY)
        except CancelledError as error:
            holder_errors.append(str(error))

    # A request's work opens a shard file once it holds the session lock. Only the handler's
    # close ends the holder's query, so a failure before it must not wait for the holder.
    holder = locks = None
    if wait == "session lock":
        holder = threading.Thread(target=hold_session_lock, daemon=True)
        holder.start()
        wait_until(lambda: open_shard_files(root))
        waiting = lambda: True
    elif wait == "own query":
        waiting = lambda: open_shard_files(root)
    else:
        locks = ShardLocks(root, [SHARDS - 1])
        waiting = lambda: SHARDS - 1 in open_shard_files(root)

    def run_request():
        if wait == "session lock":
            return session.query("SELECT 1")
        if wait == "own query":
            return session.query(LONG_QUERY)
        return session.query_logical("SELECT k FROM accounts")

    threading.Thread(target=sigint_once_main_thread_runs, args=("run_request",), kwargs={"ready": waiting},
                     daemon=True).start()
    try:
        run_request()
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    except CancelledError as error:
        assert str(error) == CANCELLED, error
        print("CancelledError")
    if holder:
        holder.join()
        assert holder_errors == [CANCELLED], holder_errors
    if locks:
        locks.release()
    assert handled == {"refused": "the session's request is suspended under this signal handler",
                       "seen": ('Session(state="ready")', False, "ready"),
                       "key refused": "the session's request is suspended under this signal handler",
                       "closed": {"already_closed": False, "forced": True},
                       "state": "stopped",
                       "session closed": True}, handled
    assert db.close() == {"already_closed": True, "forced": False}
"""


def registered_four_shard_root(root):
    journaled_root(root, 4)
    open_and_close(root, 4)


@pytest.mark.parametrize("ending", ["raises", "returns"])
@pytest.mark.parametrize("wait", [
    "session lock",
    "own query",
    pytest.param("locked shard", marks=needs_register_tables),
])
def test_close_from_a_signal_handler_beneath_the_main_threads_request(tmp_path, wait, ending):
    root = str(tmp_path / "db")
    if wait == "locked shard":
        registered_four_shard_root(root)  # a scatter over 4 shards, one of them locked
    result = run_python(CLOSE_FROM_A_SIGNAL_HANDLER, root, wait, ending, TESTS_DIRECTORY)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("KeyboardInterrupt\n" if ending == "raises" else "CancelledError\n")


# A SIGINT handler's call while the main thread's request waits beneath it, by case, with no
# request timeout. Another thread's read holds what the main request waits for, while another
# process locks the read's shard file (the read waits in its busy handler, for up to 5 s),
# until the program releases the lock once the handler is done: the session lock ("migrate", "open"), the only connection of its shard ("shard",
# "scatter"), or shard 1's only connection while the main thread's checkpoint holds shard 0's
# ("checkpoint"). The main request holds the gate admission, a place in that shard's queue or
# shard 0's connection, so the handler's call would wait for it forever: it is refused at once
# and changes nothing, and another thread's request made meanwhile is served. Then the main
# request completes and the same call succeeds.
CALL_FROM_A_SIGNAL_HANDLER_BENEATH_A_WAITING_REQUEST = """
    import json, signal, sys, threading
    import quorvel
    from quorvel import FailedPreconditionError, QuorvelError

    root, case, tests = sys.argv[1:4]
    sys.path.insert(0, tests)
    from child_processes import keys_by_shard, sigint_once_main_thread_runs, wait_until
    from registered_roots import ACCOUNTS, ShardLocks, open_shard_files
    from shard_routing import key_shard

    SHARDS = 4
    HELD, FREE = 1, 2  # the shard the slow read holds, and one nobody waits for
    config = quorvel.Config(shards=SHARDS, connections_per_shard=1, request_timeout_ms=0)
    # A session of shard s has a routing key of s and reads the row of a shard key of s, so
    # it reaches s whether the accounts table is registered or not.
    routing_keys = keys_by_shard(SHARDS)
    shard_keys = {}
    n = 0
    while len(shard_keys) < SHARDS:
        shard_keys.setdefault(key_shard(n, SHARDS), n)
        n += 1
    # Filled through a handle of its own, whose connections would keep the lock below away.
    with quorvel.open(root, config=config) as filling:
        if case != "scatter":
            filling.session().migrate(ACCOUNTS)
        for shard in range(SHARDS):
            filling.session(routing_key=routing_keys[shard]).execute(
                "INSERT INTO accounts (k, a) VALUES (?, ?)", [shard_keys[shard], shard])
    db = quorvel.open(root, config=config)

    def read(session, shard):
        return session.query("SELECT a FROM accounts WHERE k = ?", [shard_keys[shard]])["rows"]

    def session_of(shard):
        return db.session(routing_key=routing_keys[shard])

    shared = session_of(HELD)  # the slow read's, and in some cases the main request's

    def query_held_shard():
        return read(session_of(HELD), HELD)

    def query_shard_0():
        return read(session_of(0), 0)

    def query_all_shards():
        return db.session().query_logical("SELECT a FROM accounts")["rows"]

    def migrate():
        return db.session().migrate("CREATE TABLE later (x INTEGER)")

    def open_again():
        with quorvel.open(root, config=config) as again:
            return again.state

    # The main thread's request, and the handler's call, which is made again at the end.
    main_request, call = {
        "migrate": (lambda: read(shared, HELD), migrate),
        "open": (lambda: read(shared, HELD), open_again),
        "shard": (query_held_shard, query_held_shard),
        "scatter": (query_held_shard, query_all_shards),
        "checkpoint": (lambda: len(db.checkpoint()["shards"]), query_shard_0),
    }[case]

    handled = {}
    handler_done = threading.Event()

    def request_on_another_thread():
        try:
            handled["other thread"] = read(session_of(FREE), FREE)
        except QuorvelError as error:
            handled["other thread"] = repr(error)

    def on_sigint(signum, frame):
        try:
            handled["call"] = call()
        except FailedPreconditionError as error:
            handled["call"] = str(error)
        other = threading.Thread(target=request_on_another_thread)
        other.start()
        other.join()
        handler_done.set()

    signal.signal(signal.SIGINT, on_sigint)
    locks = ShardLocks(root, [HELD])

    def read_slowly():
        handled["slow read"] = read(shared, HELD)

    # The lock is released only once the handler is done; a failure before that must not wait
    # for the read.
    reader = threading.Thread(target=read_slowly, daemon=True)
    reader.start()
    wait_until(lambda: HELD in open_shard_files(root))  # the read waits for the lock

    def run_request():
        return main_request()

    def interrupt():
        sigint_once_main_thread_runs("run_request")
        handler_done.wait()
        locks.release()

    threading.Thread(target=interrupt, daemon=True).start()
    handled["main request"] = run_request()
    reader.join()
    handled["call again"] = call()
    db.close()
    print(json.dumps(handled))
"""

REFUSED = "this call would wait for a request suspended under this signal handler"


@pytest.mark.parametrize("case, main_request, call_again", [
    ("migrate", [[1]], [0, 1, 2, 3]),
    ("open", [[1]], "running"),
    ("shard", [[1]], [[1]]),
    ("checkpoint", 4, [[0]]),
    pytest.param("scatter", [[1]], [[0], [1], [2], [3]], marks=needs_register_tables),
])
def test_call_from_a_signal_handler_that_would_wait_for_the_request_beneath_it(tmp_path, case, main_request,
                                                                                call_again):
    root = str(tmp_path / "db")
    if case == "scatter":
        registered_four_shard_root(root)
    handled = run_script(CALL_FROM_A_SIGNAL_HANDLER_BENEATH_A_WAITING_REQUEST, root, case, TESTS_DIRECTORY)
    assert handled == {"call": REFUSED, "other thread": [[2]], "main request": main_request,
                       "slow read": [[1]], "call again": call_again}


# Ctrl-C while an open waits for another thread's long query on the same root: the open ends
# with KeyboardInterrupt while that query still runs, the gate is open again for the first
# handle at once, and once the query has ended the root opens as usual.
CTRL_C_DURING_AN_OPEN = """
    import signal, sys, threading
    import quorvel
    from quorvel import CancelledError

    root, tests = sys.argv[1:3]
    sys.path.insert(0, tests)
    from child_processes import sigint_once_main_thread_runs, wait_until
    from registered_roots import open_shard_files

    LONG_QUERY = ("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
                  "SELECT count(*) FROM c")
    # Ctrl-C raises KeyboardInterrupt even when this program starts with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    config = quorvel.Config(shards=4, request_timeout_ms=0)
    db = quorvel.open(root, config=config)
    release = quorvel.CancellationToken()
    long_query = []

    def run_long_query():
        try:
            db.session(routing_key="k").query(LONG_QUERY, cancellation=release)
        except CancelledError:
            long_query.append("cancelled")

    def run_open():
        return quorvel.open(root, config=config)

    runner = threading.Thread(target=run_long_query)
    runner.start()
    # The query runs until released, so a failure on the way must release it too.
    try:
        wait_until(lambda: open_shard_files(root))
        threading.Thread(target=sigint_once_main_thread_runs, args=("run_open",), daemon=True).start()
        try:
            run_open()
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        assert runner.is_alive() and long_query == []
        assert db.session(routing_key="other").query("SELECT 1")["rows"] == [(1,)]  # another shard
    finally:
        release.cancel()
    runner.join()
    assert long_query == ["cancelled"]
    with quorvel.open(root, config=config) as again:
        assert again.session(routing_key="k").query("SELECT 1")["rows"] == [(1,)]
    db.close()
"""


def test_ctrl_c_ends_an_open_that_waits_for_another_threads_query(tmp_path):
    result = run_python(CTRL_C_DURING_AN_OPEN, tmp_path / "db", TESTS_DIRECTORY)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "KeyboardInterrupt\n"
