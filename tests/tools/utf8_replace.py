#!/usr/bin/env python3
"""Second opinion on UTF-8 repair: each input line is hex bytes; each output line is the hex of the
bytes decoded with U+FFFD for every maximal ill-formed subpart (CPython's errors="replace") and
encoded again as UTF-8."""
import sys

for line in sys.stdin:
    raw = bytes.fromhex(line.strip())
    print(raw.decode("utf-8", errors="replace").encode("utf-8").hex())
