#!/usr/bin/env python3
"""Cases of cmake/check_unity_names.py: which pairs of files may share a unity
batch. Run by CTest (UnityNames.Check)."""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_unity_names.py")

# (what, first file, second file, clash expected)
CASES = [
    ("static helpers overload each other", "static int scale(int v) { return v; }\n",
     "static double scale(double v) { return v; }\n", True),
    ("helpers in unnamed namespaces", "namespace {\nint helper() { return 1; }\n}  // namespace\n",
     "namespace x {\nnamespace {\nbool helper(int) { return true; }\n}  // namespace\n}  // namespace x\n", True),
    ("constants at namespace scope", "namespace a {\nconstexpr char kKey[] = \"one\";\n}\n",
     "namespace a {\nconst int kKey = 2;\n}\n", True),
    ("macros", "#define LIMIT 3\n", "#define LIMIT 4\n", True),
    ("classes at namespace scope", "struct Fixture {\n    int a;\n};\n",
     "class Fixture : public Base {\n};\n", True),
    ("a macro undefined again", "#define LOCAL 1\n#undef LOCAL\n", "#define LOCAL 2\n", False),
    ("forward declarations", "struct Shared;\n", "struct Shared;\nvoid use(Shared*);\n", False),
    ("aliases of different things", "namespace {\nnamespace code = a::errors;\n}\n",
     "namespace {\nnamespace code = b::errors;\n}\n", True),
    ("the same alias", "namespace {\nusing Json = pf::Json;\n}\n", "namespace {\nusing Json = pf::Json;\n}\n", False),
    ("test macros", "namespace {\nTEST(Suite, One) { EXPECT_EQ(1, 1); }\n}\n",
     "namespace {\nTEST(Suite, Two) { EXPECT_EQ(2, 2); }\n}\n", False),
    ("members, locals and texts", "void A::run() {\n    static int count = 0;\n    const char* s = \"static int x;\";\n}\n",
     "void B::run() {\n    static int count = 1;\n}\n// static int count;\n", False),
    ("a using-declaration and a helper of that name", "namespace {\nusing pf::textOf;\n}\n",
     "namespace {\nstd::string textOf(int v) { return {}; }\n}\n", True),
    ("the same using-declaration", "namespace {\nusing pf::textOf;\n}\n", "namespace {\nusing pf :: textOf;\n}\n",
     False),
    ("enumerators of unscoped enums", "namespace {\nenum Section { Name = 0, Picture = 1 };\n}\n",
     "namespace {\nenum Rows { People, Name };\n}\n", True),
    ("enumerators of scoped enums", "enum class Section { Name };\n", "enum class Rows : int { Name };\n", False),
    ("functions with external linkage", "namespace a {\nint shared() { return 1; }\n}\n",
     "namespace b {\nint shared() { return 2; }\n}\n", False),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, (what, first, second, clash) in enumerate(CASES):
            paths = []
            for j, text in enumerate((first, second)):
                path = os.path.join(tmp, f"case{i}_{j}.cpp")
                with open(path, "w") as f:
                    f.write(text)
                paths.append(path)
            check = subprocess.run([sys.executable, CHECKER, "target", *paths], capture_output=True, text=True)
            leave_out = subprocess.run([sys.executable, CHECKER, "--leave-out", *paths], capture_output=True,
                                       text=True)
            found = check.returncode != 0
            named = os.path.basename(paths[0]) in check.stderr and os.path.basename(paths[1]) in check.stderr
            left = leave_out.stdout.split(";") if leave_out.stdout else []
            ok = found == clash and (named or not clash) and left == ([paths[1]] if clash else [])
            if not ok:
                failures += 1
                print(f"FAIL {what}: clash expected {clash}, reported {found}, left out {left}\n{check.stderr}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
