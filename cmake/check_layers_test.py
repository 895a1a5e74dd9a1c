#!/usr/bin/env python3
"""Cases of cmake/check_layers.py: which includes between folders it lets through. Run by CTest
(Layers.CheckerCases)."""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

# (what, {file: its includes}, a text each complaint must contain, or None when the tree passes)
CASES = [
    ("downwards through every layer",
     {"app/Shell.cpp": ["chat_ui/Chat.h", "backend/backend.h", "screen_parts/Parts.h"],
      "chat_ui/Chat.cpp": ["screen_parts/Parts.h", "services/Manager.h", "platform/ui/view.h"],
      "screen_parts/Parts.cpp": ["services/Manager.h"], "services/Manager.cpp": ["sync/Client.h", "model/Record.h"],
      "sync/Client.cpp": ["store/Table.h"], "store/Table.cpp": ["model/Record.h"],
      "model/Record.cpp": ["platform/foundation/json.h"], "platform/ui/view.cpp": ["platform/foundation/log.h"]},
     None),
    ("a screen library includes another one", {"content_ui/Post.cpp": ["chat_ui/Chat.h"], "chat_ui/Chat.h": []},
     "content_ui/Post.cpp:1: content_ui/ includes from chat_ui/, beside it in the same layer"),
    ("a screen library includes the shell", {"people_ui/Profile.cpp": ["app/Menu.h"], "app/Menu.h": []},
     "people_ui/Profile.cpp:1: people_ui/ (screen libraries) includes from app/, a layer above it"),
    ("the shared screen parts include a screen", {"screen_parts/Cell.cpp": ["people_ui/Profile.h"]},
     "includes from people_ui/, a layer above it"),
    ("the domain managers include the back end", {"services/Session.cpp": ["backend/backend.h"]},
     "services/ includes from backend/, beside it in the same layer"),
    ("the store includes the sync client", {"store/Table.cpp": ["sync/Client.h"]}, "a layer above it"),
    ("platform folders in a circle",
     {"platform/ui/view.cpp": ["platform/text/label.h"], "platform/text/label.cpp": ["platform/ui/view.h"]},
     "in a circle: platform/text/ -> platform/ui/"),
    ("a library includes a test's header", {"services/Manager.cpp": ["tests/support/test_support.h"]},
     "includes from tests/, which no library may include"),
    ("a folder in no layer", {"gadgets/Gadget.cpp": []}, "the folder gadgets/ is in no layer"),
    ("programs include everything, and headers beside a file or of the system are not folders",
     {"tests/app/shell_test.cpp": ["app/Shell.h", "chat_ui/Chat.h"], "tools/main.cpp": ["app/Shell.h"],
      "bench/bench.cpp": ["backend/backend.h"], "chat_ui/Chat.cpp": ["Chat.h", "QWidget", "gtest/gtest.h"]},
     None),
]


def main():
    failures = 0
    for what, files, complaint in CASES:
        with tempfile.TemporaryDirectory() as root:
            # The included headers exist too, except those of the system (gtest/, no folder).
            headers = {header for included in files.values() for header in included
                       if "/" in header and not header.startswith("gtest/")}
            for path in sorted(headers | set(files)):
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write("".join(f'#include "{header}"\n' for header in files.get(path, [])))
            run = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        complaints = run.stderr.strip().splitlines()
        if complaint is None:
            ok = run.returncode == 0 and not complaints
        else:
            ok = run.returncode == 1 and complaints and all(complaint in line or "in a circle" in line
                                                            for line in complaints) and \
                any(complaint in line for line in complaints)
        if not ok:
            failures += 1
            print(f"FAILED: {what}: exit {run.returncode}, expected {complaint!r}, got:\n{run.stderr}", file=sys.stderr)
    print(f"{len(CASES) - failures} of {len(CASES)} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
