#!/usr/bin/env python3
"""Fails when an include reaches into a layer above the file's own, or when modules of one layer
include each other in a cycle (whichever folders of the layer they sit in).

Layers, bottom first: platform/runtime and platform/common, the D-Bus driver
(platform/dbus, for the Bluetooth and desktop layers only), the other platform layers, session-core, native-core, native-ui, native-app. Qt is reachable only
from platform/ui, native-ui and native-app.

A module is the .hpp/.cpp pair of one stem in one folder, named by its path without the suffix
(its test, a_test.cpp, is a module of its own that nothing includes, so tests never close a
cycle).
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
# Cycles that were there before the rule, each exactly as it stands (a set of modules): none may
# grow, and each entry goes once its cycle is broken (the check says so). No new one may be
# added here.
KNOWN_CYCLES = []
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def layer_of(rel: str):
    for layer in LAYERS:
        if rel == layer or rel.startswith(layer + "/"):
            return layer
    return None


def module_cycles(edges):
    """The strongly connected groups of more than one module (Tarjan), each sorted."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(edges.get(node, ())):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(groups)


def main() -> int:
    failures = []
    # module -> the modules of its own layer that its .hpp and .cpp include
    edges = {}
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
        name = rel.rsplit(".", 1)[0]
        module = edges.setdefault(name, set())
        for kind, target in INCLUDE.findall(path.read_text(errors="replace")):
            target_name = target.rsplit(".", 1)[0]
            if kind == '"' and layer_of(target) == own and target_name != name:
                module.add(target_name)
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
    known = [set(modules) for modules in KNOWN_CYCLES]
    for group in module_cycles(edges):
        if set(group) in known:
            known.remove(set(group))
            continue
        failures.append(f"modules include each other in a cycle: {', '.join(group)}")
    for modules in known:
        if all((root / module).parent.is_dir() for module in modules):
            names = ", ".join(sorted(modules))
            failures.append(f"the known cycle {names} is gone; remove it from KNOWN_CYCLES")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
