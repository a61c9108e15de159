#!/usr/bin/env python3
"""A malformed pins file must stop the configure with a message that names
the fault; a well-formed one must pass.

Usage: pins_configure_check.py CMAKE SOURCE_DIR GOOD_PINS_FILE

Each case edits the good pins file (the one the build itself was configured
with), writes it to a scratch directory and hands it to the configure step's
checker, which must refuse it with one line naming the fault and write no
header. One malformed file then goes through the program's own configure, to
show that VSS_PINS_FILE reaches that step and stops it.
"""

import contextlib
import copy
import importlib.util
import io
import json
import os
import subprocess
import sys
import tempfile

HEADLINE = "VSS_PINS_FILE is not a usable pins file"
EIGHT_GIB = 8 * 1024 * 1024 * 1024


def set_field(table, row, key, value):
    def edit(doc):
        doc[table][row][key] = value
        return doc
    return edit


def swap_rows(table, a, b):
    def edit(doc):
        rows = doc[table]
        rows[a], rows[b] = rows[b], rows[a]
        return doc
    return edit


def drop_row(table):
    def edit(doc):
        doc[table].pop()
        return doc
    return edit


def drop_field(table, row, key):
    def edit(doc):
        del doc[table][row][key]
        return doc
    return edit


def add_top(key):
    def edit(doc):
        doc[key] = []
        return doc
    return edit


def raw(text):
    return lambda _doc: text


def repeat_member(doc):
    # json.dumps cannot write a repeated member; splice one into the text.
    text = json.dumps(doc)
    return text.replace('"byte_length":', '"byte_length": 1, "byte_length":', 1)


DIGEST = "sha256:" + "ab" * 32

# (name, edit of the parsed good file or its text, expected fragment or None
# when the configure must pass)
CASES = [
    ("rows out of platform order", swap_rows("current", 0, 1),
     'current row 1: platform must be "linux/arm64"'),
    ("five rows", drop_row("previous"), '"previous" must be an array of 6 rows'),
    ("digest in capitals", set_field("current", 1, "sha256", DIGEST.upper().replace("SHA256", "sha256")),
     'current row 2 (linux/x86_64): sha256 must be "sha256:" and 64 lowercase hexadecimal digits'),
    ("digest one digit short", set_field("previous", 5, "sha256", DIGEST[:-1]),
     "previous row 6 (windows/x86_64): sha256 must be"),
    ("digest with a line break after it", set_field("current", 0, "sha256", DIGEST + "\n"),
     "current row 1 (linux/arm64): sha256 must be"),
    ("digest without its tag", set_field("current", 0, "sha256", "ab" * 32), "sha256 must be"),
    ("zero length", set_field("current", 2, "byte_length", 0),
     f"current row 3 (macos/arm64): byte_length must be an integer from 1 to {EIGHT_GIB}"),
    ("length past 8 GiB", set_field("current", 2, "byte_length", EIGHT_GIB + 1), "byte_length must be"),
    ("negative length", set_field("current", 2, "byte_length", -5), "byte_length must be"),
    ("fractional length", set_field("current", 2, "byte_length", 1.5), "byte_length must be"),
    ("length as text", set_field("current", 2, "byte_length", "100"), "byte_length must be"),
    ("length as a boolean", set_field("current", 2, "byte_length", True), "byte_length must be"),
    ("empty url", set_field("previous", 0, "url", ""), "previous row 1 (linux/arm64): url must be a non-empty text"),
    ("url with a space", set_field("previous", 0, "url", "https://a b"), "url must hold no white space"),
    ("url with a line break", set_field("previous", 0, "url", "https://a\nb"), "url must hold no white space"),
    ("url not a text", set_field("previous", 0, "url", None), "url must be a non-empty text"),
    ("row without its digest", drop_field("current", 3, "sha256"),
     'current row 4 (macos/x86_64) lacks the member "sha256"'),
    ("row with a member of its own", set_field("current", 3, "member", "package/vexlor"),
     'current row 4 (macos/x86_64) has the unknown member "member"'),
    ("repeated member", repeat_member, 'member "byte_length" is given twice'),
    ("a third table", add_top("next"), 'the top level has the unknown member "next"'),
    ("not JSON", raw('{"current": ['), "not valid JSON"),
    ("not UTF-8", raw(b"\xff\xfe"), "is not UTF-8 text"),
    ("no such file", None, "cannot be read"),
    # The bounds themselves are accepted.
    ("lengths 1 and 8 GiB", lambda doc: set_field("current", 0, "byte_length", EIGHT_GIB)(
        set_field("current", 1, "byte_length", 1)(doc)), None),
    ("the build's own file", lambda doc: doc, None),
]


def load_checker(source):
    spec = importlib.util.spec_from_file_location("pinned_builds", os.path.join(source, "cmake", "pinned_builds.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write_pins(path, content):
    mode = "wb" if isinstance(content, bytes) else "w"
    with open(path, mode) as f:
        f.write(content)


def run_checker(checker, pins, header):
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors):
        status = checker.main(["pinned_builds.py", pins, header])
    return status, errors.getvalue()


def judge_checker(name, status, message, header_written, expected):
    if expected is None:
        if status != 0 or not header_written:
            return f"{name}: refused: {message}"
        return None
    if status == 0:
        return f"{name}: accepted"
    if header_written:
        return f"{name}: refused but wrote the header"
    if expected not in message or message.count("\n") != 1:
        return f"{name}: refused without the one-line message {expected!r}: {message!r}"
    return None


def main(argv):
    cmake, source, good_file = argv[1], argv[2], argv[3]
    with open(good_file, encoding="utf-8") as f:
        good = json.load(f)
    checker = load_checker(source)
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for index, (name, edit, expected) in enumerate(CASES):
            pins = os.path.join(scratch, f"pins-{index}.json")
            header = os.path.join(scratch, f"header-{index}.hpp")
            if edit is not None:
                content = edit(copy.deepcopy(good))
                write_pins(pins, content if isinstance(content, (str, bytes)) else json.dumps(content))
            status, message = run_checker(checker, pins, header)
            fault = judge_checker(name, status, message, os.path.exists(header), expected)
            if fault:
                failures.append(fault)

        # The program's own configure stops on a malformed file, with the
        # checker's message under its headline.
        pins = os.path.join(scratch, "program-pins.json")
        write_pins(pins, json.dumps(set_field("current", 1, "byte_length", 0)(copy.deepcopy(good))))
        run = subprocess.run(
            [cmake, "-S", source, "-B", os.path.join(scratch, "program"), f"-DVSS_PINS_FILE={pins}",
             "-DVSS_TESTS=OFF"],
            capture_output=True, text=True, timeout=300)
        output = run.stdout + run.stderr
        expected = "current row 2 (linux/x86_64): byte_length must be an integer from 1 to"
        if run.returncode == 0:
            failures.append("the program's configure passed a malformed pins file")
        elif HEADLINE not in output or expected not in output:
            failures.append(f"the program's configure failed without the expected message:\n{output}")

    total = len(CASES) + 1
    for fault in failures:
        print(fault)
    print(f"{total - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
