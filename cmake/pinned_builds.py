#!/usr/bin/env python3
"""Checks a pins file and turns it into the header of pinned build data.

Usage: pinned_builds.py PINS_FILE OUTPUT_HEADER

The pins file carries the release data of the two pinned versions of the
harness program: {"current": [6 rows], "previous": [6 rows]}, each row
{"platform", "url", "sha256", "byte_length"} in the fixed platform order.
Everything else about the pins (versions, program, members, kinds) is fixed
in the code; the code also asserts at compile time that the platforms written
here are its own, in its own order.

On any fault the script prints one line naming the file and the fault on
standard error, writes nothing and exits with status 1. The header is
rewritten only when its text changes, so a reconfigure rebuilds nothing.
"""

import json
import re
import sys

PLATFORMS = (
    "linux/arm64",
    "linux/x86_64",
    "macos/arm64",
    "macos/x86_64",
    "windows/arm64",
    "windows/x86_64",
)
TABLES = ("current", "previous")
ROW_MEMBERS = ("platform", "url", "sha256", "byte_length")
MAX_BYTE_LENGTH = 8 * 1024 * 1024 * 1024
DIGEST = re.compile(r"sha256:[0-9a-f]{64}")


class PinsFault(Exception):
    pass


def unique_members(pairs):
    members = {}
    for key, value in pairs:
        if key in members:
            raise PinsFault(f'member "{key}" is given twice')
        members[key] = value
    return members


def reject_constant(name):
    raise PinsFault(f"{name} is not a JSON number this file accepts")


def check_members(where, value, expected):
    if not isinstance(value, dict):
        raise PinsFault(f"{where} must be a JSON object")
    for key in value:
        if key not in expected:
            raise PinsFault(f'{where} has the unknown member "{key}"')
    for key in expected:
        if key not in value:
            raise PinsFault(f'{where} lacks the member "{key}"')


def check_url(where, url):
    if not isinstance(url, str) or not url:
        raise PinsFault(f"{where}: url must be a non-empty text")
    try:
        url.encode("utf-8")
    except UnicodeEncodeError:
        raise PinsFault(f"{where}: url must be valid Unicode text") from None
    for ch in url:
        if ch.isspace() or ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F:
            raise PinsFault(f"{where}: url must hold no white space or control characters")


def check_row(table, index, row):
    platform = PLATFORMS[index]
    where = f"{table} row {index + 1} ({platform})"
    check_members(where, row, ROW_MEMBERS)
    if row["platform"] != platform:
        raise PinsFault(
            f'{table} row {index + 1}: platform must be "{platform}" (rows stand in the order '
            f'{", ".join(PLATFORMS)}), got {json.dumps(row["platform"])}'
        )
    check_url(where, row["url"])
    sha256 = row["sha256"]
    if not isinstance(sha256, str) or not DIGEST.fullmatch(sha256):
        raise PinsFault(f'{where}: sha256 must be "sha256:" and 64 lowercase hexadecimal digits')
    length = row["byte_length"]
    if isinstance(length, bool) or not isinstance(length, int) or not 1 <= length <= MAX_BYTE_LENGTH:
        raise PinsFault(f"{where}: byte_length must be an integer from 1 to {MAX_BYTE_LENGTH}")
    return (row["url"], sha256, length)


def read_pins(text):
    try:
        document = json.loads(
            text, object_pairs_hook=unique_members, parse_constant=reject_constant
        )
    except PinsFault:
        raise
    except ValueError as fault:
        raise PinsFault(f"not valid JSON: {fault}") from None
    check_members("the top level", document, TABLES)
    tables = {}
    for table in TABLES:
        rows = document[table]
        if not isinstance(rows, list) or len(rows) != len(PLATFORMS):
            raise PinsFault(f'"{table}" must be an array of {len(PLATFORMS)} rows')
        tables[table] = [check_row(table, i, row) for i, row in enumerate(rows)]
    return tables


def cxx_text(text):
    # Every byte outside printable ASCII, and the quote and backslash, as a
    # three-digit octal escape: unambiguous whatever byte follows.
    out = []
    for byte in text.encode("utf-8"):
        if 0x20 <= byte < 0x7F and byte not in (0x22, 0x5C):
            out.append(chr(byte))
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def render_header(source, tables):
    lines = [
        f"// Generated from {source} when the build was configured; do not edit.",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        "namespace vss::pinned_build_data {",
        "",
        "struct Row {",
        "  std::string_view platform;",
        "  std::string_view url;",
        "  std::string_view sha256;",
        "  std::uint64_t byte_length;",
        "};",
    ]
    for table in TABLES:
        lines += ["", f"inline constexpr std::array<Row, {len(PLATFORMS)}> {table}{{{{"]
        for platform, (url, sha256, length) in zip(PLATFORMS, tables[table]):
            lines.append(f"    {{{cxx_text(platform)}, {cxx_text(url)},")
            lines.append(f"     {cxx_text(sha256)}, {length}u}},")
        lines.append("}};")
    lines += ["", "}  // namespace vss::pinned_build_data", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        print("usage: pinned_builds.py PINS_FILE OUTPUT_HEADER", file=sys.stderr)
        return 2
    source, output = argv[1], argv[2]
    try:
        try:
            with open(source, "rb") as f:
                raw = f.read()
        except OSError as fault:
            raise PinsFault(f"cannot be read: {fault.strerror}") from None
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise PinsFault("is not UTF-8 text") from None
        tables = read_pins(text)
        header = render_header(source, tables)
    except PinsFault as fault:
        print(f"pins file {source}: {fault}", file=sys.stderr)
        return 1
    try:
        with open(output, "r", encoding="utf-8") as f:
            if f.read() == header:
                return 0
    except OSError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(header)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
