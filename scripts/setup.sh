#!/usr/bin/env bash
# The project's one set-up script. Idempotent: installs every Debian package the project needs (only the
# missing ones), configures and builds, then does what the mode asks.
#   scripts/setup.sh            install packages and build the default preset
#   scripts/setup.sh run        ... then run the main job (install against a machine root in the build tree)
#   scripts/setup.sh test       ... then run every test
#   scripts/setup.sh screenshots  ... then run the end-to-end page test, which pictures every screen into
#                               docs/screenshots/ (the README shows them)
#   scripts/setup.sh build <preset>   build another preset (asan, fuzz)
#   scripts/setup.sh check      build the asan and fuzz presets, run every test under the sanitizers and each fuzzer
#                               for FUZZ_SECONDS (30) on its corpus; ends non-zero on any failure or report
# SKIP_BUILD=1 installs packages only.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  rapidjson-dev librapidxml-dev libavro-dev lzma-dev liblzma-dev xz-utils
  libzip-dev unzip libmspack-dev libdeflate-dev gcab cabextract desktop-file-utils libssl-dev libcurl4-openssl-dev libsqlite3-dev sqlite3
  libwebkit2gtk-4.1-dev libgtk-3-dev libjavascriptcoregtk-4.1-dev xdg-utils duktape-dev libduktape207 libfmt-dev bubblewrap xdg-dbus-proxy
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox python3 python3-cryptography curl python3-avro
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

presets=("$preset")
if [ "$mode" = "check" ]; then presets=(asan fuzz); fi
for p in "${presets[@]}"; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
done

# Browser tests need a display: without one, the tests run on a virtual one.
display_runner=()
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then display_runner=(xvfb-run -a); fi

# Tests run the UI host and the page as unprivileged users, which must reach the build folder as they would an
# installed program folder: every folder above it needs search permission for others (a checkout inside a
# private 0700 folder, as mktemp -d makes, lacks it). Only that bit is added, only on folders we own.
let_others_pass() {
  local folder="$PWD"
  while [ "$folder" != "/" ]; do
    if [ -O "$folder" ] && [ -z "$(find "$folder" -maxdepth 0 -perm -o+x)" ]; then
      echo "setup: letting other users pass through $folder (o+x) so that the tests' unprivileged hosts reach the build"
      chmod o+x "$folder"
    fi
    folder="$(dirname "$folder")"
  done
}

case "$mode" in
  build) ;;
  test)
    let_others_pass
    "${display_runner[@]}" ctest --test-dir build --output-on-failure -j "$(nproc)"
    ;;
  screenshots)
    let_others_pass
    mkdir -p docs/screenshots
    rm -f docs/screenshots/*.png
    QDX_SCREENSHOT_DIR="$PWD/docs/screenshots" "${display_runner[@]}" \
      ctest --test-dir build --output-on-failure -R '^InstallWithPageTest\.'
    ;;
  check)
    let_others_pass
    started=$SECONDS
    failed=0
    # Every sanitizer report of any process (a test's children too) also lands in a file here, so that none is
    # lost to a test that does not look at a child's exit status.
    reports="$PWD/build-asan/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    chmod 1777 "$reports"   # children that run as another user write theirs too
    echo "== the asan suite"
    if ! ASAN_OPTIONS="log_path=$reports/report" UBSAN_OPTIONS="log_path=$reports/report" \
         "${display_runner[@]}" ctest --test-dir build-asan --output-on-failure -j "$(nproc)"; then
      failed=1
    fi
    # A file that holds only warnings (an allocation the sanitizer refused, which the program sees fail) is no report.
    mapfile -t found < <(grep -l -E "ERROR: [A-Za-z]+Sanitizer|runtime error:" "$reports"/report.* 2>/dev/null)
    if [ "${#found[@]}" -ne 0 ]; then
      echo "check: sanitizer reports:" >&2
      for report in "${found[@]}"; do echo "--- $report" >&2; cat "$report" >&2; done
      failed=1
    fi

    seconds="${FUZZ_SECONDS:-30}"
    echo "== each fuzzer for ${seconds} s on its corpus"
    # New inputs go to a scratch folder (the first one named), never into the corpus in the source tree.
    work="$PWD/build-fuzz/fuzz-check"
    rm -rf "$work"
    mkdir -p "$work"
    export seconds work
    run_fuzzer() {
      local fuzzer="$1" name corpus
      name="$(basename "$fuzzer")"
      corpus="$(cat "$fuzzer.corpus")"
      mkdir -p "$work/$name/new"
      if LC_ALL=C.UTF-8 "$fuzzer" -max_total_time="$seconds" -timeout=25 \
           -artifact_prefix="$work/$name/" "$work/$name/new" "$corpus" >"$work/$name/log" 2>&1; then
        echo "  ok      $name"
      else
        echo "  FAILED  $name (log and input: $work/$name/)"
        tail -n 60 "$work/$name/log"
        return 1
      fi
    }
    export -f run_fuzzer
    fuzzers=(build-fuzz/fuzz/*_fuzzer)
    if [ ! -x "${fuzzers[0]}" ]; then echo "check: no fuzzers in build-fuzz/fuzz" >&2; exit 1; fi
    if ! printf '%s\0' "${fuzzers[@]}" | xargs -0 -n 1 -P "${FUZZ_JOBS:-$(nproc)}" bash -c 'run_fuzzer "$1"' _; then
      failed=1
    fi
    echo "check: ${#fuzzers[@]} fuzzers; $((SECONDS - started)) s for the suite and the fuzzers"
    if [ "$failed" -ne 0 ]; then echo "check: FAILED" >&2; exit 1; fi
    echo "check: passed"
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
