#!/usr/bin/env bash
# Installs the readers of the interoperability suite that are missing (the
# Debian packages of tools/deps/interop.txt, npm), then playwright-core from
# the lock file into $1.
set -euo pipefail
node_dir="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
deps="$here/../../tools/deps/interop.txt"

mapfile -t wanted < <(sed 's/#.*//' "$deps" | tr -s ' \t' '\n' | sed '/^$/d')
# NodeSource's nodejs carries npm and conflicts with Debian's npm package, so
# npm is only installed when no npm command is there.
command -v npm >/dev/null 2>&1 || wanted+=(npm)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$node_dir"
# npm ci only when the lock file changed since the last install.
if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
  (cd "$node_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
for tool in ffprobe gst-launch-1.0 cvlc faad mediainfo AtomicParsley node; do
  command -v "$tool" >/dev/null || { echo "missing after install: $tool" >&2; exit 1; }
done
command -v chromium >/dev/null || command -v chromium-browser >/dev/null || { echo "missing after install: chromium" >&2; exit 1; }
