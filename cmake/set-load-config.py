#!/usr/bin/env python3
"""Points a 64-bit PE program's load configuration directory at its
_load_config_used structure, found through the program's COFF symbols, and
brings the header checksum up to date. GNU ld 2.40 leaves the directory
empty, so Windows would never read the structure. Run it before the symbols
are stripped; it fails when the program has no such symbol."""

import struct
import sys

LOAD_CONFIG = 10


def checksum(data, field):
    total = 0
    for offset in range(0, len(data) - len(data) % 2, 2):
        if field <= offset < field + 4:
            continue
        total += data[offset] | (data[offset + 1] << 8)
        total = (total & 0xFFFF) + (total >> 16)
    if len(data) % 2:
        total += data[-1]
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main(path):
    with open(path, "rb") as file:
        data = bytearray(file.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe : pe + 4] != b"PE\0\0":
        sys.exit(f"{path}: not a PE image")
    sections, _, symbols, count, optional_size = struct.unpack_from("<HIIIH", data, pe + 6)
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        sys.exit(f"{path}: not a 64-bit image")
    if struct.unpack_from("<I", data, optional + 108)[0] <= LOAD_CONFIG:
        sys.exit(f"{path}: no room for a load configuration directory")
    table = optional + optional_size
    headers = [struct.unpack_from("<8sIIII", data, table + 40 * i) for i in range(sections)]

    strings = symbols + 18 * count
    rva = None
    index = 0
    while symbols and index < count:
        entry = symbols + 18 * index
        if data[entry : entry + 4] == b"\0\0\0\0":
            start = strings + struct.unpack_from("<I", data, entry + 4)[0]
            name = bytes(data[start : data.index(b"\0", start)])
        else:
            name = bytes(data[entry : entry + 8]).rstrip(b"\0")
        value, section = struct.unpack_from("<Ih", data, entry + 8)
        if name == b"_load_config_used" and 0 < section <= sections:
            rva = headers[section - 1][2] + value
            break
        index += 1 + data[entry + 17]
    if rva is None:
        sys.exit(f"{path}: no _load_config_used symbol (stripped already?)")

    for _, _, address, raw_size, raw_pointer in headers:
        if address <= rva < address + raw_size:
            size = struct.unpack_from("<I", data, raw_pointer + rva - address)[0]
            break
    else:
        sys.exit(f"{path}: _load_config_used lies outside the file's sections")

    struct.pack_into("<II", data, optional + 112 + 8 * LOAD_CONFIG, rva, size)
    field = optional + 64
    struct.pack_into("<I", data, field, checksum(data, field))
    with open(path, "wb") as file:
        file.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
