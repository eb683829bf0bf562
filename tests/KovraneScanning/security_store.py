#!/usr/bin/python3
"""Reads and writes the permission store with Python's struct module, as a witness of its layout.

  security_store.py dump FILE    prints {"users": {user: {site: [file, scanner, camera]}}} as JSON
  security_store.py write FILE   writes the JSON of that form read from standard input
Host byte order; a string is an int32 length and its bytes.
"""
import json
import struct
import sys


def dump(path):
    data = open(path, "rb").read()
    pos = 0

    def take(fmt):
        nonlocal pos
        values = struct.unpack_from("=" + fmt, data, pos)
        pos += struct.calcsize("=" + fmt)
        return values

    def text():
        nonlocal pos
        (length,) = take("i")
        if length < 0 or pos + length > len(data):
            raise ValueError("bad length")
        value = data[pos:pos + length].decode("utf-8", "surrogateescape")
        pos += length
        return value

    users = {}
    (count,) = take("I")
    for _ in range(count):
        user = text()
        (sites,) = take("I")
        entries = {}
        for _ in range(sites):
            site = text()
            entries[site] = list(take("III"))
        users[user] = entries
    if pos != len(data):
        raise ValueError("trailing bytes")
    print(json.dumps({"users": users}, sort_keys=True))


def write(path):
    users = json.load(sys.stdin)["users"]
    out = bytearray(struct.pack("=I", len(users)))
    for user, sites in users.items():
        name = user.encode("utf-8")
        out += struct.pack("=i", len(name)) + name + struct.pack("=I", len(sites))
        for site, answers in sites.items():
            raw = site.encode("utf-8")
            out += struct.pack("=i", len(raw)) + raw + struct.pack("=III", *answers)
    open(path, "wb").write(bytes(out))


if __name__ == "__main__":
    {"dump": dump, "write": write}[sys.argv[1]](sys.argv[2])
