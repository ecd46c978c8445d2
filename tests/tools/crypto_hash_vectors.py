#!/usr/bin/env python3
"""Writes tests/vectors/hash_vectors.json: SHA-256, SHA-512, SHA3-256, SHA3-512, SHAKE-128 and
SHAKE-256 of fixed messages, computed with Python's hashlib as an independent implementation.

Run once and check the output in:  python3 tests/tools/crypto_hash_vectors.py
Message lengths sit on and around each algorithm's block (rate) boundaries and the SHA-2 padding
boundaries; SHAKE outputs are taken at several lengths, including more than one rate (168 bytes
for SHAKE-128, 136 for SHAKE-256).
"""
import hashlib
import json
import pathlib

LENGTHS = [0, 1, 3, 55, 56, 63, 64, 65, 71, 72, 73, 111, 112, 119, 127, 128, 129, 135, 136, 137,
           167, 168, 169, 200, 1000]
SHAKE_OUTPUTS = [0, 1, 16, 32, 64, 135, 136, 137, 167, 168, 169, 336, 504]


def message(length):
    # A pattern that differs at every offset within a block and between lengths.
    return bytes((i * 31 + length * 7 + 11) & 0xFF for i in range(length))


def main():
    entries = [{"hex": message(n).hex()} for n in LENGTHS]
    entries.append({"repeat": "61", "count": 1000000})  # the classic million 'a'
    for entry in entries:
        data = bytes.fromhex(entry["hex"]) if "hex" in entry else bytes.fromhex(entry["repeat"]) * entry["count"]
        entry["sha256"] = hashlib.sha256(data).hexdigest()
        entry["sha512"] = hashlib.sha512(data).hexdigest()
        entry["sha3_256"] = hashlib.sha3_256(data).hexdigest()
        entry["sha3_512"] = hashlib.sha3_512(data).hexdigest()
        entry["shake128"] = {str(n): hashlib.shake_128(data).hexdigest(n) for n in SHAKE_OUTPUTS}
        entry["shake256"] = {str(n): hashlib.shake_256(data).hexdigest(n) for n in SHAKE_OUTPUTS}
    target = pathlib.Path(__file__).resolve().parent.parent / "vectors" / "hash_vectors.json"
    document = {
        "source": "tests/tools/crypto_hash_vectors.py (Python hashlib)",
        "note": "a message is either hex, or the byte `repeat` taken `count` times; "
                "shake128/shake256 map an output length to that many output bytes",
        "messages": entries,
    }
    target.write_text(json.dumps(document, indent=1) + "\n")
    print(f"{len(entries)} messages written to {target}")


if __name__ == "__main__":
    main()
