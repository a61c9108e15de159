#!/usr/bin/env python3
"""Makes valid and broken ZIP and gzip/tar archives for the extractor tests.

Usage: archive_maker.py OUTDIR CASE... writes each case to OUTDIR/CASE;
archive_maker.py OUTDIR --seeds zip|tar_gz writes the small cases of a kind.
Only the standard library is used; the broken archives are laid out byte by
byte so that each one breaks exactly one rule.
"""
import gzip
import io
import struct
import sys
import tarfile
import zipfile
import zlib


# ---- ZIP, laid out by hand ------------------------------------------------

def zip_entry(name, data=b"", method=0, flags=0, crc=None, csize=None, usize=None, local_sig=0x04034B50,
              compressed=None, comment=b""):
    if isinstance(name, str):
        name = name.encode()
    if compressed is None:
        if method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            compressed = c.compress(data) + c.flush()
        else:
            compressed = data
    return dict(name=name, data=data, method=method, flags=flags,
                crc=zlib.crc32(data) if crc is None else crc,
                csize=len(compressed) if csize is None else csize,
                usize=len(data) if usize is None else usize,
                compressed=compressed, local_sig=local_sig, comment=comment)


def zip_bytes(entries, comment=b"", disk=0, cd_disk=0, count=None, cd_offset=None, cd_size=None, trailing=b""):
    out = bytearray()
    offsets = []
    for e in entries:
        offsets.append(len(out))
        out += struct.pack("<IHHHHHIIIHH", e["local_sig"], 20, e["flags"], e["method"], 0, 0x21, e["crc"],
                           e["csize"], e["usize"], len(e["name"]), 0)
        out += e["name"] + e["compressed"]
    start = len(out)
    for e, off in zip(entries, offsets):
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, e["flags"], e["method"], 0, 0x21, e["crc"],
                           e["csize"], e["usize"], len(e["name"]), 0, len(e["comment"]), 0, 0, 0, off)
        out += e["name"] + e["comment"]
    size = len(out) - start
    out += struct.pack("<IHHHHIIH", 0x06054B50, disk, cd_disk, len(entries),
                       len(entries) if count is None else count,
                       size if cd_size is None else cd_size,
                       start if cd_offset is None else cd_offset, len(comment))
    out += comment + trailing
    return bytes(out)


def fake_end_record(count):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, 0, 0, 0)


BASIC_ZIP = [zip_entry("bin/", b""), zip_entry("bin/tool", b"#!/bin/sh\necho tool\n" * 50, method=8),
             zip_entry("README", b"read me\n")]


def zip_cases():
    big = bytes(range(256)) * 1024
    return {
        "zip_basic": lambda: zip_bytes(BASIC_ZIP),
        "zip_empty": lambda: zip_bytes([]),
        "zip_comment_max": lambda: zip_bytes(BASIC_ZIP, comment=b"c" * 65535),
        "zip_comment_hidden": lambda: zip_bytes(BASIC_ZIP, trailing=b"c" * 65536),
        "zip_signature_in_comment": lambda: zip_bytes(BASIC_ZIP, comment=b"note " + fake_end_record(0)),
        "zip_file_before_dir": lambda: zip_bytes([zip_entry("a/b/file", b"x"), zip_entry("a/"), zip_entry("a/b/")]),
        "zip_large_deflate": lambda: zip_bytes([zip_entry("big", big, method=8)]),
        "zip_method12": lambda: zip_bytes([zip_entry("first", b"one"), zip_entry("second", b"two", method=12)]),
        "zip_stored_size": lambda: zip_bytes([zip_entry("f", b"abcdef", usize=7)]),
        "zip_stored_longer": lambda: zip_bytes([zip_entry("f", b"x" * 100, usize=10)]),
        "zip_deflate_bomb": lambda: zip_bytes([zip_entry("bomb", b"\0" * (1 << 24), method=8, usize=10)]),
        "zip_stored_crc": lambda: zip_bytes([zip_entry("f", b"abcdef", crc=0x1234)]),
        "zip_deflate_cut": lambda: zip_bytes([zip_entry("f", big, method=8, csize=100)]),
        "zip_deflate_malformed": lambda: zip_bytes([zip_entry("f", b"x", method=8, compressed=b"\xff\xff\xff\xff")]),
        "zip_encrypted": lambda: zip_bytes([zip_entry("f", b"x", flags=1)]),
        "zip_descriptor": lambda: zip_bytes([zip_entry("f", b"x", flags=8)]),
        "zip_zip64_count": lambda: zip_bytes([zip_entry("f", b"x")], count=0xFFFF),
        "zip_zip64_offset": lambda: zip_bytes([zip_entry("f", b"x")], cd_offset=0xFFFFFFFF),
        "zip_zip64_field": lambda: zip_bytes([zip_entry("f", b"x", usize=0xFFFFFFFF)]),
        "zip_multi_disk": lambda: zip_bytes([zip_entry("f", b"x")], disk=1),
        "zip_cd_large": lambda: zip_bytes([zip_entry("f", b"x")], cd_size=16777217),
        "zip_cd_past_end": lambda: zip_bytes([zip_entry("f", b"x")], cd_size=5000),
        "zip_cd_short_count": lambda: zip_bytes([zip_entry("f", b"x")], count=2),
        # Central directories cut at each bound of a header's fields.
        "zip_cd_cut_flags": lambda: zip_bytes([zip_entry("f", b"x")], cd_size=9),
        "zip_cd_cut_sizes": lambda: zip_bytes([zip_entry("f", b"x")], cd_size=33),
        "zip_cd_cut_name": lambda: zip_bytes([zip_entry("name", b"x")], cd_size=49),
        "zip_cd_ends_early": lambda: zip_bytes([zip_entry("f", b"x", comment=b"note")], cd_size=49, count=2),
        "zip_slashes_only": lambda: zip_bytes([zip_entry("///")]),
        "zip_climb": lambda: zip_bytes([zip_entry("a/../../evil", b"x")]),
        "zip_absolute": lambda: zip_bytes([zip_entry("/etc/evil", b"x")]),
        "zip_bad_utf8": lambda: zip_bytes([zip_entry(b"\xff", b"x")]),
        "zip_local_signature": lambda: zip_bytes([zip_entry("f", b"x", local_sig=0x12345678)]),
        "zip_duplicate": lambda: zip_bytes([zip_entry("f", b"x"), zip_entry("f", b"y")]),
        "zip_budget": lambda: zip_bytes([zip_entry("a", b"x" * 600), zip_entry("b", b"y" * 400)]),
        "zip_not_zip": lambda: b"just some bytes that are no archive at all",
        "zip_short_end": lambda: b"PK\x05\x06" + b"\0" * 10,
    }


def zipfile_made():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("pkg/", b"")
        z.writestr(zipfile.ZipInfo("pkg/stored.txt"), b"stored bytes\n", compress_type=zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("pkg/bin/tool"), b"deflated " * 1000, compress_type=zipfile.ZIP_DEFLATED)
    return buf.getvalue()


# ---- tar and gzip, laid out by hand ----------------------------------------

def octal(value, width):
    return ("%0*o" % (width - 1, value)).encode() + b"\0"


def tar_header(name, size=0, mode=0o644, flag=b"0", magic=b"ustar\x0000", prefix=b"", checksum="unsigned",
               size_field=None, mode_field=None):
    if isinstance(name, str):
        name = name.encode()
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = mode_field if mode_field is not None else octal(mode, 8)
    h[108:116] = octal(0, 8)
    h[116:124] = octal(0, 8)
    h[124:136] = size_field if size_field is not None else octal(size, 12)
    h[136:148] = octal(0, 12)
    h[156:157] = flag
    h[257:257 + len(magic)] = magic
    h[345:345 + len(prefix)] = prefix
    h[148:156] = b" " * 8
    if checksum == "unsigned":
        total = sum(h)
    elif checksum == "signed":
        total = sum(b - 256 if b >= 128 else b for b in h)
    else:
        total = checksum
    h[148:156] = ("%06o" % total).encode() + b"\0 "
    return bytes(h)


GNU = b"ustar  \0"


def tar_member(name, data=b"", **kw):
    pad = (512 - len(data) % 512) % 512
    return tar_header(name, size=kw.pop("size", len(data)), **kw) + data + b"\0" * pad


def pax(records, flag=b"x", magic=b"ustar\x0000"):
    body = b""
    for key, value in records:
        rec = b" " + key + b"=" + value + b"\n"
        n = len(rec) + 1
        while len(str(n)) + len(rec) != n:
            n = len(str(n)) + len(rec)
        body += str(n).encode() + rec
    return tar_member("PaxHeader", body, flag=flag, magic=magic)


END = b"\0" * 1024


def deflate_raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def gz(data, flags=0, extra=b"", name=b"", comment=b"", crc=None, isize=None, method=8, magic=b"\x1f\x8b",
       body=None):
    out = magic + bytes([method, flags]) + b"\0\0\0\0\0\3"
    if flags & 4:
        out += struct.pack("<H", len(extra)) + extra
    if flags & 8:
        out += name + b"\0"
    if flags & 16:
        out += comment + b"\0"
    if flags & 2:
        out += b"\xde\xad"  # a header CRC that is not checked
    out += deflate_raw(data) if body is None else body
    out += struct.pack("<II", zlib.crc32(data) if crc is None else crc,
                       (len(data) & 0xFFFFFFFF) if isize is None else isize)
    return out


def tar_cases():
    basic = tar_member("pkg/", flag=b"5", mode=0o755) + tar_member("pkg/tool", b"#!/bin/sh\n", mode=0o100755) + \
        tar_member("pkg/notes", b"n" * 700, mode=0o644) + END
    signed_name = "caf\u00e9".encode()
    return {
        "tgz_basic": lambda: gz(basic),
        "tgz_all_flags": lambda: gz(basic, flags=2 | 4 | 8 | 16 | 1, extra=b"EXTRA", name=b"basic.tar", comment=b"hi"),
        "tgz_two_members": lambda: gz(tar_member("a", b"A") + END) + gz(tar_member("b", b"B") + END),
        "tgz_no_zero_blocks": lambda: gz(tar_member("a", b"A")),
        "tgz_cut_header": lambda: gz(tar_member("a", b"A") + tar_header("b")[:100]),
        "tgz_after_zero_block": lambda: gz(tar_member("a", b"A") + b"\0" * 512 + tar_member("b", b"B") + END),
        "tgz_signed_checksum": lambda: gz(tar_member(signed_name, b"x", checksum="signed") + END),
        "tgz_bad_checksum": lambda: gz(tar_member("a", b"x", checksum=1) + END),
        "tgz_v7": lambda: gz(tar_member("a", b"x", magic=b"") + END),
        "tgz_prefix_posix": lambda: gz(tar_member("x", b"P", prefix=b"usr/lib") + END),
        "tgz_prefix_gnu": lambda: gz(tar_member("x", b"G", prefix=b"usr/lib", magic=GNU) + END),
        "tgz_long_name": lambda: gz(tar_member("././@LongLink", b"long/" + b"n" * 150 + b"\0", flag=b"L", magic=GNU) +
                            tar_member("short", b"L", magic=GNU) + END),
        "tgz_long_name_posix": lambda: gz(tar_member("././@LongLink", b"x\0", flag=b"L") + tar_member("s", b"") + END),
        "tgz_pax_mtime": lambda: gz(pax([(b"mtime", b"1.5"), (b"comment", b"ok")]) + tar_member("a", b"x") + END),
        "tgz_pax_path_global": lambda: gz(pax([(b"path", b"evil")], flag=b"g") + tar_member("a", b"x") + END),
        "tgz_pax_sparse": lambda: gz(pax([(b"GNU.sparse.size", b"9")]) + tar_member("a", b"x") + END),
        "tgz_pax_no_key": lambda: gz(tar_member("PaxHeader", b"6 abc\n", flag=b"x") + END),
        "tgz_pax_huge": lambda: gz(tar_header("PaxHeader", flag=b"x", size_field=b"77777777777\0") + END),
        "tgz_symlink": lambda: gz(tar_member("first", b"1") + tar_member("link", flag=b"2") + END),
        "tgz_hardlink": lambda: gz(tar_member("link", flag=b"1") + END),
        "tgz_unknown_type": lambda: gz(tar_member("odd", flag=b"Z") + END),
        "tgz_dir_slash": lambda: gz(tar_member("bin/", b"") + END),
        "tgz_dir_size": lambda: gz(tar_member("d", b"12345", flag=b"5") + END),
        "tgz_size_not_octal": lambda: gz(tar_header("a", size_field=b"12345678z\0\0\0") + END),
        "tgz_climb": lambda: gz(tar_member("../evil", b"x") + END),
        "tgz_duplicate": lambda: gz(tar_member("f", b"1") + tar_member("f", b"2") + END),
        "tgz_many_entries": lambda: gz(tar_member("d", flag=b"5") * 65537 + END),
        "tgz_budget": lambda: gz(tar_member("a", b"x" * 600) + tar_member("b", b"y" * 400) + END),
        "tgz_bad_crc": lambda: gz(basic, crc=0x1),
        "tgz_bad_isize": lambda: gz(basic, isize=7),
        "tgz_cut_trailer": lambda: gz(basic)[:-3],
        "tgz_cut_deflate": lambda: gz(basic)[:40],
        "tgz_cut_entry": lambda: gz(tar_member("a", b"x" * 1000)[:700]),
        "tgz_cut_padding": lambda: gz(tar_member("a", b"x" * 10)[:600]),
        "tgz_malformed_deflate": lambda: gz(basic, body=b"\xff\xff\xff\xff"),
        "tgz_zip_magic": lambda: b"PK\x03\x04" + b"\0" * 40,
        "tgz_method": lambda: gz(basic, method=7),
        "tgz_reserved_flags": lambda: gz(basic, flags=0x20),
        "tgz_short_header": lambda: b"\x1f\x8b\x08",
        "tgz_name_unterminated": lambda: b"\x1f\x8b\x08\x08\0\0\0\0\0\3abc",
        "tgz_extra_length_cut": lambda: b"\x1f\x8b\x08\x04\0\0\0\0\0\3\x05",
        "tgz_extra_cut": lambda: b"\x1f\x8b\x08\x04\0\0\0\0\0\3\x05\0abc",
        "tgz_comment_unterminated": lambda: b"\x1f\x8b\x08\x10\0\0\0\0\0\3abc",
        "tgz_header_crc_cut": lambda: b"\x1f\x8b\x08\x02\0\0\0\0\0\3\x01",
        "tgz_nul_flag": lambda: gz(tar_member("old", b"v7 type", flag=b"\0") + END),
        "tgz_name_not_utf8": lambda: gz(tar_member(b"bad\xff", b"x") + END),
        "tgz_prefix_not_utf8": lambda: gz(tar_member("x", b"P", prefix=b"usr\xfe") + END),
        "tgz_long_name_not_utf8": lambda: gz(tar_member("././@LongLink", b"bad\xff\0", flag=b"L", magic=GNU) +
                                     tar_member("short", b"L", magic=GNU) + END),
        "tgz_mode_not_octal": lambda: gz(tar_header("a", mode_field=b"0000x44\0") + END),
        "tgz_pax_linkpath": lambda: gz(pax([(b"linkpath", b"/etc")]) + tar_member("a", b"x") + END),
        "tgz_pax_size": lambda: gz(pax([(b"size", b"5")]) + tar_member("a", b"x") + END),
        "tgz_pax_filetype": lambda: gz(pax([(b"SCHILY.filetype", b"symlink")]) + tar_member("a", b"x") + END),
        "tgz_pax_cut": lambda: gz(tar_header("PaxHeader", size=100, flag=b"x") + b"20 comment=hello\n"),
        "tgz_long_link": lambda: gz(tar_member("././@LongLink", b"target\0", flag=b"K", magic=GNU) + END),
    }


def tarfile_made(fmt):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, data, mode in [("pkg/bin/tool", b"tool " * 300, 0o755), ("pkg/share/" + "d" * 120, b"deep", 0o644)]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            t.addfile(info, io.BytesIO(data))
    return gzip.compress(buf.getvalue())


# ---- Install artifacts: a small package whose program is package/vexlor ---

PROGRAM = b"#!/bin/sh\necho vexlor\n"
PACKAGE = [("package/", None, 0o755), ("package/vexlor", PROGRAM, 0o644), ("package/lib/", None, 0o700),
           ("package/lib/notes.txt", b"notes\n", 0o600)]


def install_tar_gz(entries):
    out = b""
    for name, data, mode in entries:
        if data is None:
            out += tar_header(name, mode=mode, flag=b"5")
        else:
            out += tar_member(name, data, mode=mode)
    return gz(out + END)


def install_zip(entries):
    return zip_bytes([zip_entry(name, b"" if data is None else data, method=0 if data is None else 8)
                      for name, data, mode in entries])


def install_with(*members):
    """The install package followed by hand-laid tar members, as one artifact."""
    out = b""
    for name, data, mode in PACKAGE:
        out += tar_header(name, mode=mode, flag=b"5") if data is None else tar_member(name, data, mode=mode)
    return gz(out + b"".join(members) + END)


def install_bomb():
    # 80 MiB of zeros compress to about 80 KiB: past the 64 MiB least budget
    # of an artifact this small.
    size = 80 * 1024 * 1024
    return install_with(tar_header("package/lib/zeros", size=size) + bytes(size))


def install_malicious_cases():
    return {
        "install_evil_climb": lambda: install_with(tar_member("package/lib/../../../escape", b"x")),
        "install_evil_absolute": lambda: install_with(tar_member("/tmp/vss-escape-absolute", b"x")),
        "install_evil_symlink": lambda: install_with(tar_member("package/lib/link", flag=b"2")),
        "install_evil_hardlink": lambda: install_with(tar_member("package/lib/hard", flag=b"1")),
        "install_evil_chardev": lambda: install_with(tar_member("package/lib/null", flag=b"3")),
        "install_evil_blockdev": lambda: install_with(tar_member("package/lib/disk", flag=b"4")),
        "install_evil_fifo": lambda: install_with(tar_member("package/lib/pipe", flag=b"6")),
        # States 4 bytes and carries 600: the rest lands where the next header
        # is read.
        "install_evil_longer": lambda: install_with(tar_member("package/lib/short", b"abcd" + b"z" * 596, size=4)),
        "install_evil_bomb": install_bomb,
    }


def install_cases():
    without_program = [e for e in PACKAGE if e[0] != "package/vexlor"]
    return {
        "install_tar_gz": lambda: install_tar_gz(PACKAGE),
        "install_tar_gz_other": lambda: install_tar_gz(PACKAGE + [("package/extra", b"extra\n", 0o644)]),
        "install_tar_gz_no_program": lambda: install_tar_gz(without_program),
        "install_zip": lambda: install_zip(PACKAGE),
        "install_bare": lambda: PROGRAM,
    }


def main():
    outdir, cases = sys.argv[1], sys.argv[2:]
    made = {}
    made.update(zip_cases())
    made.update(tar_cases())
    made.update(install_cases())
    made.update(install_malicious_cases())
    made["zipfile_made"] = zipfile_made
    made["tarfile_gnu"] = lambda: tarfile_made(tarfile.GNU_FORMAT)
    if cases[:1] == ["--seeds"]:
        # Fuzzing seeds: every small case of one kind ("zip" or "tar_gz").
        prefixes = {"zip": ("zip",), "tar_gz": ("tgz", "tarfile")}[cases[1]]
        cases = [name for name in made if name.startswith(prefixes) and len(made[name]()) <= 16384]
    for case in cases:
        with open(outdir + "/" + case, "wb") as f:
            f.write(made[case]())


if __name__ == "__main__":
    main()
