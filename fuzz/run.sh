#!/usr/bin/env bash
# Builds one fuzz target with libFuzzer, AddressSanitizer and UBSan and runs it.
# Usage: fuzz/run.sh NAME [libFuzzer options...]   e.g. fuzz/run.sh records -max_total_time=600
# The build folder (FUZZ_BUILD_DIR, default build-fuzz) is configured with clang on first use. New inputs go
# to <build>/corpus/NAME/ (the seeds of fuzz/corpus/NAME/ are read, never written), a crash input to
# <build>/crashes/NAME/, and the logs of -jobs runs to <build>/logs/NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
name=${1:?usage: fuzz/run.sh NAME [libFuzzer options...]}
shift
build=$(realpath -m "${FUZZ_BUILD_DIR:-build-fuzz}")
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DPENDRAKE_FUZZ=ON -DPENDRAKE_BENCH=OFF -DPENDRAKE_UI=OFF
fi
cmake --build "$build" --target "${name}_fuzz" -- -j"${FUZZ_BUILD_JOBS:-3}"
mkdir -p "$build/corpus/$name" "$build/crashes/$name" "$build/logs/$name"
dict=()
if [ -f "fuzz/$name.dict" ]; then dict=(-dict="$root/fuzz/$name.dict"); fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=2}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/fuzz/lsan.supp}
cd "$build/logs/$name"
exec "$build/fuzz/${name}_fuzz" "$build/corpus/$name" "$root/fuzz/corpus/$name" "${dict[@]}" \
     -artifact_prefix="$build/crashes/$name/" "$@"
