#!/usr/bin/env python3
"""Writes the seed inputs of root_files_fuzz into the directory given as the only argument.

An input is one selector byte (bit 0: manifest or shard 0; bit 1: truncate at the first
edit's position) and 4-byte edits (3-byte little-endian position, byte to write). The seeds
aim at the SQLite header fields and the first b-tree pages of each file.
"""
import pathlib
import sys

PAGE = 4096
HEADER_EDITS = {
    "page-size": [(16, 0x03), (17, 0x00)],
    "write-version": [(18, 0x07), (19, 0x07)],
    "reserved-space": [(20, 0x40)],
    "page-count": [(28, 0x7F), (31, 0x01)],
    "freelist-trunk": [(35, 0x02), (39, 0x01)],
    "schema-cookie": [(43, 0x63)],
    "schema-format": [(47, 0x09)],
    "text-encoding": [(59, 0x02)],
    "user-version": [(63, 0x63)],
    "application-id": [(71, 0x00)],
    "first-page-type": [(100, 0x0A)],
    "first-page-cells": [(103, 0xFF), (104, 0xFF)],
    "second-page-type": [(PAGE, 0x02)],
    "second-page-cells": [(PAGE + 3, 0x40)],
    "third-page-cell-pointer": [(2 * PAGE + 8, 0xFF), (2 * PAGE + 9, 0xF0)],
}
TRUNCATIONS = {"empty": 0, "header-only": 100, "one-page": PAGE, "two-pages": 2 * PAGE}
FILES = {"manifest": 0, "shard": 1}


def edit(position, value):
    return position.to_bytes(3, "little") + bytes([value])


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for file_name, selector in FILES.items():
        (out / f"{file_name}-unchanged").write_bytes(bytes([selector]))
        for name, edits in HEADER_EDITS.items():
            data = bytes([selector]) + b"".join(edit(p, v) for p, v in edits)
            (out / f"{file_name}-{name}").write_bytes(data)
        # Many edits in one input, spread over the first pages, so inputs may grow that long.
        scattered = [((i * 7919) % (8 * PAGE), (i * 37) & 0xFF) for i in range(32)]
        data = bytes([selector]) + b"".join(edit(p, v) for p, v in scattered)
        (out / f"{file_name}-scattered").write_bytes(data)
        for name, length in TRUNCATIONS.items():
            (out / f"{file_name}-truncated-{name}").write_bytes(bytes([selector | 2]) + edit(length, 0))


if __name__ == "__main__":
    main()
