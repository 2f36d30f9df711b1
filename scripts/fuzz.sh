#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan, UBSan; build-fuzz/)
# and runs each of them over its seeds (fuzz/seeds/<target>/) and its corpus.
#   scripts/fuzz.sh short              every target for a few seconds (the test command's run)
#   scripts/fuzz.sh long [minutes]     every target for that many minutes each (default 10)
#   scripts/fuzz.sh run TARGET [seconds]   one target
# A finding (crash, sanitizer report, leak, time-out, memory blow-up) fails the run;
# the input that caused it is kept as build-fuzz/findings/<target>-<kind>-<hash>
# and can be replayed with build-fuzz/fuzz/<target> <that file>.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-short}"

# Seconds of the short run, per target.
SHORT_SECONDS="${KESTRUM_FUZZ_SHORT_SECONDS:-5}"

build() {
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-$(command -v ccache || true)}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-$(command -v ccache || true)}"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j2 --target kestrum_fuzz_targets
}

targets() {
  for source in fuzz/*_fuzz.cpp; do basename "$source" .cpp; done
}

# run TARGET SECONDS: answers 0 when the target ran its time without a finding.
run() {
  local target="$1" seconds="$2"
  local corpus="build-fuzz/corpus/$target" findings="build-fuzz/findings"
  mkdir -p "$corpus" "$findings"
  local log="build-fuzz/findings/$target.log"
  echo "fuzz: $target for ${seconds}s"
  # New inputs go to the corpus (first folder); the seeds are read only.
  if ASAN_OPTIONS="abort_on_error=0:detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$findings/$target-" "$corpus" "fuzz/seeds/$target" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' ' | sed 's/^/  /'
    echo
    return 0
  fi
  echo "fuzz: FINDING in $target (log: $log)"
  grep -E 'ERROR: |SUMMARY: |runtime error|Test unit written to' "$log" | head -10 | sed 's/^/  /'
  return 1
}

case "$mode" in
  short | long)
    seconds="$SHORT_SECONDS"
    if [ "$mode" = long ]; then seconds=$(( ${2:-10} * 60 )); fi
    build
    failed=()
    for target in $(targets); do
      run "$target" "$seconds" || failed+=("$target")
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "fuzz: findings in ${failed[*]}; the inputs are in build-fuzz/findings/"
      exit 1
    fi
    echo "fuzz: $(targets | wc -l) targets, no finding"
    ;;
  run)
    [ $# -ge 2 ] || { echo "usage: scripts/fuzz.sh run TARGET [seconds]" >&2; exit 2; }
    build
    run "$2" "${3:-60}"
    ;;
  *)
    echo "usage: scripts/fuzz.sh short | long [minutes] | run TARGET [seconds]" >&2
    exit 2
    ;;
esac
