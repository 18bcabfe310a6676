#!/usr/bin/env python3
"""Writes the seed inputs of manifest_rows_fuzz into the directory given as the only argument.

An input is a root byte (0 registered tables, 1 interrupted provisioning journal, 2 Requested
DDL bridge) and edits: table (in name order), row (scaled to the row count), column and
operation bytes, then the operation's own bytes. Each seed edits one manifest table a few ways;
the tables that carry registration get deletions and copies too.
"""
import pathlib
import sys

TABLES = sorted([
    "quorvel_allocation_owners", "quorvel_generated_ids", "quorvel_generated_table_ddl", "quorvel_hilo_leases",
    "quorvel_integrity", "quorvel_logical_databases", "quorvel_manifest", "quorvel_metadata",
    "quorvel_physical_shards", "quorvel_routing", "quorvel_schema_catalog", "quorvel_schema_migrations",
    "quorvel_shard_layout", "quorvel_table_provisioning", "quorvel_table_provisioning_declarations",
    "quorvel_tables", "quorvel_virtual_buckets",
])
REGISTRATION_TABLES = ["quorvel_tables", "quorvel_generated_ids", "quorvel_table_provisioning",
                       "quorvel_table_provisioning_declarations", "quorvel_generated_table_ddl",
                       "quorvel_allocation_owners"]
ROOTS = {"registered": 0, "journaled": 1, "bridged": 2}
SET_NULL, SET_INTEGER, NUDGE, SET_TEXT, SET_BLOB, FLIP, DELETE, COPY = range(8)


def edit(table, row, column, operation, *payload):
    return bytes([TABLES.index(table), row, column, operation, *payload])


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for root_name, root in ROOTS.items():
        (out / f"{root_name}-unchanged").write_bytes(bytes([root]))
        for table in TABLES:
            # The first row's leading column flipped by one bit, a later row's second column
            # moved by one, the third column of the first row emptied.
            data = bytes([root]) + edit(table, 0, 0, FLIP, 0, 1) + edit(table, 0x80, 1, NUDGE, 1) \
                + edit(table, 0, 2, SET_NULL)
            (out / f"{root_name}-{table}-values").write_bytes(data)
        for table in REGISTRATION_TABLES:
            (out / f"{root_name}-{table}-delete").write_bytes(bytes([root]) + edit(table, 0, 0, DELETE))
            (out / f"{root_name}-{table}-copy").write_bytes(bytes([root]) + edit(table, 0, 0, COPY))
            text = b"items"
            (out / f"{root_name}-{table}-text").write_bytes(
                bytes([root]) + edit(table, 0, 3, SET_TEXT, len(text), *text))


if __name__ == "__main__":
    main()
