#!/usr/bin/env python3
"""Second, independent implementation of the handshake's transcripts and key schedules.

Writes tests/vectors/handshake.json: fixed inputs (identity seeds, ephemeral X25519 scalars, nonces,
names, ports, suites) and what both peers must compute from them: commitment, transcript, salt, the
five derived keys, pairing code, fingerprints and both Ed25519 signatures (Ed25519 is deterministic).

Built only on the `cryptography` package and the message layouts, never on the C++ code.

The package cannot be told which randomness to use for an ML-KEM encapsulation, so the hardened cases
take the ML-KEM ciphertext and shared secret as inputs. They are made once (--fresh-kem) and then read
back from the existing vectors file; every run checks that the stored ciphertext decapsulates to the
stored secret under the key made from the stored seed.

    handshake_vectors.py --out FILE      write the vectors
    handshake_vectors.py --check FILE    recompute and compare; exit 0 equal, 1 different
Exit status 77 when the `cryptography` package (with ML-KEM) is missing.
"""

import argparse
import hashlib
import json
import os
import struct
import sys

try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import mlkem
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    sys.stderr.write("the cryptography package with ML-KEM is not available\n")
    sys.exit(77)

SKIP = 77

# The two transcript labels: 12 and 16 ASCII bytes, fixed for good.
CLASSIC_LABEL = b"QSHandshake2"
PQ_LABEL = b"QSHandshake2-pq1"
assert len(CLASSIC_LABEL) == 12 and len(PQ_LABEL) == 16

VERSION = 2
KEY_LABELS = [("c2s", "clientToHost"), ("s2c", "hostToClient"), ("udp c2s", "datagramClientToHost"),
              ("udp s2c", "datagramHostToClient"), ("sas", "sas")]
KEM_KEY_SIZE = 1568
NAME_LIMIT = 255

DEFAULT_VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vectors",
                               "handshake.json")


def fixed(case, field, size):
    """Arbitrary but fixed input bytes, different for every case and field."""
    out = b""
    block = 0
    while len(out) < size:
        out += hashlib.sha256(f"quillspan handshake vector/{case}/{field}/{block}".encode()).digest()
        block += 1
    return out[:size]


def lp16(data):
    return struct.pack(">H", len(data) & 0xFFFF) + data


def u16(value):
    return struct.pack(">H", value)


# Names in these vectors are made only of characters that are each one user-perceived character
# (ASCII letters, digits, punctuation, Latin-1 letters and emoji without joiners or modifiers), so
# cutting by code points is cutting by user-perceived characters here.
def truncated_name(name):
    data = name.encode("utf-8")
    if len(data) <= NAME_LIMIT:
        return name
    for ch in name:
        assert ord(ch) < 0x300 or 0x1F300 <= ord(ch) <= 0x1F5FF or 0x1F600 <= ord(ch) <= 0x1F64F, \
            "vector names must not hold combining or joining characters"
    out = ""
    used = 0
    for ch in name:
        width = len(ch.encode("utf-8"))
        if used + width > NAME_LIMIT:
            break
        out += ch
        used += width
    return out


def commitment(ephemeral_public, nonce):
    return hashlib.sha256(ephemeral_public + nonce).digest()


def classic_transcript(hello, host_hello, client_ephemeral, client_nonce, needs_pairing):
    return b"".join([
        CLASSIC_LABEL,
        u16(hello["version"]),
        u16(host_hello["version"]),
        lp16(hello["identityKey"]),
        lp16(hello["commitment"]),
        lp16(host_hello["identityKey"]),
        lp16(host_hello["ephemeralKey"]),
        lp16(host_hello["nonce"]),
        lp16(client_ephemeral),
        lp16(client_nonce),
        u16(host_hello["udpPort"]),
        bytes([1 if needs_pairing else 0]),
    ])


def pq_transcript(hello, host_hello, client_ephemeral, client_nonce):
    suites = hello.get("suites") or []
    parts = [
        PQ_LABEL,
        u16(hello["version"]),
        u16(host_hello["version"]),
        lp16(hello["identityKey"]),
        lp16(hello["commitment"]),
        bytes([1 if hello.get("needsPairing") else 0]),
        lp16(host_hello["identityKey"]),
        lp16(host_hello["ephemeralKey"]),
        lp16(host_hello["nonce"]),
        lp16(client_ephemeral),
        lp16(client_nonce),
        u16(host_hello["udpPort"]),
        lp16(hello["deviceName"].encode("utf-8")),
        lp16(host_hello["hostName"].encode("utf-8")),
        u16(len(suites)),
    ]
    parts += [lp16(s.encode("utf-8")) for s in suites]
    parts += [
        lp16((host_hello.get("suite") or "").encode("utf-8")),
        lp16(hello.get("kemKey") or b""),
        lp16(host_hello.get("kemCiphertext") or b""),
    ]
    return b"".join(parts)


def hkdf(algorithm, ikm, salt, label):
    return HKDF(algorithm=algorithm, length=32, salt=salt, info=label.encode("utf-8")).derive(ikm)


def pairing_code(sas):
    head = sas[:4]
    number = int.from_bytes(head, "big") if head else 0
    return "%06d" % (number % 1_000_000)


def fingerprint(key):
    return ":".join("%02X" % b for b in hashlib.sha256(key).digest()[:4])


def raw_public_x25519(private):
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes_raw()


def raw_public_ed25519(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes_raw()


def sign(seed, message):
    return Ed25519PrivateKey.from_private_bytes(seed).sign(message)


# Each case: how the device starts, how the host answers, and what the device reveals.
CASES = [
    {"name": "classic-local", "offer": False, "hostMayUseHardened": True, "relayed": False,
     "needsPairing": False, "deviceName": "Ana's iPad", "hostName": "Studio Mac", "udpPort": 50123},
    {"name": "classic-pairing-relayed", "offer": False, "hostMayUseHardened": True, "relayed": True,
     "needsPairing": True, "deviceName": "Jonas' iPhone", "hostName": "Büro/Mac mini",
     "udpPort": 61000},
    # A hardened offer that the host answers with the standard suite: the transcript then carries
    # the reveal's pairing request and nothing of the offer.
    {"name": "classic-answer-to-hardened-offer", "offer": True, "hostMayUseHardened": False,
     "relayed": False, "needsPairing": True, "deviceName": "Field tablet", "hostName": "Lab",
     "udpPort": 1},
    {"name": "pq1-pairing-local-long-names", "offer": True, "hostMayUseHardened": True,
     "relayed": False, "needsPairing": True, "deviceName": "\U0001F600" * 75,
     "hostName": "Mac" + "\U0001F4BB" * 75, "udpPort": 47801},
    {"name": "pq1-relayed", "offer": True, "hostMayUseHardened": True, "relayed": True,
     "needsPairing": False, "deviceName": "Kim's Mac", "hostName": "Home office", "udpPort": 65535},
    # Made by hand rather than by this system's device: two suite names in the offer.
    {"name": "pq1-two-suite-names", "offer": True, "hostMayUseHardened": True, "relayed": False,
     "needsPairing": True, "deviceName": "Tester", "hostName": "Host", "udpPort": 40000,
     "suites": ["pq2-draft", "pq1"]},
]


def kem_material(case, stored):
    """Seed, public key, ciphertext and shared secret of one hardened case."""
    seed = fixed(case["name"], "kemSeed", 64)
    private = mlkem.MLKEM1024PrivateKey.from_seed_bytes(seed)
    public = private.public_key().public_bytes_raw()
    assert len(public) == KEM_KEY_SIZE
    if stored is not None:
        ciphertext = bytes.fromhex(stored["kemCiphertext"])
        secret = bytes.fromhex(stored["kemSharedSecret"])
    else:
        secret, ciphertext = private.public_key().encapsulate()
    if private.decapsulate(ciphertext) != secret:
        raise SystemExit(f"{case['name']}: the stored ML-KEM ciphertext does not match its secret")
    return seed, public, ciphertext, secret


def run_case(case, stored_inputs):
    name = case["name"]
    device_seed = fixed(name, "deviceIdentitySeed", 32)
    host_seed = fixed(name, "hostIdentitySeed", 32)
    client_ephemeral_private = fixed(name, "clientEphemeralPrivate", 32)
    host_ephemeral_private = fixed(name, "hostEphemeralPrivate", 32)
    client_nonce = fixed(name, "clientNonce", 16)
    host_nonce = fixed(name, "hostNonce", 16)

    client_ephemeral = raw_public_x25519(client_ephemeral_private)
    host_ephemeral = raw_public_x25519(host_ephemeral_private)

    inputs = {
        "offersHardened": case["offer"],
        "hostMayUseHardened": case["hostMayUseHardened"],
        "relayed": case["relayed"],
        "needsPairing": case["needsPairing"],
        "deviceName": case["deviceName"],
        "hostName": case["hostName"],
        "udpPort": case["udpPort"],
        "deviceIdentitySeed": device_seed.hex(),
        "hostIdentitySeed": host_seed.hex(),
        "clientEphemeralPrivate": client_ephemeral_private.hex(),
        "hostEphemeralPrivate": host_ephemeral_private.hex(),
        "clientNonce": client_nonce.hex(),
        "hostNonce": host_nonce.hex(),
    }

    hello = {
        "version": VERSION,
        "identityKey": raw_public_ed25519(device_seed),
        "commitment": commitment(client_ephemeral, client_nonce),
    }
    kem = None
    if case["offer"]:
        kem = kem_material(case, stored_inputs)
        suites = case.get("suites", ["pq1"])
        hello.update({"deviceName": truncated_name(case["deviceName"]), "suites": suites,
                      "kemKey": kem[1], "needsPairing": case["needsPairing"]})
        inputs.update({"suites": suites, "kemSeed": kem[0].hex(), "kemCiphertext": kem[2].hex(),
                       "kemSharedSecret": kem[3].hex()})
    else:
        hello["deviceName"] = case["deviceName"]

    hardened = case["offer"] and case["hostMayUseHardened"]
    host_hello = {
        "version": VERSION,
        "identityKey": raw_public_ed25519(host_seed),
        "ephemeralKey": host_ephemeral,
        "nonce": host_nonce,
        "udpPort": case["udpPort"],
        "hostName": case["hostName"],
    }
    if hardened:
        host_hello["hostName"] = "" if case["relayed"] else truncated_name(case["hostName"])
        host_hello["suite"] = "pq1"
        host_hello["kemCiphertext"] = kem[2]

    x25519_shared = X25519PrivateKey.from_private_bytes(host_ephemeral_private).exchange(
        X25519PublicKey.from_public_bytes(client_ephemeral))
    assert x25519_shared == X25519PrivateKey.from_private_bytes(client_ephemeral_private).exchange(
        X25519PublicKey.from_public_bytes(host_ephemeral))

    expected = {
        "suite": "pq1" if hardened else "classic",
        "commitment": hello["commitment"].hex(),
        "deviceIdentityKey": hello["identityKey"].hex(),
        "hostIdentityKey": host_hello["identityKey"].hex(),
        "clientEphemeralKey": client_ephemeral.hex(),
        "hostEphemeralKey": host_ephemeral.hex(),
        "helloDeviceName": hello["deviceName"],
        "hostHelloHostName": host_hello["hostName"],
        "x25519Shared": x25519_shared.hex(),
    }
    if case["offer"]:
        expected["kemKey"] = kem[1].hex()

    if hardened:
        transcript = pq_transcript(hello, host_hello, client_ephemeral, client_nonce)
        ikm = x25519_shared + kem[3]
        salt = hashlib.sha512(transcript).digest()
        algorithm = hashes.SHA512()
        expected["hybridSecret"] = ikm.hex()
    else:
        transcript = classic_transcript(hello, host_hello, client_ephemeral, client_nonce,
                                        case["needsPairing"])
        ikm = x25519_shared
        salt = hashlib.sha256(transcript).digest()
        algorithm = hashes.SHA256()

    keys = {field: hkdf(algorithm, ikm, salt, label) for label, field in KEY_LABELS}
    expected.update({
        "transcript": transcript.hex(),
        "transcriptLength": len(transcript),
        "salt": salt.hex(),
        "keys": {field: value.hex() for field, value in keys.items()},
        "pairingCode": pairing_code(keys["sas"]),
        "rekeySalt": salt.hex() if hardened else "",
        "clientSignature": sign(device_seed, transcript + b"client").hex(),
        "hostSignature": sign(host_seed, transcript + b"host").hex(),
        "deviceFingerprint": fingerprint(hello["identityKey"]),
        "hostFingerprint": fingerprint(host_hello["identityKey"]),
    })
    return {"name": name, "inputs": inputs, "expected": expected}


def build(stored_by_name):
    cases = [run_case(case, stored_by_name.get(case["name"])) for case in CASES]
    return {
        "about": "Handshake transcripts and key schedules, made by tests/tools/handshake_vectors.py",
        "classicLabel": CLASSIC_LABEL.decode("ascii"),
        "pqLabel": PQ_LABEL.decode("ascii"),
        "pairingCodes": [{"sas": sas, "code": pairing_code(bytes.fromhex(sas))}
                         for sas in ["000f4240", "ffffffff", "12345678", "", "01", "0102", "0001869f",
                                     "12345678ffffffff"]],
        "fingerprints": [{"key": key, "fingerprint": fingerprint(bytes.fromhex(key))}
                         for key in ["", "00" * 32, "ff", fixed("fingerprint", "key", 32).hex()]],
        "cases": cases,
    }


def stored_kem_inputs(path):
    if not path or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        old = json.load(f)
    return {c["name"]: c["inputs"] for c in old.get("cases", []) if "kemCiphertext" in c["inputs"]}


def render(doc):
    return json.dumps(doc, indent=2, ensure_ascii=False) + "\n"


def main():
    parser = argparse.ArgumentParser()
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--out")
    group.add_argument("--check")
    parser.add_argument("--kem-from", default=DEFAULT_VECTORS,
                        help="vectors file whose ML-KEM ciphertexts and secrets are reused")
    parser.add_argument("--fresh-kem", action="store_true",
                        help="make new ML-KEM ciphertexts instead of reusing stored ones")
    args = parser.parse_args()

    if args.check:
        stored = stored_kem_inputs(args.check)
        text = render(build(stored))
        with open(args.check, encoding="utf-8") as f:
            current = f.read()
        if text != current:
            sys.stderr.write(f"{args.check} differs from what the oracle computes now\n")
            return 1
        return 0

    stored = {} if args.fresh_kem else stored_kem_inputs(args.kem_from)
    text = render(build(stored))
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
