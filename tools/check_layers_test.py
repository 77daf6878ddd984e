#!/usr/bin/env python3
"""The layer checker refuses an include that points up and accepts one that points down, and
refuses modules of one layer that include each other in a cycle, within a folder or across
folders."""
import contextlib
import importlib.util
import io
import pathlib
import subprocess
import sys
import tempfile

checker = pathlib.Path(__file__).with_name("check_layers.py")
checker_module = importlib.util.spec_from_file_location("check_layers", checker)
check_layers = importlib.util.module_from_spec(checker_module)
checker_module.loader.exec_module(check_layers)


def ring(folder, stems):
    """Modules of `folder` each including the next one's header from its source, in a ring."""
    stems = sorted(stems)
    return {f"{folder}/{a}.cpp": f'#include "{folder}/{b}.hpp"\n'
            for a, b in zip(stems, stems[1:] + stems[:1])}


# Each case: the files of a tree (path -> text) and the checker's expected exit status.
cases = [
    ({"native-core/a.cpp": '#include "native-ui/model/model.hpp"\n'}, 1),
    ({"session-core/a.cpp": '#include "native-core/storage/local_store.hpp"\n'}, 1),
    ({"native-core/a.cpp": "#include <QString>\n"}, 1),
    ({"native-core/a.cpp": '#include "tests/support/backend.hpp"\n'}, 1),
    ({"native-core/a_test.cpp": '#include "tests/support/backend.hpp"\n'}, 0),
    ({"native-ui/a.cpp": '#include "native-core/storage/local_store.hpp"\n#include <QString>\n'}, 0),
    ({"platform/common/a.cpp": '#include "platform/runtime/runtime.hpp"\n'}, 0),
    ({"platform/desktop/a.cpp": '#include "platform/dbus/connection.hpp"\n'}, 0),
    ({"native-core/a.cpp": '#include "platform/dbus/connection.hpp"\n'}, 1),
    ({"platform/dbus/a.cpp": '#include "platform/ble/central.hpp"\n'}, 1),
    # Two modules, one through its header and the other through its source.
    ({"native-core/x/a.hpp": '#include "native-core/x/b.hpp"\n',
      "native-core/x/b.cpp": '#include "native-core/x/b.hpp"\n#include "native-core/x/a.hpp"\n',
      "native-core/x/b.hpp": ""}, 1),
    # Three modules around a ring.
    ({"native-core/x/a.hpp": '#include "native-core/x/b.hpp"\n',
      "native-core/x/b.hpp": '#include "native-core/x/c.hpp"\n',
      "native-core/x/c.cpp": '#include "native-core/x/a.hpp"\n'}, 1),
    # A module's source includes its own header and others below it: no cycle.
    ({"native-core/x/a.cpp": '#include "native-core/x/a.hpp"\n#include "native-core/x/b.hpp"\n',
      "native-core/x/a.hpp": '#include "native-core/x/b.hpp"\n',
      "native-core/x/b.cpp": '#include "native-core/x/b.hpp"\n'}, 0),
    # A test is a module of its own that nothing includes.
    ({"native-core/x/a_test.cpp": '#include "native-core/x/b.hpp"\n',
      "native-core/x/b.cpp": '#include "native-core/x/a.hpp"\n'}, 0),
    # Modules of different folders of one layer close a cycle as well.
    ({"native-core/x/a.hpp": '#include "native-core/y/b.hpp"\n',
      "native-core/y/b.cpp": '#include "native-core/x/a.hpp"\n'}, 1),
    # A ring through three folders, each module reached through its header.
    ({"native-core/x/a.cpp": '#include "native-core/y/b.hpp"\n',
      "native-core/y/b.hpp": '#include "native-core/z/c.hpp"\n',
      "native-core/z/c.cpp": '#include "native-core/x/a.hpp"\n'}, 1),
    # Modules of one stem in two folders are two modules.
    ({"native-core/x/a.cpp": '#include "native-core/y/a.hpp"\n',
      "native-core/y/a.cpp": '#include "native-core/y/b.hpp"\n',
      "native-core/y/b.cpp": '#include "native-core/x/b.hpp"\n'}, 0),
]
# The list of cycles that were there before the rule, given to the checker in place of its own:
# a listed cycle is let through as it stands, refused once it grows, and refused once it is gone
# while still listed.
known = [{"native-core/x/a", "native-core/x/b"}]
known_cases = [
    (ring("native-core/x", {"a", "b"}), 0),
    (ring("native-core/x", {"a", "b", "grown"}), 1),
    ({"native-core/x/a.cpp": '#include "native-core/x/b.hpp"\n'}, 1),
]


def write(tmp, files):
    for rel, text in files.items():
        path = pathlib.Path(tmp, rel)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def with_known(tmp):
    """The checker's exit status and output over `tmp`, with `known` as its list."""
    check_layers.root = pathlib.Path(tmp).resolve()
    check_layers.KNOWN_CYCLES = known
    with contextlib.redirect_stdout(io.StringIO()) as out:
        status = check_layers.main()
    return status, out.getvalue()


bad = 0
for files, expected in cases:
    with tempfile.TemporaryDirectory() as tmp:
        write(tmp, files)
        run = subprocess.run([sys.executable, str(checker), tmp], capture_output=True, text=True)
        if run.returncode != expected:
            print(f"{sorted(files)}: exit {run.returncode}, expected {expected}\n{run.stdout}")
            bad += 1
for files, expected in known_cases:
    with tempfile.TemporaryDirectory() as tmp:
        write(tmp, files)
        status, output = with_known(tmp)
        if status != expected:
            print(f"{sorted(files)} with {known}: exit {status}, expected {expected}\n{output}")
            bad += 1
sys.exit(1 if bad else 0)
