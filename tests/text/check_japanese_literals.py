#!/usr/bin/env python3
"""Fails when a source file holds a Japanese literal: user texts belong in the catalogues.

   check_japanese_literals.py SOURCE_DIR NOT_YET_CONVERTED_LIST

Every *.cpp and *.h under SOURCE_DIR is read as C++: comments are skipped, and the code with its
string and character literals (escapes decoded, so "\\u672a" counts too) is searched for kana, CJK
ideographs, CJK punctuation and full-width forms. Japanese in comments is fine; in code it is a
text that some language would show untranslated. tests/ (expected texts), bench/ (sample data
measured for speed) and po/ (the catalogues) are not sources of user texts and are not read.

The list names files that still hold Japanese literals until their conversion, one path a line.
A listed file that no longer holds any, or no longer exists, fails the check as well, so the list
only ever shrinks.
"""
import os
import re
import sys

SKIP_DIRS = {"tests", "bench", "po", ".git", "out", ".cache"}

JAPANESE = re.compile(
    "[\u3000-\u303f"  # CJK symbols and punctuation
    "\u3040-\u309f"  # hiragana
    "\u30a0-\u30ff"  # katakana
    "\u31f0-\u31ff"  # katakana phonetic extensions
    "\u3400-\u4dbf"  # CJK extension A
    "\u4e00-\u9fff"  # CJK unified ideographs
    "\uf900-\ufaff"  # CJK compatibility ideographs
    "\uff00-\uffef]"  # half-width and full-width forms
)


def decode_escapes(body):
    """The text a literal's body stands for, as far as it matters here."""
    out = bytearray()
    i = 0
    raw = body.encode("utf-8")
    while i < len(raw):
        c = raw[i]
        if c != 0x5C or i + 1 >= len(raw):  # not a backslash
            out.append(c)
            i += 1
            continue
        e = chr(raw[i + 1])
        if e in "uU":
            n = 4 if e == "u" else 8
            digits = raw[i + 2:i + 2 + n].decode("ascii", "replace")
            try:
                out += chr(int(digits, 16)).encode("utf-8")
                i += 2 + n
                continue
            except ValueError:
                pass
        if e == "x":
            m = re.match(rb"[0-9a-fA-F]+", raw[i + 2:])
            if m:
                out.append(int(m.group(0), 16) & 0xFF)
                i += 2 + len(m.group(0))
                continue
        out += raw[i:i + 2]
        i += 2
    return out.decode("utf-8", "replace")


def without_comments(text):
    """The source with its comments blanked out (newlines kept, so positions keep their line), and
    (position, decoded text) for each string and character literal."""
    out = list(text)
    literals = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i) or text.startswith("/*", i):
            if text[i + 1] == "/":
                end = text.find("\n", i)
                end = n if end < 0 else end
            else:
                end = text.find("*/", i + 2)
                end = n if end < 0 else end + 2
            for k in range(i, end):
                if out[k] != "\n":
                    out[k] = " "
            i = end
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, i + raw.end())
            end = n if end < 0 else end
            literals.append((i, text[i + raw.end():end]))
            i = end + len(close)
            continue
        c = text[i]
        # A quote after a digit is a digit separator (1'000), not a character literal.
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            literals.append((i, decode_escapes(text[i + 1:j])))
            i = j + 1
            continue
        i += 1
    return "".join(out), literals


def offending_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    code, literals = without_comments(text)
    hits = {}
    for m in JAPANESE.finditer(code):
        hits.setdefault(code.count("\n", 0, m.start()) + 1, None)
    for pos, decoded in literals:
        if JAPANESE.search(decoded):
            hits.setdefault(code.count("\n", 0, pos) + 1, None)
    lines = text.splitlines()
    return [(line, lines[line - 1].strip()[:100]) for line in sorted(hits)]


def main():
    root, list_path = sys.argv[1], sys.argv[2]
    pending = set()
    with open(list_path, encoding="utf-8") as f:
        for entry in f:
            entry = entry.split("#", 1)[0].strip()
            if entry:
                pending.add(entry)

    failed = False
    holding = set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(
            d for d in dirnames
            if not (rel_dir == "." and (d in SKIP_DIRS or d.startswith("build")))
            and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
        for name in sorted(filenames):
            if not name.endswith((".cpp", ".h")):
                continue
            rel = os.path.normpath(os.path.join(rel_dir, name))
            found = offending_lines(os.path.join(dirpath, name))
            if not found:
                continue
            holding.add(rel)
            if rel in pending:
                continue
            failed = True
            for line, piece in found:
                print(f"{rel}:{line}: Japanese outside a comment: {piece}")

    for rel in sorted(pending - holding):
        failed = True
        if os.path.exists(os.path.join(root, rel)):
            print(f"{rel}: holds no Japanese literal any more; take it off {os.path.basename(list_path)}")
        else:
            print(f"{rel}: listed in {os.path.basename(list_path)} but not found")
    if failed:
        print("User texts go through Tr/QTr with an English msgid; the Japanese text goes into po/ja.po "
              "(scripts/update-po.sh).")
        return 1
    print(f"no Japanese literal outside the catalogues ({len(pending)} files still to convert)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
