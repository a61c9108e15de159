#!/usr/bin/env bash
# Installs the built program into a fresh prefix and runs it from there, with a
# working directory outside the checkout, so nothing of the build tree is
# needed at run time. Arguments: cmake, the build directory, the built program,
# and "static" where the build links the program as one static image.
set -euo pipefail
cmake="$1" build="$2" built="$3" linkage="${4:-}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vss-install-XXXXXX")"
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null

installed="$(cd "$scratch/prefix" && find . -mindepth 1 \( -type f -o -type l \) | sort)"
[ "$installed" = "./bin/vexlor-setup-system" ] || fail "the prefix holds more than the program: $installed"
program="$scratch/prefix/bin/vexlor-setup-system"
mode="$(stat -c %a "$program")"
[ "$mode" = 755 ] || fail "installed mode is $mode, not 755"

# SQLite and zlib are parts of the program, not libraries loaded at each start.
needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
if grep -Eq 'libsqlite3|libz\.' <<<"$needed"; then
  fail "the program loads SQLite or zlib as shared libraries: $needed"
fi
# A static build loads no shared library at all.
if [ "$linkage" = static ] && [ -n "$needed" ]; then
  fail "the program loads shared libraries at each start: $needed"
fi

mkdir "$scratch/work" "$scratch/tmp"
cd "$scratch/work"
run() { env -u VEXLOR_SETUP_SYSTEM_SETUP_CATALOG TMPDIR="$scratch/tmp" "$@"; }

# The installed program answers exactly as the built one does.
for args in "--version" "provider-info" "list"; do
  # shellcheck disable=SC2086
  got="$(run "$program" $args)" || fail "installed program failed: $args"
  # shellcheck disable=SC2086
  want="$(run "$built" $args)" || fail "built program failed: $args"
  [ -n "$got" ] || fail "no output from: $args"
  [ "$got" = "$want" ] || fail "output of '$args' differs from the built program's"
done
version="$(run "$program" --version)"
[[ "$version" == "vexlor-setup-system "* ]] || fail "unexpected version line: $version"
run "$program" provider-info | grep -q '"provider_id":"vexlor-setup-system"' || fail "provider-info lacks the provider id"
[ "$(run "$program" list | wc -l)" -ge 4 ] || fail "list printed fewer lines than the four built-in setups"
[ -z "$(ls -A "$scratch/tmp")" ] || fail "the built-in catalog copy was left in TMPDIR"
echo "installed program runs from $scratch/prefix"
