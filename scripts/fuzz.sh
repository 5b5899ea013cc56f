#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz and runs each for a share of SECONDS.
# Exits non-zero when a target finds a crash; the input that did it is left in build-fuzz/crashes.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
shopt -s nullglob
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$here/build-fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_FUZZ=ON -DQUORVANE_SANITIZE=ON -DQUORVANE_WITH_GUI=OFF -DQUORVANE_BUILD_TESTS=OFF \
  -DQUORVANE_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
targets=(mbr scan mo)
cmake --build "$build" -j2 --target $(for t in "${targets[@]}"; do echo "fuzz_$t fuzz_${t}_replay"; done)

# Seeds for the reader: a table with primaries, an extended partition and a chain of two logical
# drives, and one whose chain loops back on itself.
mkdir -p "$build/corpus/mbr" "$build/corpus/scan" "$build/corpus/mo" "$build/crashes"
# The catalogue reader starts from the Japanese catalogue as msgfmt compiles it.
msgfmt -o "$build/corpus/mo/ja.mo" "$here/po/ja.po"
python3 - "$build/corpus/mbr" <<'PY'
import struct, sys
def entry(boot, typ, start, count):
    return struct.pack('<B3sB3sII', boot, b'\0\0\0', typ, b'\0\0\0', start, count)
def sector(entries):
    s = bytearray(512)
    for i, e in enumerate(entries):
        s[446 + 16 * i:462 + 16 * i] = e
    s[510:512] = b'\x55\xaa'
    return bytes(s)
def disk(sectors, records):
    return struct.pack('<BI', 0, sectors) + b''.join(struct.pack('<I', lba) + s for lba, s in records)
mbr = sector([entry(0x80, 0x0b, 2048, 4096), entry(0, 0x0c, 6144, 4096), entry(0, 0x0f, 10240, 40960)])
ebr1 = sector([entry(0, 0x0b, 2048, 4096), entry(0, 0x05, 8192, 8192)])
ebr2 = sector([entry(0, 0x0b, 2048, 4096)])
open(sys.argv[1] + '/chain', 'wb').write(disk(65536, [(0, mbr), (10240, ebr1), (18432, ebr2)]))
loop = sector([entry(0, 0x0b, 2048, 4096), entry(0, 0x05, 0, 8192)])
open(sys.argv[1] + '/loop', 'wb').write(disk(65536, [(0, mbr), (10240, loop)]))
PY

rc=0
share=$(( seconds / ${#targets[@]} ))
[ "$share" -ge 1 ] || share=1
for t in "${targets[@]}"; do
  echo "fuzz_$t for ${share}s"
  if ! "$build/fuzz/fuzz_$t" "$build/corpus/$t" -max_total_time="$share" -max_len=16384 \
       -artifact_prefix="$build/crashes/$t-" -print_final_stats=0 2>"$build/fuzz_$t.log"; then
    echo "fuzz_$t found a crash:"; tail -40 "$build/fuzz_$t.log"; rc=1
  else
    grep -E "^#[0-9]+.*DONE|Done [0-9]+ runs" "$build/fuzz_$t.log" | tail -1 || true
  fi
  # Every input kept so far, and every input that once found a fault, must replay clean
  # without libFuzzer.
  "$build/fuzz/fuzz_${t}_replay" "$build/corpus/$t" "$here"/fuzz/regressions/"$t"-* || rc=1
done
exit $rc
