#!/usr/bin/env bash
# Runs a Windows program under wine in the build tree's own prefix
# (ORVEX_WINEPREFIX, default build-windows/wineprefix), quietly and without a
# display: wine's messages off, no X server asked for. The first call makes
# the prefix (wineboot), under a lock, so tests started side by side share it.
#   wine-run.sh PROGRAM.exe ARGS...
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export WINEPREFIX="${ORVEX_WINEPREFIX:-$here/../../build-windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
export DISPLAY=
# No Mono or Gecko installer dialogs while the prefix is made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/.orvex-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.orvex-ready" ]; then
      wineboot -i >/dev/null 2>&1 || true
      # Wine's null display driver: windows (of OLE, say) are made and never shown.
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
      wineserver -w
      [ -d "$WINEPREFIX/drive_c" ] || { echo "wine-run.sh: wineboot made no prefix in $WINEPREFIX" >&2; exit 1; }
      touch "$WINEPREFIX/.orvex-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
