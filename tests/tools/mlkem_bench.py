#!/usr/bin/env python3
"""Times ML-KEM-1024 key generation, encapsulation and decapsulation in the `cryptography` package,
as the reference for bench/mlkem_bench.cpp. Prints one line per operation: "<name> <ops per second>".
Exits with 77 when the installed `cryptography` has no ML-KEM.
"""
import sys
import time

try:
    from cryptography.hazmat.primitives.asymmetric.mlkem import MLKEM1024PrivateKey
except ImportError as error:
    print(f"no ML-KEM in python cryptography: {error}", file=sys.stderr)
    sys.exit(77)


def rate(operation, seconds=1.0):
    count = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(50):
            operation()
        count += 50
        now = time.perf_counter()
        if now >= deadline:
            return count / (now - start)


def main():
    key = MLKEM1024PrivateKey.generate()
    public = key.public_key()
    _, ciphertext = public.encapsulate()
    print(f"keygen {rate(MLKEM1024PrivateKey.generate):.1f}")
    print(f"encaps {rate(public.encapsulate):.1f}")
    print(f"decaps {rate(lambda: key.decapsulate(ciphertext)):.1f}")


if __name__ == "__main__":
    main()
