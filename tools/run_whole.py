#!/usr/bin/env python3
"""Runs every test binary of a build whole: one process for all of a binary's tests, in an order
shuffled by a seed, where ctest runs each test in a process of its own. A test that depends on the
tests before it, or on running first in its process, fails here and not under ctest.

  tools/run_whole.py <build dir> [--seed N] [--repeat N] [--jobs N] [--limit SECONDS]
                     [-L <label regex>] [-R <binary name regex>]

The binaries, their environment and working directory are the ones ctest runs the tests with
(`ctest --show-only=json-v1`, filtered by label as ctest's -L is). Each binary's output goes to
<build dir>/Testing/whole/<binary>.log; the output of the tests that failed is printed. A binary
still running after --limit seconds is killed and reported with the test it was in. The seed is
printed, so a failing order can be run again; with --repeat every test runs that many times.
Exits 1 when a binary failed.
"""

import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path


def binaries(build, labels):
    """Each test binary ctest knows, with the environment and directory it runs its tests in."""
    args = ["ctest", "--show-only=json-v1"]
    if labels:
        args += ["-L", labels]
    # A binary that is not built is left out: ctest lists no test of it (and says why).
    listed = subprocess.run(args, cwd=build, capture_output=True, text=True)
    if listed.stderr:
        print(listed.stderr, end="", file=sys.stderr)
    found = {}
    for test in json.loads(listed.stdout or "{}").get("tests", []):
        command = test.get("command") or []
        if len(command) < 2 or not any(a.startswith("--gtest_filter=") for a in command[1:]):
            continue  # not a GoogleTest case (the layer and coroutine checks)
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        found.setdefault(command[0], {
            "environment": properties.get("ENVIRONMENT", []),
            "directory": properties.get("WORKING_DIRECTORY", str(Path(command[0]).parent)),
        })
    return found


def failed_sections(log):
    """The output of each test that failed, from its RUN line to its FAILED line."""
    sections, current = [], None
    for line in log.splitlines():
        if line.startswith("[ RUN      ] "):
            current = [line]
        elif current is not None:
            current.append(line)
            if line.startswith("[  FAILED  ] "):
                sections.append("\n".join(current))
                current = None
            elif line.startswith("[       OK ] ") or line.startswith("[  SKIPPED ] "):
                current = None
    return sections, current


def run_one(binary, setup, args, logs):
    name = Path(binary).name
    log_path = logs / (name + ".log")
    environment = dict(os.environ)
    for assignment in setup["environment"]:
        key, _, value = assignment.partition("=")
        environment[key] = value
    command = [binary, "--gtest_shuffle", f"--gtest_random_seed={args.seed}",
               f"--gtest_repeat={args.repeat}", "--gtest_also_run_disabled_tests"]
    started = time.monotonic()
    with open(log_path, "w") as log:
        log.write(" ".join(command) + "\n")
        log.flush()
        child = subprocess.Popen(command, cwd=setup["directory"], env=environment,
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        try:
            status = child.wait(timeout=args.limit)
            timed_out = False
        except subprocess.TimeoutExpired:
            timed_out = True
            # The binary and whatever it started (servers, displays, companions) go together.
            os.killpg(child.pid, signal.SIGKILL)
            status = child.wait()
    seconds = time.monotonic() - started
    output = log_path.read_text(errors="replace")
    sections, unfinished = failed_sections(output)
    report = []
    if timed_out:
        report.append(f"FAIL {name}: still running after {args.limit} s, killed "
                      f"({seconds:.0f} s, log {log_path})")
        if unfinished:
            report.append("in the test that never ended:\n" + "\n".join(unfinished[-40:]))
    elif status != 0:
        report.append(f"FAIL {name}: exit status {status} ({seconds:.0f} s, log {log_path})")
        if unfinished and not sections:
            report.append("it ended in this test:\n" + "\n".join(unfinished[-40:]))
    else:
        summary = re.findall(r"^\[==========\] (\d+) tests? from .* ran\.", output, re.M)
        count = sum(int(n) for n in summary)
        report.append(f"PASS {name}: {count} test runs ({seconds:.0f} s)")
    report.extend(sections)
    return status == 0 and not timed_out, "\n".join(report)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--seed", type=int, default=None,
                        help="GoogleTest's shuffle seed, 1 to 99999 (default: a random one)")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--limit", type=int, default=1800,
                        help="seconds a binary may run before it is killed")
    parser.add_argument("-L", dest="labels", default=None)
    parser.add_argument("-R", dest="names", default=None)
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randint(1, 99999)
    if not 1 <= args.seed <= 99999:
        parser.error("the seed is a number from 1 to 99999")

    build = Path(args.build).resolve()
    found = binaries(build, args.labels)
    if args.names:
        found = {b: s for b, s in found.items() if re.search(args.names, Path(b).name)}
    if not found:
        print("no test binaries found in", build, file=sys.stderr)
        return 1
    logs = build / "Testing" / "whole"
    logs.mkdir(parents=True, exist_ok=True)
    print(f"Running {len(found)} test binaries whole, shuffled with seed {args.seed}, "
          f"{args.repeat} time(s) each (again in this order: --seed {args.seed})", flush=True)
    passed = True
    # The longest binaries first would be best; ctest's order (by folder) is close enough.
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        runs = [pool.submit(run_one, b, s, args, logs) for b, s in sorted(found.items())]
        for run in runs:
            ok, report = run.result()
            passed = passed and ok
            print(report, flush=True)
    print(("All" if passed else "Not all") + f" test binaries passed whole (seed {args.seed})")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
