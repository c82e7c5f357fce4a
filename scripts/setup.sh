#!/usr/bin/env bash
# The project's one set-up script. Idempotent: installs every Debian package the project needs (only the
# missing ones), configures and builds, then does what the mode asks.
#   scripts/setup.sh            install packages and build the default preset
#   scripts/setup.sh run        ... then run the main job (install against a machine root in the build tree)
#   scripts/setup.sh test       ... then run every test
#   scripts/setup.sh build <preset>   build another preset (asan, fuzz)
# SKIP_BUILD=1 installs packages only.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  rapidjson-dev librapidxml-dev libavro-dev lzma-dev liblzma-dev xz-utils
  libmspack-dev gcab cabextract desktop-file-utils libssl-dev libcurl4-openssl-dev libsqlite3-dev sqlite3
  libwebkit2gtk-4.1-dev libjavascriptcoregtk-4.1-dev duktape-dev libduktape207 libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth python3 python3-cryptography
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# osslsigncode: the machine image carries a newer build than Debian's; only install it when absent.
if ! command -v osslsigncode >/dev/null 2>&1; then
  missing+=(osslsigncode)
fi

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The fixtures' RFC 3161 timestamps come from osslsigncode's built-in responder (-TSA-* options, 2.7 and later).
# An older one is reported, never replaced: the machine's own build is not ours to downgrade or upgrade.
osslsigncode_version="$(osslsigncode --version 2>/dev/null | sed -n '1s/^osslsigncode \([0-9][0-9.]*\).*/\1/p')"
if [ -z "$osslsigncode_version" ] ||
   [ "$(printf '%s\n' 2.7 "$osslsigncode_version" | sort -V | head -n1)" != "2.7" ]; then
  echo "setup: osslsigncode ${osslsigncode_version:-of unknown version} found; the signature tests need 2.7 or later" \
       "(its -TSA-* options). Install a newer osslsigncode; this script leaves the installed one alone." >&2
  exit 1
fi

if [ "${SKIP_BUILD:-0}" = "1" ]; then
  exit 0
fi

cd "$(dirname "$0")/.."
mode="${1:-build}"
preset="default"
if [ "$mode" = "build" ] && [ -n "${2:-}" ]; then preset="$2"; fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"

case "$mode" in
  build) ;;
  test)
    ctest --test-dir build --output-on-failure -j "$(nproc)"
    ;;
  run)
    root="$PWD/build/machine"
    mkdir -p "$root"
    # The full 32-bit exit code arrives on descriptor 3, which must be a pipe (a command substitution here);
    # the shell's own status holds only its low 8 bits.
    exec 4>&1
    set +e
    code="$(QDX_MACHINE_ROOT="$root" QDX_EXIT_CODE_FD=3 build/bin/install /silent=1 3>&1 1>&4)"
    status=$?
    set -e
    exec 4>&-
    echo "install exit code: ${code:-$status}"
    ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac
