"""Python snippets run in processes of their own, for tests that kill a process or run two on
one root: every wait is bounded, so a hang fails the test instead of stalling it."""

import json
import subprocess
import sys
import time

from shard_routing import routing_shard

# Far beyond what any child here needs: a child that takes longer hangs.
PROCESS_SECONDS = 60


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
    try:
        done = subprocess.run([sys.executable, "-c", script, *map(str, args)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=PROCESS_SECONDS)
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(f"the child did not end within {PROCESS_SECONDS} s:\n{expired.stderr}") from None
    assert done.returncode == 0, f"the child failed with exit code {done.returncode}:\n{done.stderr}"
    return json.loads(done.stdout.splitlines()[-1])


class Child:
    """A snippet running in the background; its output goes to files, so a killed child leaves
    every line it flushed and never blocks on a full pipe."""

    def __init__(self, script, args, directory, name="child"):
        self.out_path = directory / f"{name}.out"
        self.err_path = directory / f"{name}.err"
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen([sys.executable, "-c", script, *map(str, args)],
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
        end = time.monotonic() + PROCESS_SECONDS
        while line not in self.lines():
            if self.process.poll() is not None and line not in self.lines():
                assert may_end, f"the child ended ({self.process.returncode}) before {line!r}:\n{self.stderr()}"
                return False
            assert time.monotonic() < end, f"the child did not write {line!r} within {PROCESS_SECONDS} s"
            time.sleep(0.0005)
        return True

    def kill(self):
        """SIGKILL, unless the child has ended already; returns its exit code."""
        if self.process.poll() is None:
            self.process.kill()
        return self.process.wait(timeout=PROCESS_SECONDS)

    def wait(self, check=True):
        """Waits for the child to end by itself and returns its exit code; fails on a hang, and
        on a non-zero exit when `check`."""
        try:
            code = self.process.wait(timeout=PROCESS_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError(f"the child did not end within {PROCESS_SECONDS} s") from None
        assert code == 0 or not check, f"the child failed with exit code {code}:\n{self.stderr()}"
        return code
