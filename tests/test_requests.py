import threading
import time

import pytest

import quorvel
from quorvel import (CancellationToken, CancelledError, Config, DeadlineExceededError,
                     InvalidArgumentError, LimitExceededError)
from child_processes import GENEROUS_SECONDS

LONG_QUERY = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c"
ROWS = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < ?) SELECT n FROM c"


@pytest.fixture
def session(tmp_path):
    config = Config(max_result_rows=5, max_result_bytes=1000)
    with quorvel.open(tmp_path / "db", config=config) as db:
        with db.session(routing_key="requests") as s:
            yield s


def test_result_limits(session):
    assert len(session.query(ROWS, [5])["rows"]) == 5
    with pytest.raises(LimitExceededError, match="^query result exceeds the configured row limit$"):
        session.query(ROWS, [6])
    with pytest.raises(LimitExceededError, match="^query result exceeds the configured row limit$"):
        session.cursor(ROWS, [6])
    with pytest.raises(LimitExceededError,
                       match="^query result exceeds the configured logical byte limit$"):
        session.query("SELECT ?", ["x" * 1000])


def test_timeout_interrupts_a_long_query_and_the_session_stays_usable(session):
    started = time.monotonic()
    with pytest.raises(DeadlineExceededError, match="^the request deadline elapsed$"):
        session.query(LONG_QUERY, timeout_ms=100)
    assert time.monotonic() - started < GENEROUS_SECONDS
    assert session.query("SELECT 1")["rows"] == [(1,)]


def test_token_cancelled_from_another_thread_interrupts_a_running_query(session):
    token = CancellationToken()
    timer = threading.Timer(0.1, token.cancel)
    timer.start()
    with pytest.raises(CancelledError, match="^the request was cancelled before the operation completed$"):
        session.query(LONG_QUERY, cancellation=token, timeout_ms=GENEROUS_SECONDS * 1000)
    timer.join()
    assert token.cancelled
    assert session.query("SELECT 1")["rows"] == [(1,)]


def test_the_gil_is_released_while_the_engine_works(session):
    # The query only ends when the other thread, running Python code, cancels it.
    token = CancellationToken()
    progress = []

    def count_then_cancel():
        for step in range(100_000):
            progress.append(step)
        token.cancel()

    worker = threading.Thread(target=count_then_cancel)
    worker.start()
    with pytest.raises(CancelledError):
        session.query(LONG_QUERY, cancellation=token, timeout_ms=GENEROUS_SECONDS * 1000)
    worker.join()
    assert len(progress) == 100_000


def test_one_token_stops_requests_on_several_threads(tmp_path):
    token = CancellationToken()
    errors = []
    with quorvel.open(tmp_path / "db") as db:
        def run(key):
            try:
                db.session(routing_key=key).query(LONG_QUERY, cancellation=token,
                                                  timeout_ms=GENEROUS_SECONDS * 1000)
            except quorvel.QuorvelError as error:
                errors.append(type(error))

        threads = [threading.Thread(target=run, args=(f"k{i}",)) for i in range(3)]
        for thread in threads:
            thread.start()
        time.sleep(0.1)
        assert token.cancel() is True
        for thread in threads:
            thread.join()
    assert errors == [CancelledError] * 3


def test_zero_timeout_is_refused(session):
    with pytest.raises(InvalidArgumentError, match="^request timeout must be greater than zero$"):
        session.query("SELECT 1", timeout_ms=0)


@pytest.mark.parametrize("timeout_ms", [2**32, 2**63, 2**64 - 1, None])
def test_large_timeouts_are_accepted(session, timeout_ms):
    assert session.query("SELECT 1", timeout_ms=timeout_ms)["rows"] == [(1,)]


def test_timeout_beyond_64_bits(session):
    with pytest.raises(OverflowError) as raised:
        session.query("SELECT 1", timeout_ms=2**64)
    assert raised.value.__notes__ == ["while processing 'timeout_ms'"]
