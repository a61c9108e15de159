#!/usr/bin/env python3
"""Independent reference values for the digest and civil-time tests.

sha256-prefixes FILE COUNT: the SHA-256 hex of FILE's first n bytes for
  n = 0..COUNT, one per line, then the SHA-256 hex of the whole file.
civil-sweep: lines "stamp seconds year month day days" for a sample of
  instants from 0001-01-01 to 9999-12-31.
"""
import datetime
import hashlib
import sys


def sha256_prefixes(path, count):
    data = open(path, "rb").read()
    out = [hashlib.sha256(data[:n]).hexdigest() for n in range(count + 1)]
    out.append(hashlib.sha256(data).hexdigest())
    sys.stdout.write("\n".join(out) + "\n")


def civil_sweep():
    epoch = datetime.date(1970, 1, 1).toordinal()
    first = datetime.date(1, 1, 1).toordinal()
    last = datetime.date(9999, 12, 31).toordinal()
    ordinals = set(range(first, last + 1, 13))
    # Every day around the century years, where the leap rules differ.
    for year in (4, 100, 400, 1600, 1700, 1899, 1900, 1969, 1970, 2000, 2024, 2100, 9999):
        start = datetime.date(year, 1, 1).toordinal()
        end = datetime.date(year, 12, 31).toordinal()
        ordinals.update(range(start, end + 1))
    lines = []
    for ordinal in sorted(ordinals):
        day = datetime.date.fromordinal(ordinal)
        second_of_day = (ordinal * 7919) % 86400
        moment = datetime.datetime(day.year, day.month, day.day) + datetime.timedelta(seconds=second_of_day)
        stamp = "%04d-%02d-%02dT%02d:%02d:%02d.000Z" % (
            moment.year, moment.month, moment.day, moment.hour, moment.minute, moment.second)
        days = ordinal - epoch
        lines.append("%s %d %d %d %d %d" % (stamp, days * 86400 + second_of_day, day.year, day.month, day.day, days))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "sha256-prefixes":
        sha256_prefixes(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "civil-sweep":
        civil_sweep()
    else:
        sys.exit("unknown command " + sys.argv[1])
