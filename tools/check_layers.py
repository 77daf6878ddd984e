#!/usr/bin/env python3
"""Fails when an include reaches into a layer above the file's own.

Layers, bottom first: platform/runtime and platform/common, the D-Bus driver
(platform/dbus, for the Bluetooth and desktop layers only), the other platform layers, session-core, native-core, native-ui, native-app. Qt is reachable only
from platform/ui, native-ui and native-app.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()

BASE = {"platform/runtime", "platform/common"}
PLATFORM_CORE = BASE | {"platform/ble", "platform/desktop"}
ALLOWED = {
    "platform/runtime": BASE,
    "platform/common": BASE,
    "platform/dbus": BASE | {"platform/dbus"},
    "platform/ble": BASE | {"platform/dbus", "platform/ble"},
    "platform/desktop": BASE | {"platform/dbus", "platform/desktop"},
    "platform/ui": BASE | {"platform/ui"},
    "session-core": BASE | {"session-core"},
    "native-core": PLATFORM_CORE | {"session-core", "native-core"},
    "native-ui": PLATFORM_CORE | {"platform/ui", "session-core", "native-core", "native-ui"},
    "native-app": PLATFORM_CORE | {"platform/ui", "session-core", "native-core", "native-ui", "native-app"},
}
QT_ALLOWED = {"platform/ui", "platform/desktop", "native-ui", "native-app"}
LAYERS = sorted(ALLOWED, key=len, reverse=True)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def layer_of(rel: str):
    for layer in LAYERS:
        if rel == layer or rel.startswith(layer + "/"):
            return layer
    return None


def main() -> int:
    failures = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".h"} or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        if rel.startswith(("build", ".git")):
            continue
        own = layer_of(rel)
        if own is None:
            continue
        # Tests, and the fixtures only tests include.
        is_test = rel.endswith(("_test.cpp", "_test.hpp", "_fixture.hpp"))
        for kind, target in INCLUDE.findall(path.read_text(errors="replace")):
            if kind == "<":
                if re.match(r"Q[A-Za-z]*(/|$)", target) and own not in QT_ALLOWED:
                    failures.append(f"{rel}: Qt header <{target}> in a layer without Qt")
                continue
            if target.startswith("tests/support/"):
                if not is_test:
                    failures.append(f"{rel}: test helpers included outside a test")
                continue
            other = layer_of(target)
            if other is None:
                continue
            if other not in ALLOWED[own]:
                failures.append(f"{rel}: includes {target} from {other}, above or beside {own}")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
