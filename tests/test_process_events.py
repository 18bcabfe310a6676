"""What happens to requests around process events: interpreter exit, fork() and signals.
Each case runs its program in a fresh interpreter."""

import subprocess
import sys
import textwrap

GENEROUS_SECONDS = 60


def run_program(code, *args):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=GENEROUS_SECONDS)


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


def test_interpreter_exit_while_daemon_threads_run_requests(tmp_path):
    # The exit races the requests; ten runs met it every time before it was handled.
    for run in range(10):
        result = run_program(EXIT_WITH_DAEMON_REQUESTS, tmp_path / f"db-{run}")
        assert result.returncode == 0, result.stderr
        assert result.stdout == "flushed at exit\n"
