#!/usr/bin/env python3
"""The coroutine checker refuses each miscompiled form and passes ordinary code."""
import pathlib
import subprocess
import sys
import tempfile

checker = pathlib.Path(__file__).with_name("check_coroutines.py")


def body(text):
    return "Task<void> f(Db db) {\n" + text + "\n}\n"


refused = [
    body("co_await tx.send(Event{\"a\", 1});"),
    body("auto r = co_await run(slots, Parse{std::move(b)},\n    Error::Decode);"),
    body("co_await tx.send({1, 2});"),
    body("co_return co_await run(\n  Job{\n    1},\n  2);"),
    body("auto n = co_await rt::blocking([db] { return db->work(); });"),
    body("co_await rt::blocking([&] {\n  work();\n});"),
    body("auto n = co_await rt::blocking([db = std::move(db)]() mutable { return 1; });"),
    body("if (co_await ready()) { go(); }"),
    body("if (auto v = co_await rx.recv(); v) {}"),
    body("while (!co_await done()) {}"),
    body("for (auto& x : co_await list()) use(x);"),
    body("do { step(); } while (co_await more());"),
    body("if (a) {\n  co_await f(Foo{});\n}"),
    body("co_await spawn([x]() -> Task<void> { co_await y(); }());"),
    "auto f = [](int x) -> Task<int> { co_return co_await g(Foo{x}); };\n",
]
accepted = [
    body("Event e{\"a\", 1};\nco_await tx.send(std::move(e));"),
    body("auto job = rt::blocking([db] { return db->work(); });\nint n = co_await std::move(job);"),
    body("bool ok = co_await ready();\nif (ok) { go(); }"),
    body("std::optional<Job> job{co_await rx.recv()};"),
    body("auto [a, b] = co_await both();\nint x = v[a];\nco_await f(v[1], [] { return 1; });"),
    body("if (x) {\n  Foo y{1};\n}\nco_await g(y);"),
    body("for (;;) {\n  auto v = co_await rx.recv();\n  if (!v) break;\n}"),
    body("co_return std::unexpected(Error(\"a\"));\n[[maybe_unused]] auto r = co_await g();"),
    body("const auto x = 1'000'000; // { [db] co_await\nauto s = \"{ [x] } co_await \";"),
    body("spawn([x]() -> Task<void> { co_await y(); }());"),
    "struct A : B { int x{0}; };\nnamespace a::b {\nTask<int> f() {\n  co_return co_await g();\n}\n}\n",
    "#define X(a) if (co_await a) { Foo{}; }\nint y = 1;\n",
    "R\"(co_await f(Foo{}))\";\n",
]

sys.path.insert(0, str(checker.parent))
import check_coroutines  # noqa: E402

bad = 0
for text, expected in [(t, True) for t in refused] + [(t, False) for t in accepted]:
    problems = check_coroutines.check("a.cpp", text)
    if bool(problems) != expected:
        print(f"{'passed' if expected else 'refused'}, expected otherwise:\n{text}{problems}")
        bad += 1

# The command fails on a tree holding a refused form and passes on one without.
for text, expected in ((refused[0], 1), (accepted[0], 0)):
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp, "native-core", "a.cpp")
        path.parent.mkdir(parents=True)
        path.write_text(text)
        got = subprocess.run([sys.executable, str(checker), tmp], capture_output=True).returncode
        if got != expected:
            print(f"exit {got}, expected {expected}")
            bad += 1
sys.exit(1 if bad else 0)
