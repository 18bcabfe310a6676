"""The shard a routing key or a shard key goes to, computed apart from the engine for the tests
to check it."""

import blake3


def bytes_shard(key_bytes, shards):
    """BLAKE3 of the key's bytes, read as a little-endian 64-bit number, modulo the shard count
    (the initial bucket map is contiguous)."""
    digest = blake3.blake3(key_bytes).digest()
    return int.from_bytes(digest[:8], "little") % shards


def routing_shard(key, shards):
    """The shard of a session routing key: its UTF-8 bytes."""
    return bytes_shard(key.encode(), shards)


def shard_key_bytes(key):
    """A shard key's encoded bytes: an integer as its signed decimal text, a text as UTF-8, a
    blob unchanged."""
    if isinstance(key, int):
        return str(key).encode()
    if isinstance(key, str):
        return key.encode()
    return bytes(key)


def key_shard(key, shards):
    """The shard of an Int64, Text or Blob shard key."""
    return bytes_shard(shard_key_bytes(key), shards)
