"""The shard a routing key goes to, computed apart from the engine for the tests to check it."""

import blake3


def routing_shard(key, shards):
    """BLAKE3 of the key's UTF-8 bytes, read as a little-endian 64-bit number, modulo the shard
    count (the initial bucket map is contiguous)."""
    digest = blake3.blake3(key.encode()).digest()
    return int.from_bytes(digest[:8], "little") % shards
