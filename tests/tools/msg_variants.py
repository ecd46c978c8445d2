#!/usr/bin/env python3
"""Makes valid and invalid JSON texts of every control message, for the decoder's acceptance table.

The schema below is written out independently of the C++ code: a second statement of which keys each
message and record needs and what kind each holds. From one valid base text per message it derives:
  - every key removed, at every level (rejected: no key is optional)
  - wrong JSON types, null, out-of-range numbers, fractions for integers, bad Base64, unknown raw
    values of enumerations (rejected)
  - a whole number written with a fraction part for an integer, an integer for a real, a boundary
    value of each integer kind, an unknown member added to every object (accepted)
  - the top-level shapes: no case member, two case members, a case name in other letter case, a case
    value that is no object (rejected), members that name no case beside the one case (accepted)

Output: JSON Lines, one object per variant:
  {"name": ..., "text": <the JSON text to decode>, "accept": true|false, "equals": <JSON text>}
"equals" is present for accepted variants: decoding "text" must give the same message as decoding
"equals", which is a plain form of the expected value.

Usage:
  msg_variants.py                 print the variants
  msg_variants.py --out FILE      write them to FILE
  msg_variants.py --check FILE    exit 1 when FILE differs from what this script makes
"""

import argparse
import copy
import json
import sys

U16_MAX = 2**16 - 1
U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
INT_MIN = -(2**63)
INT_MAX = 2**63 - 1

INTEGER_RANGES = {
    "u16": (0, U16_MAX),
    "u32": (0, U32_MAX),
    "u64": (0, U64_MAX),
    "int": (INT_MIN, INT_MAX),
    "KeyModifiers": (0, 255),
    "MouseButton": (0, 2),
}

TEXT_ENUMS = {
    "MacGesture": [
        "missionControl", "appExpose", "spaceLeft", "spaceRight", "launchpad", "showDesktop",
        "zoomIn", "zoomOut", "smartZoom", "back", "forward", "spotlight", "appSwitcher",
        "screenshot", "lockScreen",
    ],
    "VideoCodec": ["hevc", "h264"],
    "DisplayMode": ["mirrorMain", "matchedVirtual", "extendedVirtual"],
}

RECORDS = {
    "StreamRequest": [
        ("viewportPixelWidth", "int"), ("viewportPixelHeight", "int"), ("hiDPI", "bool"),
        ("density", "double"), ("fps", "int"), ("bitrateMbps", "double"), ("codec", "VideoCodec"),
        ("displayMode", "DisplayMode"), ("audio", "bool"), ("tenBit", "bool"),
    ],
    "StreamInfo": [
        ("pixelWidth", "int"), ("pixelHeight", "int"), ("pointWidth", "double"),
        ("pointHeight", "double"), ("fps", "int"), ("codec", "VideoCodec"),
        ("displayMode", "DisplayMode"), ("audioSampleRate", "int"), ("audioChannels", "int"),
    ],
    "MacWindow": [("id", "u32"), ("app", "text"), ("title", "text"), ("bundleID", "text")],
    "ClientStats": [
        ("framesDecoded", "int"), ("framesLost", "int"), ("chunksRecovered", "int"),
        ("lossPercent", "double"),
    ],
    "DisplayInfo": [
        ("id", "text"), ("name", "text"), ("pixelWidth", "int"), ("pixelHeight", "int"),
        ("x", "int"), ("y", "int"), ("width", "int"), ("height", "int"), ("main", "bool"),
    ],
}

SHA = "3q2+7wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGho="  # 32 bytes

# (case, [(key, kind)] or None for no payload, base payload)
CASES = [
    ("start", [("_0", "StreamRequest")], {"_0": {
        "viewportPixelWidth": 2360, "viewportPixelHeight": 1640, "hiDPI": True, "density": 1.25,
        "fps": 60, "bitrateMbps": 24.5, "codec": "hevc", "displayMode": "matchedVirtual",
        "audio": True, "tenBit": False}}),
    ("requestKeyframe", None, {}),
    ("key", [("code", "u16"), ("down", "bool"), ("modifiers", "KeyModifiers")],
     {"code": 36, "down": True, "modifiers": 9}),
    ("text", [("_0", "text")], {"_0": "Grüße, 世界 👋🏽"}),
    ("mouseButton", [("button", "MouseButton"), ("down", "bool"), ("clickCount", "int")],
     {"button": 1, "down": False, "clickCount": 2}),
    ("gesture", [("_0", "MacGesture")], {"_0": "missionControl"}),
    ("stats", [("_0", "ClientStats")], {"_0": {
        "framesDecoded": 3600, "framesLost": 3, "chunksRecovered": 17, "lossPercent": 0.25}}),
    ("ping", [("_0", "u64")], {"_0": 1234567890123}),
    ("stop", None, {}),
    ("listWindows", None, {}),
    ("focusWindow", [("_0", "u32")], {"_0": 4242}),
    ("assistantRead", [("_0", "u32")], {"_0": 77}),
    ("assistantReply", [("windowID", "u32"), ("text", "text")],
     {"windowID": 77, "text": "Please continue."}),
    ("clipboard", [("_0", "text")], {"_0": "line one\nline two"}),
    ("started", [("_0", "StreamInfo")], {"_0": {
        "pixelWidth": 2360, "pixelHeight": 1640, "pointWidth": 1180.5, "pointHeight": 820.25,
        "fps": 60, "codec": "h264", "displayMode": "mirrorMain", "audioSampleRate": 48000,
        "audioChannels": 2}}),
    ("cursorShape", [("png", "bytes"), ("hotspotX", "double"), ("hotspotY", "double"),
                     ("pointWidth", "double"), ("pointHeight", "double")],
     {"png": "iVBORw0KGgo=", "hotspotX": 4.5, "hotspotY": 2.25, "pointWidth": 32.5,
      "pointHeight": 16.75}),
    ("cursorWarp", [("x", "double"), ("y", "double")], {"x": 0.375, "y": 0.625}),
    ("pong", [("_0", "u64")], {"_0": 1234567890123}),
    ("hostStatus", [("screenRecording", "bool"), ("accessibility", "bool")],
     {"screenRecording": True, "accessibility": False}),
    ("frontApp", [("bundleID", "text"), ("name", "text")],
     {"bundleID": "com.apple.Terminal", "name": "Terminal"}),
    ("textFocus", [("_0", "bool")], {"_0": True}),
    ("hostStats", [("encodeMillis", "double"), ("capturedFps", "int")],
     {"encodeMillis": 4.75, "capturedFps": 58}),
    ("windows", [("_0", "list:MacWindow")], {"_0": [
        {"id": 101, "app": "Safari", "title": "Start Page", "bundleID": "com.apple.Safari"},
        {"id": 0, "app": "", "title": "", "bundleID": ""}]}),
    ("assistantText", [("windowID", "u32"), ("title", "text"), ("text", "text")],
     {"windowID": 77, "title": "Chat", "text": "user: hello\nassistant: hi"}),
    ("assistantReplyResult", [("windowID", "u32"), ("message", "text")],
     {"windowID": 77, "message": ""}),
    ("error", [("_0", "text")], {"_0": "Not allowed on this computer: files."}),
    ("hostAddresses", [("_0", "list:text")], {"_0": ["192.168.1.20", "10.0.0.2"]}),
    ("hostInfo", [("os", "text"), ("keyboardLayout", "text")],
     {"os": "mac", "keyboardLayout": "de"}),
    ("keyboardStyle", [("_0", "text")], {"_0": "dark"}),
    ("permissions", [("control", "bool"), ("clipboard", "bool"), ("audio", "bool"),
                     ("files", "bool")],
     {"control": True, "clipboard": True, "audio": False, "files": True}),
    ("clientCaps", [("_0", "list:text")], {"_0": ["files", "displays", "clipImage"]}),
    ("fileOffer", [("id", "u32"), ("name", "text"), ("size", "u64")],
     {"id": 7, "name": "report.pdf", "size": 5000000000}),
    ("fileAccept", [("id", "u32")], {"id": 7}),
    ("fileProgress", [("id", "u32"), ("received", "u64")], {"id": 7, "received": 32768}),
    ("fileEnd", [("id", "u32"), ("sha256", "bytes")], {"id": 7, "sha256": SHA}),
    ("fileDone", [("id", "u32")], {"id": 7}),
    ("fileCancel", [("id", "u32"), ("reason", "text")], {"id": 7, "reason": "too-large"}),
    ("hostMac", [("_0", "list:text")], {"_0": ["a4:83:e7:12:34:56"]}),
    ("relayConfig", [("server", "text"), ("key", "text"), ("tls", "bool")],
     {"server": "relay.example.net:47900", "key": "k3y", "tls": True}),
    ("hostCaps", [("_0", "list:text")], {"_0": ["displays", "clipImage", "privacyScreen"]}),
    ("displays", [("list", "list:DisplayInfo"), ("selected", "text")], {"list": [
        {"id": "37D8832A-2D66-02CA-B9F7-8F30A301B230", "name": "Built-in Retina Display",
         "pixelWidth": 3024, "pixelHeight": 1964, "x": 0, "y": 0, "width": 1512, "height": 982,
         "main": True},
        {"id": "display-2", "name": "LG UltraFine", "pixelWidth": 3840, "pixelHeight": 2160,
         "x": 1512, "y": -200, "width": 1920, "height": 1080, "main": False}],
        "selected": "display-2"}),
    ("selectDisplay", [("_0", "text")], {"_0": "display-2"}),
    ("clipOffer", [("id", "u32"), ("size", "u64"), ("width", "int"), ("height", "int"),
                   ("sha256", "bytes")],
     {"id": 3, "size": 123456, "width": 640, "height": 480, "sha256": SHA}),
    ("clipAccept", [("id", "u32")], {"id": 3}),
    ("clipProgress", [("id", "u32"), ("received", "u64")], {"id": 3, "received": 32768}),
    ("clipDone", [("id", "u32")], {"id": 3}),
    ("clipCancel", [("id", "u32"), ("reason", "text")], {"id": 3, "reason": "cancelled"}),
    ("privacyScreen", [("_0", "bool")], {"_0": True}),
    ("privacyState", [("allowed", "bool"), ("on", "bool"), ("reason", "text")],
     {"allowed": True, "on": False, "reason": "no-accessibility"}),
]


class Raw:
    """A number written exactly as given (2.0, 1e400), which json.dumps cannot be told to do."""

    def __init__(self, text):
        self.text = text


def dump(value):
    if isinstance(value, Raw):
        return value.text
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + dump(v)
                              for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(dump(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def wrong_values(kind):
    """Values of the wrong JSON type (or null) for a kind: all rejected."""
    if kind in INTEGER_RANGES or kind == "double":
        return [("string", "1"), ("bool", True), ("null", None), ("array", [1])]
    if kind == "bool":
        return [("number", 1), ("string", "true"), ("null", None)]
    if kind in ("text", "bytes") or kind in TEXT_ENUMS:
        return [("number", 1), ("bool", False), ("null", None), ("array", [])]
    if kind.startswith("list:"):
        return [("string", "x"), ("object", {}), ("null", None)]
    if kind in RECORDS:
        return [("array", []), ("string", "x"), ("null", None)]
    raise ValueError(kind)


def rejected_values(kind, base):
    """Values of the right JSON type that the kind's rules refuse."""
    out = []
    if kind in INTEGER_RANGES:
        lo, hi = INTEGER_RANGES[kind]
        out.append(("above range", hi + 1))
        out.append(("below range", lo - 1))
        out.append(("fraction", Raw(f"{base}.5")))
    if kind == "double":
        out.append(("overflowing literal", Raw("1e400")))
    if kind == "bytes":
        out += [("base64 not padded", "YQ"), ("base64 bad character", "YQ=*"),
                ("base64 url alphabet", "-_8="), ("base64 line break", "YWJj\nZGVm"),
                ("base64 one char", "Y")]
    if kind in TEXT_ENUMS:
        first = TEXT_ENUMS[kind][0]
        out.append(("raw value in other case", first[0].upper() + first[1:]))
        out.append(("unknown raw value", "nonsense"))
        out.append(("empty raw value", ""))
    if kind == "text":
        out.append(("lone surrogate", Raw('"\\ud800"')))
    return out


def accepted_values(kind, base):
    """(label, written value, expected plain value) that the kind's rules accept."""
    out = []
    if kind in INTEGER_RANGES:
        lo, hi = INTEGER_RANGES[kind]
        out.append(("whole number with fraction part", Raw(f"{base}.0"), base))
        out.append(("whole number with exponent", Raw(f"{base}e0"), base))
        out.append(("highest", hi, hi))
        out.append(("lowest", lo, lo))
    if kind == "double":
        out.append(("integer", 3, 3.0))
        out.append(("negative integer", -7, -7.0))
        out.append(("exponent", Raw("2.5E2"), 250.0))
    if kind == "bytes":
        out.append(("empty", "", ""))
        out.append(("escaped slash", Raw('"YWI\\/"'), "YWI/"))
    if kind in TEXT_ENUMS:
        for member in TEXT_ENUMS[kind]:
            out.append((f"member {member}", member, member))
    if kind == "text":
        out.append(("escapes", Raw('"a\\u00e9\\n\\ud83d\\ude00"'), "aé\n😀"))
        out.append(("empty", "", ""))
    if kind.startswith("list:"):
        out.append(("empty list", [], []))
    return out


class Variants:
    def __init__(self):
        self.items = []
        self.names = set()

    def add(self, name, message, accept, equals=None):
        """A str message or equals is taken as the raw text; any other value is written by dump()."""
        assert name not in self.names, name
        self.names.add(name)
        item = {"name": name, "text": message if isinstance(message, str) else dump(message),
                "accept": accept}
        if accept:
            item["equals"] = equals if isinstance(equals, str) else dump(equals)
        self.items.append(item)


def walk_slots(fields, payload, path):
    """Yields (path, kind) for every key of a payload, of records inside it and of a list's first
    element (a path part that is a digit string indexes a list)."""
    for key, kind in fields:
        yield path + [key], kind
        value = payload[key]
        if kind in RECORDS:
            yield from walk_slots(RECORDS[kind], value, path + [key])
        elif kind.startswith("list:") and value:
            inner = kind[len("list:"):]
            yield path + [key, "0"], inner
            if inner in RECORDS:
                yield from walk_slots(RECORDS[inner], value[0], path + [key, "0"])


def objects_of(fields, payload, path):
    """Yields (path, dict) for every JSON object inside a payload (the payload included)."""
    yield path, payload
    for key, kind in fields:
        value = payload[key]
        if kind in RECORDS:
            yield from objects_of(RECORDS[kind], value, path + [key])
        elif kind.startswith("list:") and kind[len("list:"):] in RECORDS:
            for i, item in enumerate(value):
                yield from objects_of(RECORDS[kind[len("list:"):]], item, path + [key, str(i)])


def node_at(payload, path):
    node = payload
    for part in path:
        node = node[int(part)] if isinstance(node, list) else node[part]
    return node


def locate(payload, path):
    """The (container, key) at a path inside a deep copy's payload."""
    node = node_at(payload, path[:-1])
    last = path[-1]
    return node, (int(last) if isinstance(node, list) else last)


def with_value(case, payload, path, value):
    p = copy.deepcopy(payload)
    node, key = locate(p, path)
    node[key] = value
    return {case: p}


def without_key(case, payload, path):
    p = copy.deepcopy(payload)
    node, key = locate(p, path)
    del node[key]
    return {case: p}


def make():
    v = Variants()
    case_names = [c for c, _, _ in CASES]

    for case, fields, base in CASES:
        v.add(f"{case}: as is", {case: base}, True, {case: base})
        if fields is None:
            v.add(f"{case}: members inside the empty object",
                  {case: {"_0": 1, "x": [True]}}, True, {case: {}})
            v.add(f"{case}: payload null", {case: None}, False)
            v.add(f"{case}: payload array", {case: []}, False)
            continue
        for path, kind in walk_slots(fields, base, []):
            where = ".".join(path)
            node, key = locate(base, path)
            current = node[key]
            if not isinstance(node, list):
                v.add(f"{case}: {where} missing", without_key(case, base, path), False)
            for label, value in wrong_values(kind):
                v.add(f"{case}: {where} as {label}", with_value(case, base, path, value), False)
            for label, value in rejected_values(kind, current):
                v.add(f"{case}: {where} {label}", with_value(case, base, path, value), False)
            for label, value, plain in accepted_values(kind, current):
                v.add(f"{case}: {where} {label}", with_value(case, base, path, value), True,
                      with_value(case, base, path, plain))
        for path, _ in objects_of(fields, base, []):
            where = ".".join(path) or "payload"
            p = copy.deepcopy(base)
            node_at(p, path)["zzUnknown"] = {"nested": [1, 2]}
            v.add(f"{case}: unknown member in {where}", {case: p}, True, {case: base})
            reordered = copy.deepcopy(base)
            target = node_at(reordered, path)
            items = list(target.items())
            if len(items) < 2:
                continue
            target.clear()
            target.update(reversed(items))
            v.add(f"{case}: members reversed in {where}", {case: reordered}, True, {case: base})
        v.add(f"{case}: payload null", {case: None}, False)
        v.add(f"{case}: payload array", {case: [base]}, False)
        v.add(f"{case}: payload string", {case: "x"}, False)
        v.add(f"{case}: payload number", {case: 1}, False)
        v.add(f"{case}: payload empty object", {case: {}}, False)
        upper = case[0].upper() + case[1:]
        v.add(f"{case}: case name in other letter case", {upper: base}, False)
        v.add(f"{case}: beside a member that names no case",
              {"zzUnknown": 1, case: base}, True, {case: base})

    stop = {"stop": {}}
    v.add("top: empty object", {}, False)
    v.add("top: only members that name no case", {"hello": {}, "Stop": {}}, False)
    v.add("top: ping and pong", {"ping": {"_0": 1}, "pong": {"_0": 1}}, False)
    v.add("top: two payloadless cases", {"stop": {}, "listWindows": {}}, False)
    v.add("top: array", [stop], False)
    v.add("top: string", Raw('"stop"'), False)
    v.add("top: number", 1, False)
    v.add("top: null", None, False)
    v.add("top: empty text", "", False)
    v.add("top: truncated", '{"stop":{}', False)
    v.add("top: trailing garbage", '{"stop":{}}x', False)
    v.add("top: two objects", '{"stop":{}}{"stop":{}}', False)
    v.add("top: surrounding white space", ' \n{"stop":{}}\t\r\n', True, stop)
    v.add("top: case name with escapes", '{"\\u0073top":{}}', True, stop)
    assert len(case_names) == 49
    return v.items


def render(items):
    return "".join(json.dumps(item, ensure_ascii=True) + "\n" for item in items)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    parser.add_argument("--check")
    args = parser.parse_args()
    text = render(make())
    if args.check:
        with open(args.check, encoding="utf-8") as f:
            if f.read() != text:
                print(f"{args.check} is not what msg_variants.py makes", file=sys.stderr)
                return 1
        return 0
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
