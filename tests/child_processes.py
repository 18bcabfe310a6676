"""Bounded waits for the tests, so that a hang fails a test instead of stalling it: on a
condition another thread makes true, and on Python snippets run in processes of their own, for
tests that need a fresh interpreter, kill a process or run two on one root."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback

from shard_routing import routing_shard

# Far beyond what any wait here needs: a wait that takes longer is a hang.
GENEROUS_SECONDS = 60


def eventually(predicate):
    """Whether a condition another thread makes true holds within GENEROUS_SECONDS; polls it,
    and never asserts on the time it takes."""
    end = time.monotonic() + GENEROUS_SECONDS
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.001)
    return True


def wait_until(predicate):
    """Waits for a condition another thread makes true; one that never holds fails the test."""
    assert eventually(predicate), "condition not reached in time"


def sigint_once_main_thread_runs(function_name, times=1, ready=lambda: True):
    """For a child program, on a thread of its own: once the main thread runs `function_name`
    (anywhere on its stack) and `ready()` holds, sends the process SIGINT `times` times, each
    after a pause that lets the main thread reach its wait (or the previous handler run). The
    main thread would wait for the signal, so a failure here ends the process at once."""
    main = threading.main_thread().ident

    def main_thread_runs_it():
        frame = sys._current_frames().get(main)
        while frame is not None and frame.f_code.co_name != function_name:
            frame = frame.f_back
        return frame is not None

    try:
        # A process started with SIGINT ignored (a background job of a script) keeps ignoring it.
        assert signal.getsignal(signal.SIGINT) is not signal.SIG_IGN, \
            "SIGINT is ignored: the program must install the handler it relies on"
        wait_until(lambda: main_thread_runs_it() and ready())
        for _ in range(times):
            time.sleep(0.3)
            os.kill(os.getpid(), signal.SIGINT)
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)


def python_command(code, *args):
    """The command that runs a snippet, dedented, in a fresh interpreter of this Python."""
    return [sys.executable, "-c", textwrap.dedent(code), *map(str, args)]


def run_python(code, *args):
    """Runs a snippet to its end and returns the finished process, its output captured as text."""
    try:
        return subprocess.run(python_command(code, *args), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=GENEROUS_SECONDS)
    except subprocess.TimeoutExpired as expired:
        # What the child wrote before the bound comes as bytes, or None when it wrote nothing.
        stderr = (expired.stderr or b"").decode(errors="replace")
        raise AssertionError(f"the child did not end within {GENEROUS_SECONDS} s:\n{stderr}") from None


def keys_by_shard(shards):
    """A routing key for each shard: the key at index i routes to shard i."""
    keys = [None] * shards
    n = 0
    while None in keys:
        key = f"key-{n}"
        if keys[routing_shard(key, shards)] is None:
            keys[routing_shard(key, shards)] = key
        n += 1
    return keys


def run_script(script, *args):
    """Runs a snippet to its end and returns the JSON value it printed on its last line."""
    done = run_python(script, *args)
    assert done.returncode == 0, f"the child failed with exit code {done.returncode}:\n{done.stderr}"
    return json.loads(done.stdout.splitlines()[-1])


class Child:
    """A snippet running in the background; its output goes to files, so a killed child leaves
    every line it flushed and never blocks on a full pipe."""

    def __init__(self, script, args, directory, name="child"):
        self.out_path = directory / f"{name}.out"
        self.err_path = directory / f"{name}.err"
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen(python_command(script, *args),
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def lines(self):
        """The complete lines the child has written so far."""
        text = self.out_path.read_text()
        return text.splitlines() if text.endswith("\n") else text.splitlines()[:-1]

    def stderr(self):
        return self.err_path.read_text()

    def wait_for_line(self, line, may_end=False):
        """Waits until the child writes the line and returns True. A child that ends without it
        fails the test, or gives False when it `may_end`."""
        end = time.monotonic() + GENEROUS_SECONDS
        while line not in self.lines():
            if self.process.poll() is not None and line not in self.lines():
                assert may_end, f"the child ended ({self.process.returncode}) before {line!r}:\n{self.stderr()}"
                return False
            assert time.monotonic() < end, f"the child did not write {line!r} within {GENEROUS_SECONDS} s"
            time.sleep(0.0005)
        return True

    def kill(self):
        """SIGKILL, unless the child has ended already; returns its exit code."""
        if self.process.poll() is None:
            self.process.kill()
        return self.process.wait(timeout=GENEROUS_SECONDS)

    def wait(self, check=True):
        """Waits for the child to end by itself and returns its exit code; fails on a hang, and
        on a non-zero exit when `check`."""
        try:
            code = self.process.wait(timeout=GENEROUS_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError(f"the child did not end within {GENEROUS_SECONDS} s:\n{self.stderr()}") from None
        assert code == 0 or not check, f"the child failed with exit code {code}:\n{self.stderr()}"
        return code
