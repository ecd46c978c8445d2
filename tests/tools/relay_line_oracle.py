#!/usr/bin/env python3
"""Writes the JSON object read from stdin as a relay line body: compact, keys sorted, "/" escaped."""
import json
import sys

value = json.loads(sys.stdin.read())
sys.stdout.write(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).replace("/", "\\/"))
