#!/usr/bin/env python3
"""Checks that the libraries' folders include each other downwards only.

Usage: check_layers.py <checkout>

Every folder of the checkout that holds library code belongs to one layer of LAYERS (top first). A source or
header may include from its own folder and from the layers below its own, never from its own layer's other
folders or from a layer above. Only the platform layer's folders (platform/<name>) may include each other, and
never in a circle. tests/, tools/, bench/ and fuzz/ are programs over everything and are not checked; no
library includes them. Exits 1 and names each offending include (file, line, folder) when a rule is broken.
Run by CTest (Layers.Check)."""
import os
import re
import sys

# Top first; the README's layout table follows this order.
LAYERS = [
    ("shell", ["app"]),
    ("screen libraries", ["people_ui", "chat_ui", "content_ui", "chat_kit", "chat_engine_ui"]),
    ("shared screen parts", ["screen_parts"]),
    ("domain managers, back end, second chat engine", ["services", "backend", "chat_engine"]),
    ("sync", ["sync"]),
    ("local store", ["store"]),
    ("records", ["model"]),
    ("platform", ["platform/*"]),
]
# Layers whose folders may include each other (without a circle).
OPEN_LAYERS = {"platform"}
# What to do instead, by layer.
HINTS = {"screen libraries": ": a screen opens another one through screen_parts/MyScreenNavigation.h"}
PROGRAMS = {"tests", "tools", "bench", "fuzz"}
# Folders without C++ code of their own (build folders, which hold CMakeCache.txt, are skipped too).
OTHER = {"cmake", "docs", "resources", "scripts"}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def unit_of(relpath):
    """The folder a path belongs to: its first component, or platform/<name>."""
    parts = relpath.split("/")
    if parts[0] == "platform" and len(parts) > 2:
        return "platform/" + parts[1]
    return parts[0]


def layer_of(unit):
    for index, (name, folders) in enumerate(LAYERS):
        for folder in folders:
            if folder == unit or (folder.endswith("/*") and unit.startswith(folder[:-1])):
                return index, name
    return None, None


def includes(root):
    """The folders holding code, and (unit, file, line number, included unit) for every include of a header of a
    checkout folder."""
    tops = {entry for entry in os.listdir(root) if os.path.isdir(os.path.join(root, entry))}
    units, found = set(), []
    for top in sorted(tops - PROGRAMS - OTHER):
        if top.startswith(".") or os.path.exists(os.path.join(root, top, "CMakeCache.txt")):
            continue
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".hpp", ".cc")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                units.add(unit_of(rel))
                with open(path, errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1)
                        if "/" not in target or target.split("/")[0] not in tops:
                            continue  # a system header, or one beside the file
                        found.append((unit_of(rel), rel, number, unit_of(target)))
    return units, found


def circles(edges):
    """Every circle of the graph, each once, as a list of units."""
    seen, found = set(), []

    def visit(unit, path):
        for after in sorted(edges.get(unit, ())):
            if after in path:
                circle = path[path.index(after):]
                key = frozenset(circle)
                if key not in seen:
                    seen.add(key)
                    found.append(circle + [after])
            elif len(path) < 50:
                visit(after, path + [after])

    for unit in sorted(edges):
        visit(unit, [unit])
    return found


def check(root):
    units, found = includes(root)
    errors = [f"the folder {unit}/ is in no layer: add it to LAYERS in {__file__}" for unit in sorted(units)
              if layer_of(unit)[0] is None]
    edges = {}
    for unit, rel, number, target in found:
        if target == unit:
            continue
        edges.setdefault(unit, {}).setdefault(target, f"{rel}:{number}")
        mine, my_layer = layer_of(unit)
        theirs, their_layer = layer_of(target)
        if mine is None:
            continue  # named above
        if theirs is None:
            errors.append(f"{rel}:{number}: includes from {target}/, which no library may include")
        elif theirs < mine:
            errors.append(f"{rel}:{number}: {unit}/ ({my_layer}) includes from {target}/, a layer above it "
                          f"({their_layer})")
        elif theirs == mine and my_layer not in OPEN_LAYERS:
            hint = HINTS.get(my_layer, "")
            errors.append(f"{rel}:{number}: {unit}/ includes from {target}/, beside it in the same layer "
                          f"({my_layer}){hint}")
    for circle in circles(edges):
        steps = ", ".join(f"{a}/ -> {b}/ ({edges[a][b]})" for a, b in zip(circle, circle[1:]))
        errors.append(f"folders include each other in a circle: {steps}")
    return errors


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    errors = check(sys.argv[1])
    for error in errors:
        print(error, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
