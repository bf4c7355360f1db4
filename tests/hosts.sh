#!/usr/bin/env bash
# The Windows and DOS suites in one command: builds xlat.exe (the windows
# preset) and XLAT.COM (the dos preset), makes a Wine prefix when there is
# none, configures the release build's tests with both, then runs the
# windows and dos labels under Wine and DOSBox.
#
#   tests/hosts.sh [--no-test] [CMAKE_OPTION...]
#
# CMake options go to every configure (CI passes
# -DCMAKE_COMPILE_WARNING_AS_ERROR=ON); --no-test stops once the release
# build is configured and built.
# WINEPREFIX (default build/wine) and XLAT_WINE (default
# /usr/lib/wine/wine64) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."
run_tests=1
if [ "${1:-}" = --no-test ]; then
    run_tests=0
    shift
fi
wine=${XLAT_WINE:-/usr/lib/wine/wine64}
dosbox=$(command -v dosbox) || { echo "dosbox is missing (Debian: apt-get install dosbox dosfstools mtools)" >&2; exit 1; }
[ -x "$wine" ] || { echo "$wine is missing (Debian: apt-get install wine64)" >&2; exit 1; }

cmake --preset windows "$@"
cmake --build --preset windows
cmake --preset dos "$@"
cmake --build --preset dos
export WINEPREFIX=${WINEPREFIX:-$PWD/build/wine}
[ -d "$WINEPREFIX" ] || WINEDEBUG=-all "$wine" wineboot -i > /dev/null 2>&1
cmake --preset release -DXLAT_WINDOWS_EXE="$PWD/build/windows/xlat.exe" -DXLAT_WINE="$wine" \
    -DXLAT_DOS_COM="$PWD/build/dos/XLAT.COM" -DXLAT_DOS_FI_COM="$PWD/build/dos/XLATFI.COM" \
    -DXLAT_DOSBOX="$dosbox" "$@"
cmake --build --preset release
if [ "$run_tests" = 1 ]; then
    ctest --preset release -L 'windows|dos'
fi
