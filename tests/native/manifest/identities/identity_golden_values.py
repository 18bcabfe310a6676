#!/usr/bin/env python3
"""Prints the golden BLAKE3 identities that identity_test.cpp embeds.

Each byte stream is built by hand here, independently of the C++ encoders, and hashed with
the PyPI `blake3` package. Rerun after changing a case and paste the output into the test.
"""
import struct

from blake3 import blake3


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def text(s):
    b = s.encode()
    return u64(len(b)) + b


def optional(payload):
    return b"\x00" if payload is None else b"\x01" + payload


def migration_id(sql):
    return blake3(sql.encode()).hexdigest()


def ddl_identity(dialect_code, sql):
    b = sql.encode()
    stream = b"quorvel.generated-table-ddl.v1\x00" + u32(1) + u64((dialect_code + 1) & 0xFF) + u32(1)
    stream += u64(len(b)) + b
    return blake3(stream).hexdigest()


# A declaration: (database_id, table_name, placement code, shard key column or None,
# stored shard key type or None, policy code, generated column or None).
def provisioning_identity(declarations, shard_count, committed_digest):
    stream = b"quorvel.table-provisioning.v1\x00" + u32(1) + u16(shard_count) + committed_digest
    stream += u64(len(declarations))
    for database_id, name, placement, key_column, key_type, policy, generated in declarations:
        stream += u64(database_id) + text(name) + u64(placement)
        stream += optional(None if key_column is None else text(key_column))
        stream += optional(None if key_type is None else u64(key_type))
        stream += u64(policy)
        stream += optional(None if generated is None else text(generated))
        stream += optional(u64(1) if policy != 0 else None)
    return blake3(stream).hexdigest()


COUNTING_DIGEST = bytes(range(32))
DECLARATIONS = [
    (1, "accounts", 1, "id", 1, 1, "id"),
    (1, "events", 2, None, None, 0, None),
    (2, "tags", 1, "name", 2, 0, None),
    (2, "tickets", 1, "ticket_id", 1, 2, "ticket_id"),
]

print("migration 'CREATE TABLE t(x)':", migration_id("CREATE TABLE t(x)"))
print("migration 'CREATE TABLE t (x)':", migration_id("CREATE TABLE t (x)"))
print("ddl dialect 0:", ddl_identity(0, "CREATE TABLE t (id INTEGER PRIMARY KEY)"))
print("ddl dialect 1:", ddl_identity(1, "CREATE TABLE t (id INTEGER PRIMARY KEY)"))
print("ddl dialect 2:", ddl_identity(2, "CREATE TABLE t (id INTEGER PRIMARY KEY)"))
print("provisioning 4 declarations, 4 shards:", provisioning_identity(DECLARATIONS, 4, COUNTING_DIGEST))
print("provisioning 4 declarations, 5 shards:", provisioning_identity(DECLARATIONS, 5, COUNTING_DIGEST))
print("provisioning first declaration, 2 shards, zero digest:",
      provisioning_identity(DECLARATIONS[:1], 2, bytes(32)))
