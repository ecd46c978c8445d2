#!/usr/bin/env python3
"""Second, independent implementation of the sealed control message and the sealed datagram.

Writes tests/vectors/ciphers_vectors.json: fixed session keys and, for each side of a session, a
list of operations (seal a control message, seal a datagram) with the bytes each must produce.
Built only on the `cryptography` package and the message layouts, never on the C++ code:

  nonce        four zero bytes, then the counter (or datagram sequence) big-endian
  rekey        HKDF-SHA512(key, salt = the session's rekey salt, info "rekey", 32 bytes)
  control      standard: ChaCha20-Poly1305(plaintext); hardened: AES-256-GCM(flag byte + plaintext),
               flag 1 on the last message of a key: when counter + 1 reaches maxMessages or the
               datagrams of the epoch reached maxMessages - maxMessages // 4 (time never triggers
               here: the tests hold their clock still)
  datagram     sequence (8 bytes, big-endian; hardened: epoch << 48 | counter) + AEAD(plaintext)
               under the nonce of the sequence; a hardened epoch seals at most maxMessages, after
               which nothing is sealed (null)

    ciphers_vectors.py --out FILE      write the vectors
    ciphers_vectors.py --check FILE    recompute and compare; exit 0 equal, 1 different
Exit status 77 when the `cryptography` package is missing.
"""

import argparse
import hashlib
import json
import sys

try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    sys.stderr.write("the cryptography package is not available\n")
    sys.exit(77)

COUNTER_BITS = 48


def fixed(case, field, size):
    """Arbitrary but fixed bytes, different for every case and field."""
    out = b""
    block = 0
    while len(out) < size:
        out += hashlib.sha256(f"quillspan cipher vector/{case}/{field}/{block}".encode()).digest()
        block += 1
    return out[:size]


def nonce(counter):
    return b"\x00" * 4 + counter.to_bytes(8, "big")


def rekey(key, salt):
    return HKDF(algorithm=hashes.SHA512(), length=32, salt=salt, info=b"rekey").derive(key)


def aead(suite, key):
    return AESGCM(key) if suite == "pq1" else ChaCha20Poly1305(key)


class Sender:
    """One side's sealing half: its stream sealer and its datagram sealer."""

    def __init__(self, suite, stream_key, datagram_key, salt, max_messages):
        self.suite = suite
        self.salt = salt
        self.max = max_messages
        self.stream_key, self.counter, self.epoch = stream_key, 0, 0
        self.datagram_key, self.datagram_counter, self.datagram_epoch = datagram_key, 0, 0
        self.limit = min(max_messages, 2 ** COUNTER_BITS - 1) if suite == "pq1" else 2 ** 64 - 1

    def control(self, plaintext):
        if self.suite != "pq1":
            out = aead(self.suite, self.stream_key).encrypt(nonce(self.counter), plaintext, None)
            self.counter += 1
            return out
        rotate = (self.counter + 1 >= self.max
                  or self.datagram_counter >= self.max - self.max // 4)
        body = bytes([1 if rotate else 0]) + plaintext
        out = aead(self.suite, self.stream_key).encrypt(nonce(self.counter), body, None)
        self.counter += 1
        if rotate:
            self.stream_key, self.counter, self.epoch = rekey(self.stream_key, self.salt), 0, self.epoch + 1
            while self.datagram_epoch < self.epoch:
                self.datagram_key = rekey(self.datagram_key, self.salt)
                self.datagram_epoch += 1
                self.datagram_counter = 0
        return out

    def datagram(self, plaintext):
        if self.datagram_counter >= self.limit:
            return None
        if self.suite == "pq1":
            sequence = (self.datagram_epoch << COUNTER_BITS) | self.datagram_counter
        else:
            sequence = self.datagram_counter
        self.datagram_counter += 1
        return sequence.to_bytes(8, "big") + aead(self.suite, self.datagram_key).encrypt(
            nonce(sequence), plaintext, None)


# Operations per side: "s" seals a control message, "d" a datagram. The hardened host's list walks
# through a rotation forced by datagram use, one by the message count, an epoch's datagram limit,
# and a rotation right after it.
SESSIONS = [
    {"name": "standard", "suite": "classic", "maxMessages": 4,
     "host": "s s d s d d s", "device": "d s d s s"},
    {"name": "hardened", "suite": "pq1", "maxMessages": 4,
     "host": "s d d d s d s s s s d d d d d s d", "device": "s d s s s d s"},
]


def plaintext_of(case, side, index):
    # Lengths 0 to 40, and one full video chunk.
    if index == 5:
        return fixed(case, f"{side}/plaintext/{index}", 1100)
    length = fixed(case, f"{side}/length/{index}", 1)[0] % 41
    return fixed(case, f"{side}/plaintext/{index}", length)


def build():
    sessions = []
    for plan in SESSIONS:
        case = plan["name"]
        keys = {name: fixed(case, name, 32) for name in
                ("clientToHost", "hostToClient", "datagramClientToHost", "datagramHostToClient")}
        salt = fixed(case, "rekeySalt", 64) if plan["suite"] == "pq1" else b""
        senders = {
            "host": Sender(plan["suite"], keys["hostToClient"], keys["datagramHostToClient"], salt,
                           plan["maxMessages"]),
            "device": Sender(plan["suite"], keys["clientToHost"], keys["datagramClientToHost"], salt,
                             plan["maxMessages"]),
        }
        session = {"name": case, "suite": plan["suite"], "maxMessages": plan["maxMessages"],
                   **{name: value.hex() for name, value in keys.items()}, "rekeySalt": salt.hex()}
        for side in ("host", "device"):
            ops = []
            for index, op in enumerate(plan[side].split()):
                plaintext = plaintext_of(case, side, index)
                sender = senders[side]
                sealed = sender.control(plaintext) if op == "s" else sender.datagram(plaintext)
                ops.append({"op": "control" if op == "s" else "datagram", "plaintext": plaintext.hex(),
                            "sealed": None if sealed is None else sealed.hex()})
            session[side] = ops
        sessions.append(session)

    chain_key, chain_salt = fixed("rekey", "key", 32), fixed("rekey", "salt", 64)
    chain = []
    key = chain_key
    for _ in range(3):
        key = rekey(key, chain_salt)
        chain.append(key.hex())

    return {
        "source": "tests/tools/ciphers_vectors.py (Python cryptography package)",
        "nonces": [{"counter": c, "nonce": nonce(c).hex()} for c in (0, 1, 0x0102030405060708,
                                                                       3 << COUNTER_BITS, 2 ** 64 - 1)],
        "rekey": {"key": chain_key.hex(), "salt": chain_salt.hex(), "chain": chain},
        "sessions": sessions,
    }


def render(vectors):
    return json.dumps(vectors, indent=1) + "\n"


def main():
    parser = argparse.ArgumentParser()
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--out")
    group.add_argument("--check")
    args = parser.parse_args()

    text = render(build())
    if args.check:
        with open(args.check, encoding="utf-8") as f:
            current = f.read()
        if text != current:
            sys.stderr.write(f"{args.check} differs from what the oracle computes now\n")
            return 1
        return 0
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
