#!/usr/bin/env python3
"""Independent oracle for sealed identity blobs, written with the `cryptography` package.

Blob: b"QSSE1", then three fields, each a 2-byte big-endian length and its bytes: the key reference,
the ephemeral P-256 public key (X9.63 uncompressed), and the AES-256-GCM box (nonce 12 | ciphertext |
tag 16). Sealing key: HKDF-SHA256(ECDH shared x, salt empty, info = LABEL | ephemeral public |
element public, 32 bytes).

Usage:
  sealed_identity.py seal LABEL ELEMENT_PUBLIC_HEX REFERENCE_HEX EPHEMERAL_SCALAR_HEX NONCE_HEX PLAINTEXT_HEX
      prints the blob as hexadecimal
  sealed_identity.py open LABEL ELEMENT_SCALAR_HEX BLOB_HEX
      prints the plaintext as hexadecimal
Exit status 2 when the module is missing.
"""
import struct
import sys

try:
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    sys.exit(2)

TAG = b"QSSE1"
X963 = serialization.PublicFormat.UncompressedPoint
RAW = serialization.Encoding.X962


def key_from_scalar(scalar_hex: str) -> ec.EllipticCurvePrivateKey:
    return ec.derive_private_key(int(scalar_hex, 16), ec.SECP256R1())


def sealing_key(shared: bytes, ephemeral_public: bytes, element_public: bytes, label: str) -> bytes:
    info = label.encode() + ephemeral_public + element_public
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(shared)


def seal(label, element_public_hex, reference_hex, ephemeral_scalar_hex, nonce_hex, plaintext_hex) -> bytes:
    element_public_bytes = bytes.fromhex(element_public_hex)
    element_public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), element_public_bytes)
    ephemeral = key_from_scalar(ephemeral_scalar_hex)
    ephemeral_public = ephemeral.public_key().public_bytes(RAW, X963)
    shared = ephemeral.exchange(ec.ECDH(), element_public)
    key = sealing_key(shared, ephemeral_public, element_public_bytes, label)
    nonce = bytes.fromhex(nonce_hex)
    box = nonce + AESGCM(key).encrypt(nonce, bytes.fromhex(plaintext_hex), None)
    out = TAG
    for field in (bytes.fromhex(reference_hex), ephemeral_public, box):
        out += struct.pack(">H", len(field)) + field
    return out


def open_blob(label, element_scalar_hex, blob_hex) -> bytes:
    blob = bytes.fromhex(blob_hex)
    assert blob[:5] == TAG
    fields, at = [], 5
    for _ in range(3):
        (length,) = struct.unpack(">H", blob[at:at + 2])
        fields.append(blob[at + 2:at + 2 + length])
        at += 2 + length
    _, ephemeral_public, box = fields
    element = key_from_scalar(element_scalar_hex)
    element_public = element.public_key().public_bytes(RAW, X963)
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), ephemeral_public)
    key = sealing_key(element.exchange(ec.ECDH(), peer), ephemeral_public, element_public, label)
    return AESGCM(key).decrypt(box[:12], box[12:], None)


def main() -> None:
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "seal":
        print(seal(*args).hex())
    elif mode == "open":
        print(open_blob(*args).hex())
    else:
        sys.exit(1)


if __name__ == "__main__":
    main()
