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

# The seeds; a corpus kept from an earlier run grows on.
mkdir -p "$build/crashes"
"$here/fuzz/make_seeds.sh" "$build/corpus" "$here/po/ja.po"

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
