"""Open a database, create a table, write and read rows through a session, and close."""

import tempfile

import quorvel

print("quorvel", quorvel.__version__)

with tempfile.TemporaryDirectory() as directory:
    # The `with` blocks close the session and the database when they end.
    with quorvel.open(directory, shards=4) as db:
        with db.session(routing_key="tenant-1") as session:
            # Schema changes go through migrate, which applies them to every shard.
            print("migrated shards:", session.migrate(
                "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"))

            # Rows live on the shard of the session's routing key.
            session.execute("INSERT INTO notes (id, body) VALUES (?, ?)", [1, "hello"])
            session.execute("INSERT INTO notes (id, body) VALUES (?, ?)", [2, "world"])
            result = session.query("SELECT id, body FROM notes ORDER BY id")
            print("shards:", result["shards"])
            print("columns:", [column["name"] for column in result["columns"]])
            print("rows:", result["rows"])

            with session.cursor("SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3",
                                batch_size=2) as cursor:
                for batch in iter(cursor.fetchmany, []):
                    print("batch:", batch)
    print("closed:", db.closed, db.state)
