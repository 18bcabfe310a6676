"""What happens to requests around process events: interpreter exit, fork() and signals.
Each case runs its program in a fresh interpreter."""

import os

import pytest

from child_processes import run_python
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
    while sys._current_frames()[runner.ident].f_code.co_name != "run_long_query":
        time.sleep(0.01)
    time.sleep(0.2)  # lets the query reach the engine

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

    exit_code = fork_and_wait(in_child)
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

    exit_code = fork_and_wait(in_child)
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
    import os, signal, sys, threading, time
    import quorvel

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

    def interrupt_twice():
        main = threading.main_thread().ident
        while sys._current_frames()[main].f_code.co_name != "run_long_query":
            time.sleep(0.01)
        for _ in range(2):
            time.sleep(0.3)  # lets the query reach the engine, then lets the first handler run
            os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_twice, daemon=True).start()
    try:
        run_long_query()
    except KeyboardInterrupt:
        print("interrupted after", len(handled), "signals")
    assert session.query("SELECT 1")["rows"] == [(1,)]
    db.close()
"""


def test_ctrl_c_interrupts_a_query_on_the_main_thread(tmp_path):
    result = run_python(CTRL_C_DURING_A_QUERY, tmp_path / "db")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "interrupted after 2 signals\n"


# A SIGINT handler closes the database (a usual shutdown on Ctrl-C) while the main thread's
# request waits, after trying a query on that request's session. The request cannot go on
# before the handler returns, so the close must not wait for it: it cancels it, waits for
# the other work (another thread's query holding the session lock is cancelled after the
# grace period), stops the engine and reports forced. The request then ends cancelled, or
# with the handler's exception.
CLOSE_FROM_A_SIGNAL_HANDLER = """
    import os, signal, sys, threading, time
    import quorvel
    from quorvel import CancelledError, FailedPreconditionError

    root, wait, ending, tests = sys.argv[1:5]
    sys.path.insert(0, tests)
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

    def wait_until(predicate):
        while not predicate():
            time.sleep(0.01)

    holder_errors = []

    def hold_session_lock():
        try:
            session.query(LONG_QUERY)
        except CancelledError as error:
            holder_errors.append(str(error))

    # A request's work opens a shard file once it holds the session lock.
    holder = locks = None
    if wait == "session lock":
        holder = threading.Thread(target=hold_session_lock)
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

    def interrupt():
        main = threading.main_thread().ident
        wait_until(lambda: sys._current_frames()[main].f_code.co_name == "run_request" and waiting())
        time.sleep(0.3)  # lets the main thread reach its wait
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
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
