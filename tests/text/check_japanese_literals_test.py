#!/usr/bin/env python3
"""The literal check on a small tree: what it must find, what it must let pass, and the list rules."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_japanese_literals.py")

SOURCE = r'''// 日本語のコメントは構わない
/* ブロック
   コメント */ int x = 1'000;
const char* a = "http://example/ 未割り当て";  // a string holding // is no comment
const char* b = "\u672a";
const char* c = "\xe6\x9c\xaa";
const char* d = R"x(生の文字列)x";
const char* e = "plain /* not a comment */ text"; char f = 'a';
int g; // 終わり
'''

EXPECTED = [
    "src/a.cpp:4:",
    "src/a.cpp:5:",
    "src/a.cpp:6:",
    "src/a.cpp:7:",
    "src/clean.cpp: holds no Japanese literal any more",
    "src/gone.cpp: listed in list.txt but not found",
]


def main():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src"))
        os.makedirs(os.path.join(root, "tests"))
        os.makedirs(os.path.join(root, "build-x"))
        files = {
            "src/a.cpp": SOURCE,
            "src/listed.cpp": 'const char* t = "開始";\n',
            "src/clean.cpp": "// 開始\nint y;\n",
            "tests/t.cpp": 'const char* t = "開始";\n',
            "build-x/gen.cpp": 'const char* t = "開始";\n',
        }
        for rel, text in files.items():
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(root, "list.txt"), "w") as f:
            f.write("# comment\nsrc/listed.cpp\nsrc/clean.cpp\nsrc/gone.cpp\n")
        r = subprocess.run([sys.executable, CHECK, root, os.path.join(root, "list.txt")],
                           capture_output=True, text=True)
        lines = [l for l in r.stdout.splitlines() if not l.startswith("User texts")]
        ok = r.returncode == 1 and len(lines) == len(EXPECTED) and all(
            l.startswith(e) for l, e in zip(lines, EXPECTED))
        if not ok:
            print("expected lines starting with:\n  " + "\n  ".join(EXPECTED))
            print(f"got (status {r.returncode}):\n" + r.stdout)
            return 1
    print("the check finds literals, skips comments, tests and build trees, and keeps the list honest")
    return 0


if __name__ == "__main__":
    sys.exit(main())
