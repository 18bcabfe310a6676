"""Open a database, run a query through a session, and close everything again."""

import tempfile

import quorvel

print("quorvel", quorvel.__version__)

with tempfile.TemporaryDirectory() as directory:
    # The `with` blocks close the session and the database when they end.
    with quorvel.open(directory, shards=4) as db:
        with db.session(routing_key="tenant-1") as session:
            result = session.query("SELECT ? AS greeting, ? AS answer", ["hello", 42])
            print("shards:", result["shards"])
            print("columns:", [column["name"] for column in result["columns"]])
            print("rows:", result["rows"])

            with session.cursor("SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3",
                                batch_size=2) as cursor:
                for batch in iter(cursor.fetchmany, []):
                    print("batch:", batch)
    print("closed:", db.closed, db.state)
