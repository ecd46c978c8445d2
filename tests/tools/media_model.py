#!/usr/bin/env python3
"""Second, independent model of how a video frame travels: its serialised form, its cutting into
1100-byte chunks behind a 22-byte header, and the XOR parity after every group of 8 chunks.

It makes random frames around the interesting sizes and prints, for each, the frame and the exact
datagrams it must become; the C++ packetizer test compares its own output with these byte for byte.

Output, one record per line, fields separated by blanks, bytes as lower-case hex ("-" for none):
  frame <isKeyframe 0|1> <captureMicros> <frameID> <fec 0|1> <parameter set count>
  set <hex>                       (once per parameter set)
  nal <hex>
  serialized <hex>
  datagram <hex>                  (every datagram in sending order)
  end
"""

import argparse
import random
import struct
import sys

CHUNK = 1100
GROUP = 8
VIDEO = 0x10
PARITY = 0x11


def serialise(parameter_sets, nal):
    out = bytearray([len(parameter_sets)])
    for s in parameter_sets:
        out += struct.pack(">H", len(s)) + s
    return bytes(out + nal)


def header(kind, frame_id, index, count, keyframe, size, capture):
    return struct.pack(">BIHHBIQ", kind, frame_id, index, count, 1 if keyframe else 0, size, capture)


def datagrams(serialised, keyframe, capture, frame_id, fec):
    size = len(serialised)
    count = max(1, -(-size // CHUNK))
    chunks = [serialised[i * CHUNK:(i + 1) * CHUNK] for i in range(count)]
    out = []
    for i, c in enumerate(chunks):
        out.append(header(VIDEO, frame_id, i, count, keyframe, size, capture) + c)
        last_of_group = i % GROUP == GROUP - 1 or i == count - 1
        if fec and count > 1 and last_of_group:
            g = i // GROUP
            acc = bytearray(CHUNK)
            for member in chunks[g * GROUP:min(g * GROUP + GROUP, count)]:
                padded = member + bytes(CHUNK - len(member))
                acc = bytearray(a ^ b for a, b in zip(acc, padded))
            out.append(header(PARITY, frame_id, g, count, keyframe, size, capture) + bytes(acc))
    return out


def serialised_sizes(rng, n):
    edges = [1, 2, 11, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK, GROUP * CHUNK - 1, GROUP * CHUNK,
             GROUP * CHUNK + 1, 2 * GROUP * CHUNK, 2 * GROUP * CHUNK + 1, 3 * GROUP * CHUNK - 5]
    return edges + [rng.randint(1, 40 * CHUNK) for _ in range(n)]


def random_frame(rng, size):
    sets = []
    if rng.random() < 0.5 and size > 1:
        budget = size - 1
        for _ in range(rng.randint(1, 3)):
            if budget < 2:
                break
            length = rng.randint(0, min(budget - 2, 300))
            sets.append(bytes(rng.getrandbits(8) for _ in range(length)))
            budget -= 2 + length
    used = 1 + sum(2 + len(s) for s in sets)
    nal = bytes(rng.getrandbits(8) for _ in range(size - used))
    return sets, nal


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--random", type=int, default=30, help="random sizes beyond the fixed edges")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    w = sys.stdout.write
    for size in serialised_sizes(rng, args.random):
        sets, nal = random_frame(rng, size)
        keyframe = rng.random() < 0.5
        capture = rng.getrandbits(64)
        frame_id = rng.choice([0, 1, rng.getrandbits(32), 0xFFFFFFFF])
        fec = rng.random() < 0.8
        ser = serialise(sets, nal)
        assert len(ser) == size
        w(f"frame {int(keyframe)} {capture} {frame_id} {int(fec)} {len(sets)}\n")
        for s in sets:
            w(f"set {s.hex() or '-'}\n")
        w(f"nal {nal.hex() or '-'}\n")
        w(f"serialized {ser.hex()}\n")
        for d in datagrams(ser, keyframe, capture, frame_id, fec):
            w(f"datagram {d.hex()}\n")
        w("end\n")


if __name__ == "__main__":
    main()
