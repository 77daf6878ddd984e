#!/usr/bin/env python3
"""The layer checker refuses an include that points up and accepts one that points down."""
import pathlib
import subprocess
import sys
import tempfile

checker = pathlib.Path(__file__).with_name("check_layers.py")
cases = [
    ("native-core/a.cpp", '#include "native-ui/model/model.hpp"\n', 1),
    ("session-core/a.cpp", '#include "native-core/storage/local_store.hpp"\n', 1),
    ("native-core/a.cpp", "#include <QString>\n", 1),
    ("native-core/a.cpp", '#include "tests/support/backend.hpp"\n', 1),
    ("native-core/a_test.cpp", '#include "tests/support/backend.hpp"\n', 0),
    ("native-ui/a.cpp", '#include "native-core/storage/local_store.hpp"\n#include <QString>\n', 0),
    ("platform/common/a.cpp", '#include "platform/runtime/runtime.hpp"\n', 0),
    ("platform/desktop/a.cpp", '#include "platform/dbus/connection.hpp"\n', 0),
    ("native-core/a.cpp", '#include "platform/dbus/connection.hpp"\n', 1),
    ("platform/dbus/a.cpp", '#include "platform/ble/central.hpp"\n', 1),
]
bad = 0
for rel, text, expected in cases:
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp, rel)
        path.parent.mkdir(parents=True)
        path.write_text(text)
        got = subprocess.run([sys.executable, str(checker), tmp], capture_output=True).returncode
        if got != expected:
            print(f"{rel} with {text.strip()!r}: exit {got}, expected {expected}")
            bad += 1
sys.exit(1 if bad else 0)
