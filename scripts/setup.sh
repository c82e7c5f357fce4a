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
  libzip-dev unzip libmspack-dev gcab cabextract desktop-file-utils libssl-dev libcurl4-openssl-dev libsqlite3-dev sqlite3
  libwebkit2gtk-4.1-dev libgtk-3-dev libjavascriptcoregtk-4.1-dev xdg-utils duktape-dev libduktape207 libfmt-dev bubblewrap xdg-dbus-proxy
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth python3 python3-cryptography curl python3-avro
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
    # The test environment goes to every test from here: the discovered tests' own environment property holds
    # only its first entry. Browser tests need a display: without one, the suite runs on a virtual one.
    runner=()
    if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then runner=(xvfb-run -a); fi
    QDX_TEST_BIN_DIR="$PWD/build/tests" LC_ALL=C.UTF-8 QDX_MESSAGE_BOX=console \
      "${runner[@]}" ctest --test-dir build --output-on-failure -j "$(nproc)"
    ;;
  run)
    # The main job: a silent, offline installation of the demo product through the setup program QDXSetup (which
    # unpacks install and the product from its payload, runs it and waits) into a machine root in the build tree.
    # A fresh root each time, unless KEEP_MACHINE=1 asks to install over the last run.
    root="$PWD/build/machine"
    if [ "${KEEP_MACHINE:-0}" != "1" ]; then rm -rf "$root"; fi
    mkdir -p "$root"
    # An over-install talks to the installed product's settings service. Without systemd to start it, start the
    # installed service here (it runs as root, as its unit would) and stop it after the run.
    service_pid=""
    service="$root/opt/Corvane/QDX/bin/qdx-demo-settings"
    if [ -x "$service" ] && [ ! -d /run/systemd/system ]; then
      service_log="$(mktemp)"
      QDX_MACHINE_ROOT="$root" "$service" >"$service_log" 2>&1 &
      service_pid=$!
      for _ in $(seq 1 100); do
        if grep -q "ready on" "$service_log" || ! kill -0 "$service_pid" 2>/dev/null; then break; fi
        sleep 0.05
      done
      echo "settings service: $(head -n 1 "$service_log")"
      rm -f "$service_log"
    fi
    # The full 32-bit exit code arrives on descriptor 3, which must be a pipe (a command substitution here);
    # the shell's own status holds only its low 8 bits.
    exec 4>&1
    set +e
    code="$(QDX_MACHINE_ROOT="$root" QDX_EXIT_CODE_FD=3 build/bin/QDXSetup /silent=1 /offline /wait 3>&1 1>&4)"
    status=$?
    set -e
    exec 4>&-
    if [ -n "$service_pid" ]; then kill -TERM "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
    echo "QDXSetup exit code: ${code:-$status}"
    echo "QDXSetup size: $(stat -c %s build/bin/QDXSetup) bytes (debug information in build/symbols/.build-id)"
    echo
    echo "== files installed in $root"
    for place in opt/Corvane usr/share/applications usr/share/qdx/desktop; do
      if [ -d "$root/$place" ]; then find "$root/$place" -type f -printf '%M %10s  %P\n' | sed "s|^|  $place: |"; fi
    done
    echo
    echo "== registry values (read back with build/tools/qdx-regread)"
    QDX_MACHINE_ROOT="$root" build/tools/qdx-regread HKLM 'Software\Corvane\QDX' \
      'SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Corvane QDX' || true
    echo
    echo "== desktop entry"
    entry="$root/usr/share/applications/Corvane QDX.desktop"
    if [ -f "$entry" ]; then cat "$entry"; else echo "(none at $entry)"; fi
    if [ -x "$root/opt/Corvane/QDX/bin/qdx-demo" ]; then
      echo
      echo "== the installed program"
      QDX_MACHINE_ROOT="$root" "$root/opt/Corvane/QDX/bin/qdx-demo" --status || true
    fi
    ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac
