"""Statements a request may not run: what they raise, and that they leave nothing behind."""

import pytest

import quorvel
from quorvel import PermissionDeniedError


@pytest.fixture
def root(tmp_path):
    return tmp_path / "db"


@pytest.fixture
def session(root):
    with quorvel.open(root) as db, db.session(routing_key="k") as s:
        yield s


def test_attach_and_vacuum_into_open_no_file(root, session, tmp_path):
    # 0009.sqlite would be an unexpected file in the shards directory of four shards.
    targets = [tmp_path / "copy.sqlite", root / "shards" / "0009.sqlite"]
    for target in targets:
        for run in (session.execute, session.query):
            with pytest.raises(PermissionDeniedError, match="^not authorized$"):
                run(f"ATTACH '{target}' AS copy")
        # The attach VACUUM INTO makes runs with the statement, where SQLite reports the
        # denial by its code's text.
        with pytest.raises(PermissionDeniedError):
            session.execute(f"VACUUM INTO '{target}'")
        assert not target.exists()
    with pytest.raises(PermissionDeniedError, match="^not authorized$"):
        session.execute("DETACH main")
    with pytest.raises(PermissionDeniedError):
        session.execute("VACUUM")
    assert session.query("SELECT 1")["rows"] == [(1,)]
    # Nothing was left in the shards directory to stop the next open.
    quorvel.open(root).close()

