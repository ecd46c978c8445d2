#!/usr/bin/env python3
"""Independent oracle for the integrity codes of preference groups.

Usage: integrity_mac.py LABEL SECRET_HEX STORE DATA_HEX [STORE DATA_HEX ...]
Prints, one line per pair, the hexadecimal HMAC-SHA256 of DATA under the key
HKDF-SHA256(secret, salt = empty, info = LABEL || STORE, 32 bytes). Written from RFC 5869 with the
standard library only.
"""
import hashlib
import hmac
import sys


def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def main() -> None:
    label, secret_hex = sys.argv[1:3]
    pairs = sys.argv[3:]
    for store, data_hex in zip(pairs[0::2], pairs[1::2]):
        key = hkdf_sha256(bytes.fromhex(secret_hex), b"", label.encode() + store.encode(), 32)
        print(hmac.new(key, bytes.fromhex(data_hex), hashlib.sha256).hexdigest())


if __name__ == "__main__":
    main()
