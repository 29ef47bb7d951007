#!/usr/bin/env bash
# Runs the interoperability suite and puts its compatibility table into
# README.md, between the compat-table markers (nothing else of the README
# changes).
#
# usage: tools/update-compat-table.sh [BUILD_DIR]   (default: $ORVEX_BUILD_DIR or build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${ORVEX_BUILD_DIR:-$root/build}}"
readme="$root/README.md"
begin='<!-- compat-table:begin -->'
end='<!-- compat-table:end -->'

grep -qxF "$begin" "$readme" && grep -qxF "$end" "$readme" || { echo "README.md lacks the compat-table markers" >&2; exit 1; }
bash "$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target orvex-mp4
ctest --test-dir "$build" -L interop --output-on-failure

table="$build/tests/interop/run/compat-table.md"
[ -s "$table" ] || { echo "no table at $table" >&2; exit 1; }
python3 - "$readme" "$table" "$begin" "$end" <<'PY'
import sys
readme, table, begin, end = sys.argv[1:]
text = open(readme, encoding="utf-8").read()
head, rest = text.split(begin + "\n", 1)
_, tail = rest.split(end, 1)
body = open(table, encoding="utf-8").read().rstrip("\n")
open(readme, "w", encoding="utf-8").write(f"{head}{begin}\n{body}\n{end}{tail}")
PY
echo "README.md: compatibility table updated from $table"
