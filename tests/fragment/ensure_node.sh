#!/usr/bin/env bash
# Installs playwright-core from this folder's lock file into $1 (npm ci; the
# lock names no registry, see .npmrc). NodeSource's nodejs carries npm and
# conflicts with Debian's npm package, so npm is installed only when there is
# no npm command.
set -euo pipefail
node_dir="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends npm
fi
mkdir -p "$node_dir"
if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$here/.npmrc" "$node_dir/"
  (cd "$node_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
for tool in node chromium strace; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
