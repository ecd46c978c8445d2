#!/usr/bin/env python3
"""Second implementation of ML-KEM-1024 for the tests: the `cryptography` package.

Usage: mlkem_oracle.py SEED_HEX:CIPHERTEXT_HEX ...
For each argument (a 64-byte seed d||z and a 1568-byte ciphertext made by the implementation under
test) prints one line:
  ek=<hex> decapsulated=<hex> ciphertext=<hex> shared=<hex>
the encapsulation key of the seed, the decapsulation of the given ciphertext with the seed's key,
and a fresh encapsulation to that key made here (ciphertext and shared secret).
Exits with 77 when the installed `cryptography` has no ML-KEM.
"""
import sys

try:
    from cryptography.hazmat.primitives.asymmetric.mlkem import MLKEM1024PrivateKey
except ImportError as error:
    print(f"no ML-KEM in python cryptography: {error}", file=sys.stderr)
    sys.exit(77)


def main(arguments):
    for argument in arguments:
        seed_hex, ciphertext_hex = argument.split(":")
        key = MLKEM1024PrivateKey.from_seed_bytes(bytes.fromhex(seed_hex))
        public = key.public_key()
        decapsulated = key.decapsulate(bytes.fromhex(ciphertext_hex))
        shared, ciphertext = public.encapsulate()
        print(f"ek={public.public_bytes_raw().hex()} decapsulated={decapsulated.hex()} "
              f"ciphertext={ciphertext.hex()} shared={shared.hex()}")


if __name__ == "__main__":
    main(sys.argv[1:])
