#!/usr/bin/env python3
"""check_unity_names.py TARGET FILE...: fails when two source files of one
unity-built target define the same file-local name.
check_unity_names.py --leave-out FILE...: prints the files to leave out of the
unity build so that the others share no file-local name.

A unity build compiles several .cpp files of a target as one: names each file
keeps to itself (in an unnamed namespace, `static`, or `const`/`constexpr`
variables at namespace scope, `#define`s) then meet, and so do classes defined
at namespace scope, unscoped enums' enumerators and using-declarations.
Same-named variables or types fail to compile with a message that does not say
why, and same-named functions may silently overload each other, so a call
picks the other file's helper. This check names both files and the fix before
the compiler runs. It skips forward declarations, aliases repeated for the
same thing, and macros in capitals such as TEST(...).
"""
import re
import sys

KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "alignof", "noexcept", "static_assert",
            "operator", "requires", "explicit", "template", "typename", "const", "constexpr", "static", "inline",
            "auto", "void"}


def strip(text):
    """Removes comments, string and character literals and preprocessor lines
    (keeping #define names, which leak into the next file too)."""
    out, i, n = [], 0, len(text)
    defines = []
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            out.append('""')
            i = n if end < 0 else end + len(m.group(1)) + 2
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        elif c == "#" and (i == 0 or text[i - 1] == "\n"):
            j = i
            while True:  # continued lines
                j = text.find("\n", j)
                if j < 0 or text[j - 1] != "\\":
                    break
                j += 1
            line = text[i:n if j < 0 else j]
            m = re.match(r"#\s*define\s+(\w+)", line)
            if m:
                defines.append(m.group(1))
            m = re.match(r"#\s*undef\s+(\w+)", line)
            if m and m.group(1) in defines:
                defines.remove(m.group(1))
            i = n if j < 0 else j
        else:
            out.append(c)
            i += 1
    return "".join(out), defines


def skip_block(s, i):
    """Index after the brace block that opens at s[i]."""
    depth = 0
    while i < len(s):
        if s[i] == "{":
            depth += 1
        elif s[i] == "}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def declared_name(head, has_body):
    """The name a namespace-scope declaration defines, or None."""
    head = re.sub(r"\[\[.*?\]\]", " ", head).strip()
    head = re.sub(r"^template\s*<.*?>\s*(?=[A-Za-z_])", "", head, flags=re.S)
    if not head or head.startswith(("using", "typedef", "extern", "friend", "static_assert", "namespace")):
        return None
    m = re.match(r"(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(\w+)", head)
    if m:
        return m.group(1) if has_body or ":" in head[m.end():] else None
    # A function: the name before its parameter list; a variable: the name
    # before its initialiser.
    depth, i = 0, 0
    while i < len(head):
        c = head[i]
        if c in "<":
            depth += 1
        elif c in ">" and depth:
            depth -= 1
        elif depth == 0 and c in "(=[{;":
            before = re.findall(r"[A-Za-z_]\w*", head[:i])
            if not before:
                return None
            name = before[-1]
            if "operator" in head[:i].split()[-1:] or re.search(r"\boperator\s*\S*$", head[:i]):
                return None
            # TEST(...), TEST_F(...) and other macros in capitals define nothing file-local.
            if c == "(" and len(name) >= 4 and re.fullmatch(r"[A-Z][A-Z0-9_]*", name):
                return None
            return None if name in KEYWORDS else name
        i += 1
    before = re.findall(r"[A-Za-z_]\w*", head)
    return before[-1] if before and before[-1] not in KEYWORDS else None


_cache = {}


def file_locals(path):
    if path not in _cache:
        _cache[path] = read_locals(path)
    return _cache[path]


def read_locals(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        s, defines = strip(f.read())
    names = set(defines)

    def walk(i, end, anonymous):
        start = i
        while i < end:
            c = s[i]
            if c == ";":
                head = s[start:i].strip()
                note(head, anonymous, False)
                start = i + 1
            elif c == "{":
                head = s[start:i].strip()
                m = re.match(r"(inline\s+)?namespace\b\s*([\w:]*)\s*$", head)
                close = skip_block(s, i)
                if m:
                    walk(i + 1, close - 1, anonymous or not m.group(2))
                else:
                    note(head, anonymous, True)
                    enumerators(head, s[i + 1:close - 1])
                    # A class or a braced variable may end with ';'.
                    j = close
                    while j < end and s[j].isspace():
                        j += 1
                    if j < end and s[j] == ";":
                        close = j + 1
                i = close
                start = i
                continue
            elif c == "}":
                start = i + 1
            i += 1

    def enumerators(head, body):
        # An unscoped enum's enumerators belong to the enclosing namespace: two files' `Name` meet.
        if re.match(r"enum\b(?!\s+(class|struct)\b)", head):
            for item in body.split(","):
                m = re.match(r"\s*([A-Za-z_]\w*)", item)
                if m:
                    names.add(m.group(1))

    def note(head, anonymous, has_body):
        if not head or head.startswith("extern"):
            return
        # A using-declaration may repeat another file's, but meets a helper of that name.
        used = re.match(r"using\s+((?:\w+\s*::\s*)+(\w+))$", head)
        if used and not has_body:
            names.add(used.group(2) + " = " + re.sub(r"\s+", "", used.group(1)))
            return
        # Aliases may repeat, but only for the same thing: the target is part of the name.
        alias = re.match(r"(?:namespace|using)\s+(\w+)\s*=\s*(.+)$", head, flags=re.S)
        if alias and not has_body:
            names.add(alias.group(1) + " = " + " ".join(alias.group(2).split()))
            return
        local = anonymous or re.match(r"static\b(?!_assert)", head) or re.match(r"(constexpr|const)\b", head)
        # A class defined at namespace scope of two files breaks the one-definition rule anyway.
        local = local or (has_body and re.match(r"(class|struct|union|enum)\b", head))
        if local and re.match(r"(constexpr|const)\b", head) and "(" in head.split("=")[0] and has_body:
            local = anonymous  # a constexpr function at namespace scope is not file-local
        if not local:
            return
        name = declared_name(head, has_body)
        if name:
            names.add(name)

    walk(0, len(s), False)
    return names


def clashes_of(files):
    """(name, earlier file, later file) for every file-local name a later file repeats."""
    owner, clashes = {}, []
    for path in files:
        for entry in sorted(file_locals(path)):
            name, _, target = entry.partition(" = ")
            if name in owner and owner[name][0] != path and (not target or owner[name][1] != target):
                clashes.append((name, owner[name][0], path))
            else:
                owner.setdefault(name, (path, target))
    return clashes


def main(argv):
    if len(argv) >= 2 and argv[1] == "--leave-out":
        # For the configure step: the files to compile on their own, so that the
        # rest share no file-local name (printed as a CMake list).
        files, left_out = argv[2:], []
        while True:
            clashes = clashes_of([f for f in files if f not in left_out])
            if not clashes:
                break
            left_out.append(clashes[0][2])
        print(";".join(left_out), end="")
        return 0
    if len(argv) < 2:
        print(__doc__)
        return 2
    target, files = argv[1], argv[2:]
    clashes = clashes_of(files)
    for name, first, second in clashes:
        print(f"{second}: error: '{name}' is file-local here and in {first}; {target} is a unity build, which "
              f"compiles them together: rename one (e.g. prefix it with its file's subject) or move a shared helper "
              f"to a header; or re-run cmake, which then compiles the file on its own (README, Developer notes, "
              f"Unity builds)", file=sys.stderr)
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
