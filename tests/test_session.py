import gc

import pytest

import quorvel
from quorvel import (CancellationToken, FailedPreconditionError, InvalidArgumentError, Session,
                     ShuttingDownError, TypeMismatchError, UnsupportedError)
from shard_routing import routing_shard

SESSION_CLOSED = "Quorvel session is closed"


@pytest.fixture
def db(tmp_path):
    with quorvel.open(tmp_path / "db", shards=4) as database:
        yield database


def test_query_result_shape(db):
    s = db.session(routing_key="tenant-1")
    result = s.query("SELECT 1 AS x")
    assert result == {"shards": [routing_shard("tenant-1", 4)],
                      "columns": [{"name": "x", "type": "unknown"}], "rows": [(1,)]}
    assert list(result) == ["shards", "columns", "rows"]
    assert list(result["columns"][0]) == ["name", "type"]


def test_routing_keys_choose_stable_spread_shards(db):
    keys = [f"tenant-{i}" for i in range(64)]
    first = {key: db.session(routing_key=key).query("SELECT 1")["shards"] for key in keys}
    again = {key: db.session(routing_key=key).query("SELECT 1")["shards"] for key in keys}
    assert first == again
    assert first == {key: [routing_shard(key, 4)] for key in keys}
    assert {shard for [shard] in first.values()} == {0, 1, 2, 3}


def test_routing_key_accessors(db):
    s = db.session()
    assert s.routing_key is None
    with pytest.raises(InvalidArgumentError, match="^the session has no routing key$"):
        s.query("SELECT 1")
    assert s.set_routing_key("b\u00e9") is None
    assert s.routing_key == "b\u00e9"
    assert s.query("SELECT 1")["shards"] == [routing_shard("b\u00e9", 4)]
    assert s.clear_routing_key() is None
    assert s.routing_key is None
    with pytest.raises(TypeError) as raised:
        s.set_routing_key(None)
    assert raised.value.__notes__ == ["while processing 'routing_key'"]
    with pytest.raises(TypeError) as raised:
        db.session(routing_key=b"k")
    assert str(raised.value) == "'bytes' object is not an instance of 'str'"
    assert raised.value.__notes__ == ["while processing 'routing_key'"]


def test_logical_query_and_cursor_without_a_catalog(db):
    s = db.session(routing_key="tenant-1")
    expected = s.query("SELECT 1 AS x")
    assert s.query_logical("SELECT 1 AS x") == expected
    cursor = s.logical_cursor("SELECT 1 AS x")
    assert cursor.shards == expected["shards"]
    assert cursor.fetchall() == [(1,)]


def test_execute_refusals(db):
    s = db.session(routing_key="k")
    with pytest.raises(quorvel.InvalidQueryError):
        s.execute("SELECT 1")
    with pytest.raises(UnsupportedError):
        s.execute("BEGIN")


def test_status(tmp_path):
    with quorvel.open(tmp_path / "a") as db:
        status = db.session().status()
    assert status == {
        "shards": 4, "max_blocking_workers": 16, "connections_per_shard": 4,
        "queue_capacity_per_shard": 32, "max_result_rows": 10000, "max_result_bytes": 16777216,
        "request_timeout_ms": 30000, "shutdown_grace_ms": 30000,
    }
    assert list(status)[0] == "shards" and list(status)[-1] == "shutdown_grace_ms"
    config = quorvel.Config(shards=2, connections_per_shard=3, request_timeout_ms=0,
                            shutdown_grace_ms=1500)
    with quorvel.open(tmp_path / "b", config=config) as db:
        status = db.session().status()
    assert status["request_timeout_ms"] is None
    assert (status["shards"], status["max_blocking_workers"], status["shutdown_grace_ms"]) == (2, 6, 1500)


def test_closed_session(db):
    s = db.session(routing_key="k")
    assert (s.closed, s.state, repr(s)) == (False, "ready", 'Session(state="ready")')
    assert s.close() is None
    assert s.close() is None
    assert (s.closed, s.state, repr(s)) == (True, "closed", 'Session(state="closed")')
    for call in (lambda: s.routing_key, s.status, lambda: s.execute("SELECT 1"),
                 lambda: s.query("SELECT 1"), lambda: s.cursor("SELECT 1"),
                 lambda: s.query_logical("SELECT 1"), lambda: s.migrate("SELECT 1"),
                 lambda: s.set_routing_key("x"), s.clear_routing_key, lambda: s.database_state):
        with pytest.raises(FailedPreconditionError, match=f"^{SESSION_CLOSED}$"):
            call()


def test_argument_errors_come_before_the_closed_check(db):
    s = db.session()
    s.close()
    with pytest.raises(TypeMismatchError):
        s.execute("SELECT ?", [object()])
    with pytest.raises(InvalidArgumentError, match="^request timeout must be greater than zero$"):
        s.execute("SELECT 1", timeout_ms=0)
    with pytest.raises(OverflowError) as raised:
        s.query("SELECT 1", timeout_ms=-1)
    assert raised.value.__notes__ == ["while processing 'timeout_ms'"]
    with pytest.raises(TypeError) as raised:
        s.query("SELECT 1", cancellation=True)
    assert str(raised.value) == "'bool' object is not an instance of 'CancellationToken'"
    assert raised.value.__notes__ == ["while processing 'cancellation'"]
    with pytest.raises(TypeError) as raised:
        s.query(b"SELECT 1")
    assert raised.value.__notes__ == ["while processing 'sql'"]
    with pytest.raises(TypeError):
        s.query("SELECT 1", [], None)
    with pytest.raises(TypeError):
        s.query(sql="SELECT 1", sequel="x")


def test_with_block_closes_the_session(db):
    with pytest.raises(KeyError):
        with db.session() as s:
            raise KeyError("inside")
    assert s.closed


def test_sessions_after_database_close(tmp_path):
    db = quorvel.open(tmp_path / "db")
    s = db.session(routing_key="k")
    db.close()
    assert (s.state, s.routing_key, s.database_state) == ("ready", "k", "stopped")
    for call in (lambda: s.execute("DELETE FROM t"), lambda: s.query("SELECT 1"), s.status):
        with pytest.raises(ShuttingDownError,
                           match="^the engine is draining and no longer accepts operations$"):
            call()


def test_dropping_the_database_only_starts_draining(tmp_path):
    db = quorvel.open(tmp_path / "db")
    s = db.session(routing_key="k")
    assert s.query("SELECT 1")["rows"] == [(1,)]
    del db
    gc.collect()
    assert (s.state, s.routing_key, s.database_state) == ("ready", "k", "draining")
    with pytest.raises(ShuttingDownError):
        s.query("SELECT 1")
    s.set_routing_key("j")
    assert s.routing_key == "j"


def test_already_cancelled_token(db):
    token = CancellationToken()
    token.cancel()
    with pytest.raises(quorvel.CancelledError,
                       match="^the request was cancelled before the operation completed$"):
        db.session(routing_key="k").query("SELECT 1", cancellation=token)


def test_session_class_cannot_be_instantiated():
    with pytest.raises(TypeError):
        Session()


def test_text_signatures():
    assert Session.query.__text_signature__ == (
        "($self, sql, params=None, *, timeout_ms=None, cancellation=None)")
    assert Session.cursor.__text_signature__ == (
        "($self, sql, params=None, *, batch_size=1000, timeout_ms=None, cancellation=None)")
    assert Session.migrate.__text_signature__ == "($self, sql, *, timeout_ms=None, cancellation=None)"
    assert Session.status.__text_signature__ == "($self)"
