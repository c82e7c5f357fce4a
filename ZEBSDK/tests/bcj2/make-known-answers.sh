#!/bin/sh
# Remakes the BCJ2 known answers beside this script: builds sample.c into a small x86-64 program image, has 7-Zip's
# own BCJ2 encoder split it (7zz, Debian package 7zip) and takes the four BCJ2 streams out of the archive.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

gcc -O1 -s -fno-asynchronous-unwind-tables -Wl,-z,noseparate-code -o "$here/sample.elf" "$here/sample.c"
# The same image with a call opcode whose address is cut short by the end of the data.
{ cat "$here/sample.elf"; printf '\350\000\000'; } > "$here/sample-cut-call.bin"

for input in sample.elf sample-cut-call.bin; do
    (cd "$here" && 7zz a -bso0 -bsp0 -m0=BCJ2 -m1=LZMA -mhc=off "$work/$input.7z" "$input")
    python3 "$here/split_bcj2_streams.py" "$work/$input.7z" "$here/$input"
done
