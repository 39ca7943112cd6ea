"""The messages of the Python tests, as python/tests/message.h makes and checks them: a 32-bit
little-endian sequence number, then bytes that depend on the number and their place, to a length
between 4 and 4096 that depends on the number."""

import struct

_PATTERN = bytes(range(256)) * 18


def length(seq):
    return 4 + (seq * 7919) % 4093


def make(seq):
    n = length(seq)
    start = (seq * 31 + 4) & 0xFF
    return struct.pack("<I", seq) + _PATTERN[start:start + n - 4]


def check(data):
    """The message's sequence number, or None when data is not a whole, unchanged message."""
    if len(data) < 4:
        return None
    seq = struct.unpack_from("<I", data)[0]
    return seq if data == make(seq) else None
