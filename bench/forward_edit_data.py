"""Deterministic inputs of bench/forward-edit.

make_toml() and make_jsonc() each return (host text, keys to remove,
contribution text, set key), the host just under 4 MiB and holding the
forms a hand-kept configuration file holds: comments, blank lines, dotted
and quoted keys, multi-line strings and arrays, inline tables, sections,
sub-sections and arrays of tables. The JSONC host stays inside the JSON
editor's bounds (20000 values), so most of its bytes are long strings and
comments.
"""
import random

LIMIT = 4 * 1024 * 1024
WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliett kilo lima mike november oscar papa "
         "quebec romeo sierra tango uniform victor whiskey xray yankee zulu grüße café naïve 設定 значение").split()


def sentence(rng, count):
    return " ".join(rng.choice(WORDS) for _ in range(count))


def toml_root_item(rng, i):
    """One root item written before the first header: its key and lines."""
    key = f"root_{i}"
    form = i % 8
    if form == 0:
        return key, f'{key} = "{sentence(rng, 8)}"  # {sentence(rng, 4)}\n'
    if form == 1:
        return key, f"{key} = {rng.randrange(-10**12, 10**12)}\n"
    if form == 2:
        return key, f"{key} = {rng.random() * 1000:.6f}\n"
    if form == 3:
        items = ",\n".join(f'  "{sentence(rng, 3)}"' for _ in range(6))
        return key, f"# {sentence(rng, 6)}\n{key} = [\n{items},\n]\n"
    if form == 4:
        return key, (f'{key} = {{ name = "{sentence(rng, 2)}", port = {rng.randrange(1, 65536)}, '
                     f"tags = [\"a\", \"b\"], when = 2024-0{rng.randrange(1, 10)}-1{rng.randrange(0, 10)}T08:30:00Z }}\n")
    if form == 5:
        return key, "".join(f'{key}.field_{j} = "{sentence(rng, 3)}"\n' for j in range(4))
    if form == 6:
        return key, f'{key} = """\n{sentence(rng, 10)}\n{sentence(rng, 10)} \\\n  {sentence(rng, 5)}\n"""\n'
    return key, f"{key} = '{sentence(rng, 5)} C:\\path\\{i}'\n"


def toml_section(rng, i):
    """One table or array of tables below the headers: its key and text."""
    key = f"table_{i}"
    lines = [f"# {sentence(rng, 7)}\n"]
    if i % 5 == 4:
        for n in range(3):
            lines.append(f"[[{key}]]\n")
            lines.append(f'name = "{sentence(rng, 2)}"\n')
            lines.append(f"weight = {rng.randrange(0, 1000)}_000\n")
            lines.append(f'"quoted key {n}" = {"true" if n % 2 else "false"}\n\n')
        return key, "".join(lines)
    lines.append(f"[{key}]\n")
    for j in range(8):
        lines.append(f'key_{j} = "{sentence(rng, 6)}"  # {sentence(rng, 3)}\n')
    lines.append(f"limits = [ {', '.join(str(rng.randrange(0, 10**6)) for _ in range(8))} ]\n")
    lines.append(f"started = 1979-05-27 07:32:00.{rng.randrange(0, 999999):06d}\n")
    lines.append(f"ratio = {rng.random():.4e}\n\n")
    lines.append(f"[{key}.nested]\n")
    lines.append(f"a.b.c = {rng.randrange(0, 100)}\n")
    lines.append(f"literal = '''\n{sentence(rng, 12)}\n'''\n\n")
    return key, "".join(lines)


def make_toml():
    rng = random.Random(20261213)
    parts = ["# A configuration file kept by hand.\n\n"]
    root_keys, section_keys = [], []
    for i in range(2000):
        key, text = toml_root_item(rng, i)
        parts.append(text)
        root_keys.append(key)
    parts.append("\n")
    size = sum(len(p.encode()) for p in parts)
    i = 0
    while True:
        key, text = toml_section(rng, i)
        grown = size + len(text.encode())
        if grown > LIMIT - 4096:
            break
        parts.append(text)
        section_keys.append(key)
        size = grown
        i += 1
    # Every form of root item and of section among the removed keys.
    remove = [root_keys[j] for j in range(0, 2000, 40)] + [section_keys[j] for j in range(0, len(section_keys),
                                                                                          len(section_keys) // 50)][:50]
    contribution = '[mcp_servers]\ncommand = "vexlor"\nargs = ["serve", "--stdio"]\n\n[mcp_servers.env]\nMODE = "forward"\n'
    return "".join(parts), remove, contribution, "mcp_servers"


def json_string(rng, words):
    text = sentence(rng, words)
    # A few escapes, as hand-written files hold them.
    return '"' + text.replace(" zulu", "\\n zulu").replace(" mike", ' \\"mike\\"') + '"'


def jsonc_member(rng, i):
    key = f"server_{i}"
    comment = f"  // {sentence(rng, 12)}\n  /* {sentence(rng, 36)}\n     {sentence(rng, 36)} */\n"
    body = (f'  "{key}": {{\n'
            f'    "description": {json_string(rng, 260)},\n'
            f'    "command": {json_string(rng, 3)},  // {sentence(rng, 5)}\n'
            f'    "args": [{json_string(rng, 2)}, "--port", "{rng.randrange(1, 65536)}"],\n'
            f'    "enabled": {"true" if i % 3 else "false"},\n'
            f'    "timeout": {rng.randrange(1, 10**6) / 1000},\n'
            f'    "env": {{ "LEVEL": "{rng.randrange(0, 10)}", "NAME": {json_string(rng, 2)} }}\n'
            f"  }}")
    return key, comment + body


def make_jsonc():
    rng = random.Random(20261214)
    members, keys = [], []
    size = 64
    i = 0
    while True:
        key, text = jsonc_member(rng, i)
        grown = size + len(text.encode()) + 2
        if grown > LIMIT - 4096 or i >= 1600:
            break
        members.append(text)
        keys.append(key)
        size = grown
        i += 1
    host = "// Settings kept by hand.\n{\n" + ",\n".join(members) + "\n  // the end\n}\n"
    remove = keys[::len(keys) // 100][:100]
    contribution = '{"mcpServers": {"vexlor": {"command": "vexlor", "args": ["serve"], "env": {"MODE": "forward"}}}}'
    return host, remove, contribution, "mcpServers"


def strip_comments(text):
    """The JSONC text with its comments taken out (strings left whole)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            i = text.index("*/", i + 2) + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)
