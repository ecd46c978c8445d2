#!/usr/bin/env python3
"""Second, independent writer of access-log record lines.

Prints random records (fixed seed) as JSON lines, each with the canonical line this writer renders
and its SHA-256, for the C++ record test to compare against:
  {"seq": n, "time": s, "event": s, "prev": s, "fields": [[name, "s"|"i"|"b", value], ...],
   "line": s, "hash": hex}
Usage: access_log_line_oracle.py [count]
"""
import hashlib
import json
import random
import sys


def escape(text):
    out = ['"']
    for ch in text:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif c <= 0x1F or 0x7F <= c <= 0x9F or c in (0x2028, 0x2029):
            out.append('\\u%04x' % c)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def render(seq, time, event, fields, prev):
    parts = ['"seq":%d' % seq, '"time":' + escape(time), '"event":' + escape(event)]
    for name, kind, value in sorted(fields, key=lambda f: f[0].encode('utf-8')):
        if kind == 's':
            parts.append('"%s":%s' % (name, escape(value)))
        elif kind == 'i':
            parts.append('"%s":%d' % (name, value))
        else:
            parts.append('"%s":%s' % (name, 'true' if value else 'false'))
    parts.append('"prev":' + escape(prev))
    return '{' + ','.join(parts) + '}'


SCALARS = [
    (0x00, 0x20), (0x20, 0x7F), (0x7F, 0xA1), (0xA1, 0x800), (0x2000, 0x2030),
    (0xE000, 0xFFFE), (0x10000, 0x10FFFF),
]


def random_text(rng):
    chars = []
    for _ in range(rng.randrange(0, 16)):
        low, high = rng.choice(SCALARS)
        c = rng.randrange(low, high)
        if 0xD800 <= c <= 0xDFFF:
            c = 0x41
        chars.append(chr(c))
    return ''.join(chars)


def random_name(rng):
    first = chr(rng.randrange(ord('a'), ord('z') + 1))
    rest = ''.join(rng.choice('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789')
                   for _ in range(rng.randrange(0, 6)))
    name = first + rest
    return name if name not in ('seq', 'time', 'event', 'prev') else name + 'x'


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    rng = random.Random(3101)
    for _ in range(count):
        fields = {}
        for _ in range(rng.randrange(0, 7)):
            kind = rng.choice('sib')
            if kind == 's':
                value = random_text(rng)
            elif kind == 'i':
                value = rng.randrange(-2**63, 2**63)
            else:
                value = rng.random() < 0.5
            fields[random_name(rng)] = (kind, value)
        field_list = [[name, kind, value] for name, (kind, value) in fields.items()]
        seq = rng.randrange(1, 2**63)
        time, event, prev = random_text(rng), random_text(rng), random_text(rng)
        line = render(seq, time, event, field_list, prev)
        print(json.dumps({'seq': seq, 'time': time, 'event': event, 'prev': prev,
                          'fields': field_list, 'line': line,
                          'hash': hashlib.sha256(line.encode('utf-8')).hexdigest()}))


if __name__ == '__main__':
    main()
