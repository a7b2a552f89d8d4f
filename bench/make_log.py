#!/usr/bin/env python3
"""Writes a TCG 1.2 event log of 508,000 EV_IPL records, exactly 16 MiB, to
standard output: one or two bytes of event data each, each digest the SHA-1
of its data, PCRs 8 to 15 in turn. No 0xFF padding and no UEFI variable
events, so tpm2_eventlog reads it too (it crashes on the one and parses the
other strictly). scripts/bench.sh decodes it with both tools."""
import hashlib
import struct
import sys

COUNT, SIZE = 508000, 16 << 20
two_bytes = SIZE - COUNT * 33  # records with two bytes of data, the rest have one
out = bytearray()
for i in range(COUNT):
    data = bytes([0x61 + i % 26]) * (2 if i < two_bytes else 1)
    out += struct.pack('<II', 8 + i % 8, 0x0D) + hashlib.sha1(data).digest() + struct.pack('<I', len(data)) + data
assert len(out) == SIZE
sys.stdout.buffer.write(out)
