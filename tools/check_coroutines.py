#!/usr/bin/env python3
"""Fails on the coroutine forms g++ 12 miscompiles.

1. A braced temporary (`Foo{...}`, `f({...})`) or a lambda with captures in a
   statement that contains `co_await`: the temporary is destroyed twice.
2. `co_await` inside the condition of an `if`, `while` or `for`.

The safe form builds the value, or awaits, into a named variable in a statement of
its own (see platform/runtime/runtime.hpp). A variable declared with braces
(`Job job{...};`) is not a temporary and passes.

Usage: check_coroutines.py [root]      scans every .cpp and .hpp below root
       check_coroutines.py FILE...     scans the given files
"""
import pathlib
import sys

SKIP_DIRS = ("build", ".git")
BLOCK_AFTER_KEYWORD = {"else", "do", "try", "mutable", "noexcept", "const", "override", "final",
                       "volatile", "constexpr", "consteval"}
SCOPE_KEYWORDS = {"namespace", "struct", "class", "union", "enum"}
CONDITION_KEYWORDS = {"if", "while", "for"}
# Words that end an expression's start, never part of a type.
NOT_TYPE = {"return", "co_return", "co_await", "co_yield", "throw", "new", "delete", "case",
            "goto", "else", "do", "sizeof", "alignof"}
PUNCT3 = {"...", "<=>", "->*"}
PUNCT2 = {"->", "::", "&&", "||", "==", "!=", "<=", ">=", "++", "--", "+=", "-=", "*=", "/=",
          "%=", "&=", "|=", "^=", "<<", ".*"}


class Token:
    __slots__ = ("text", "line", "match", "block")

    def __init__(self, text, line):
        self.text = text
        self.line = line
        self.match = None  # index of the matching bracket
        self.block = False  # for "{": opens a block (body, scope), not a braced list


def tokenize(src):
    """Tokens of C++ source without comments, literals' contents and preprocessor lines."""
    tokens = []
    i, n, line = 0, len(src), 1
    at_line_start = True
    while i < n:
        c = src[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and at_line_start:
            while i < n and src[i] != "\n":
                if src[i] == "\\" and i + 1 < n and src[i + 1] == "\n":
                    line += 1
                    i += 1
                i += 1
            continue
        at_line_start = False
        if src.startswith("//", i):
            while i < n and src[i] != "\n":
                i += 1
            continue
        if src.startswith("/*", i):
            end = src.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += src.count("\n", i, end)
            i = end
            continue
        if c.isalpha() or c == "_":
            j = i
            while j < n and (src[j].isalnum() or src[j] == "_"):
                j += 1
            word = src[i:j]
            if j < n and src[j] == '"' and word in ("R", "u8R", "uR", "UR", "LR"):
                close = src.find("(", j)
                delim = src[j + 1:close]
                end = src.find(")" + delim + '"', close)
                end = n if end < 0 else end + len(delim) + 2
                line += src.count("\n", i, end)
                tokens.append(Token('""', line))
                i = end
                continue
            if j < n and src[j] in "'\"" and word in ("u8", "u", "U", "L"):
                i = j
                continue
            tokens.append(Token(word, line))
            i = j
            continue
        if c.isdigit() or (c == "." and i + 1 < n and src[i + 1].isdigit()):
            j = i + 1
            while j < n and (src[j].isalnum() or src[j] in "_.'" or
                             (src[j] in "+-" and src[j - 1] in "eEpP")):
                j += 1
            tokens.append(Token("0", line))
            i = j
            continue
        if c in "'\"":
            j = i + 1
            while j < n and src[j] != c:
                if src[j] == "\\":
                    j += 1
                j += 1
            tokens.append(Token('""' if c == '"' else "''", line))
            i = j + 1
            continue
        for size, table in ((3, PUNCT3), (2, PUNCT2)):
            if src[i:i + size] in table:
                tokens.append(Token(src[i:i + size], line))
                i += size
                break
        else:
            tokens.append(Token(c, line))
            i += 1
    return tokens


def match_brackets(tokens):
    """Pairs (), [] and {}; returns False when they do not balance."""
    stack = []
    pairs = {")": "(", "]": "[", "}": "{"}
    for i, t in enumerate(tokens):
        if t.text in "([{" and len(t.text) == 1:
            stack.append(i)
        elif t.text in pairs and len(t.text) == 1:
            if not stack or tokens[stack[-1]].text != pairs[t.text]:
                return False
            j = stack.pop()
            tokens[i].match, tokens[j].match = j, i
    return not stack


def skip_type_backwards(tokens, i):
    """From the last token of a type name, the index just before it (over a::b<c, d>*&)."""
    depth = 0
    while i >= 0:
        t = tokens[i].text
        if t == ">":
            depth += 1
        elif t == "<":
            depth -= 1
        elif t == ")" and tokens[i].match is not None:
            i = tokens[i].match  # decltype(...)
        elif depth == 0 and (t in NOT_TYPE or not (t.isidentifier() or t in ("::", "*", "&", "&&"))):
            return i
        i -= 1
    return i


def classify_braces(tokens):
    """Marks each "{" that opens a block: a body of a function, lambda, control statement or scope."""
    enclosing = []  # opener indices
    for i, t in enumerate(tokens):
        if t.text in (")", "]", "}"):
            if enclosing:
                enclosing.pop()
            continue
        if t.text in ("(", "["):
            enclosing.append(i)
            continue
        if t.text != "{":
            continue
        outer = tokens[enclosing[-1]] if enclosing else None
        in_block = outer is None or (outer.text == "{" and outer.block)
        prev = tokens[i - 1].text if i > 0 else ";"
        if prev in (")", "]") or prev in BLOCK_AFTER_KEYWORD:
            block = True
        elif prev in (";", "{", "}", ":"):
            block = in_block
        elif prev.isidentifier() or prev == ">":
            before = skip_type_backwards(tokens, i - 1)
            lead = tokens[before].text if before >= 0 else ";"
            # `-> Type {` ends a trailing return type; `struct Name {`, `namespace a::b {`.
            block = lead == "->" or any(tokens[k].text in SCOPE_KEYWORDS
                                        for k in range(before + 1, i))
            if not block and in_block and lead in (":", ","):
                # `struct A : public B {`: a base list before a class body.
                k = before
                while k >= 0 and tokens[k].text not in (";", "{", "}"):
                    if tokens[k].text in SCOPE_KEYWORDS:
                        block = True
                        break
                    k -= 1
        else:
            block = False
        t.block = block
        enclosing.append(i)


def is_lambda(tokens, i, end):
    """Whether the "[" at i opens a lambda introducer (with end its "]")."""
    prev = tokens[i - 1].text if i > 0 else ";"
    if prev.isidentifier() and prev not in ("return", "co_return", "co_await", "co_yield"):
        return False  # a subscript, or `auto [a, b]`
    if prev in (")", "]", ">", "[", "&", "&&", "*", "0", '""') or tokens[end + 1].text == "[":
        return False  # a subscript, or an attribute
    nxt = tokens[end + 1].text if end + 1 < len(tokens) else ";"
    return nxt in ("(", "{", "<", "mutable", "->", "constexpr", "noexcept")


def own_tokens(tokens, start, end):
    """Indices in [start, end) outside nested blocks."""
    i = start
    while i < end:
        yield i
        if tokens[i].text == "{" and tokens[i].block:
            i = tokens[i].match + 1  # the block's statements are checked on their own
            continue
        i += 1


def statements(tokens, start, end):
    """Splits the content of a block into statements: index lists of their own tokens."""
    current, depth = [], 0
    for i in own_tokens(tokens, start, end):
        t = tokens[i]
        current.append(i)
        if t.text in ("(", "[") or (t.text == "{" and not t.block):
            depth += 1
        elif t.text in (")", "]") or (t.text == "}" and not tokens[t.match].block):
            depth -= 1
        elif depth == 0 and (t.text == ";" or (t.text == "{" and t.block)):
            yield current
            current = []
    if current:
        yield current


def is_declaration_initializer(tokens, stmt, brace_pos):
    """`Type name{...}` at the top of the statement: a named variable, not a temporary."""
    k = brace_pos - 1
    if k < 0 or not tokens[stmt[k]].text.isidentifier():
        return False
    before = skip_type_backwards(tokens, stmt[k] - 1)
    first = stmt[0]
    if before >= first:
        return False
    # Everything from the statement's start up to the name is a type (at least one token).
    return stmt[k] > first


def check(path, src):
    tokens = tokenize(src)
    if not match_brackets(tokens):
        return []
    tokens.append(Token(";", tokens[-1].line if tokens else 1))
    classify_braces(tokens)
    problems = []
    blocks = [i for i, t in enumerate(tokens) if t.text == "{" and t.block]
    bodies = [(-1, len(tokens) - 1)] + [(i, tokens[i].match) for i in blocks]
    for open_i, close_i in bodies:
        for stmt in statements(tokens, open_i + 1, close_i):
            texts = [tokens[i].text for i in stmt]
            if "co_await" not in texts:
                continue
            line = tokens[stmt[texts.index("co_await")]].line
            for pos, i in enumerate(stmt):
                t = tokens[i]
                if t.text in CONDITION_KEYWORDS:
                    k = pos + 1
                    while k < len(stmt) and tokens[stmt[k]].text in ("constexpr", "!", "consteval"):
                        k += 1
                    if k < len(stmt) and tokens[stmt[k]].text == "(":
                        close = tokens[stmt[k]].match
                        inner = [tokens[j].text for j in own_tokens(tokens, stmt[k] + 1, close)]
                        if "co_await" in inner:
                            problems.append(f"{path}:{t.line}: co_await inside the condition of "
                                            f"`{t.text}`; await into a named variable first")
                elif t.text == "{" and not t.block:
                    if not is_declaration_initializer(tokens, stmt, pos):
                        problems.append(f"{path}:{t.line}: braced temporary in a statement with "
                                        f"co_await (line {line}); build it in a statement of its own")
                elif t.text == "[" and t.match > i + 1 and is_lambda(tokens, i, t.match):
                    problems.append(f"{path}:{t.line}: lambda with captures in a statement with "
                                    f"co_await (line {line}); name it in a statement of its own")
    return problems


def sources(args):
    if len(args) == 1 and pathlib.Path(args[0]).is_dir():
        root = pathlib.Path(args[0]).resolve()
        for path in sorted(root.rglob("*")):
            rel = path.relative_to(root).as_posix()
            if path.suffix in (".cpp", ".hpp") and path.is_file() and not rel.startswith(SKIP_DIRS):
                yield rel, path
    else:
        for arg in args or ["."]:
            path = pathlib.Path(arg)
            if path.is_dir():
                yield from sources([arg])
            else:
                yield arg, path


def main(args):
    problems = []
    for name, path in sources(args):
        problems += check(name, path.read_text(errors="replace"))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
