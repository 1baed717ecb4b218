#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build folder and runs each for the given
# time with its corpus, then prints executions, new coverage and crashes per target.
#   bash fuzz/run.sh [seconds] [target...]    (default 60 seconds each, every target)
#   FUZZ_WORKERS=n bash fuzz/run.sh ...       (n fuzzers per target; default one per core)
# Each target runs as one fuzzer per core, sharing a corpus; a crash ends only the fuzzer that
# met it. What a run finds goes to build-fuzz/corpus/<target> (the growing corpus) and
# build-fuzz/crashes/<target>, logs to build-fuzz/logs/<target>; the seeds in the repository
# are read, never written.
# The machine may be shared: the figures are what the load of the moment left.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: bash fuzz/run.sh [seconds] [target...]" >&2
  exit 2
fi

# Each target with its seed folders, as fuzz/*/CMakeLists.txt name them.
corpus=../shared/corpus
declare -A seeds=(
  [fuzz-plist-read]="fuzz/plist/seeds examples"
  [fuzz-ipfw-check]="fuzz/syntax/seeds $corpus"
  [fuzz-log-parse]="fuzz/logparse/seeds $corpus"
  [fuzz-listing-parse]="fuzz/listing/seeds $corpus"
  [fuzz-authexec-input]="fuzz/authexec/seeds"
  [fuzz-whatif-packet]="fuzz/whatif/seeds"
  [fuzz-settings-document]="fuzz/settings/seeds examples"
)
# Extra options: the grammar checker's dictionary of rule words. The line-by-line readers (rule
# text, listing, log) take inputs up to 1 KiB: a few lines test them as well as many, and the
# shorter inputs run two to three times as often. Every other target takes inputs up to 4 KiB.
declare -A options=(
  [fuzz-ipfw-check]="-dict=fuzz/syntax/ipfw.dict -max_len=1024"
  [fuzz-listing-parse]="-max_len=1024"
  [fuzz-log-parse]="-max_len=1024"
)
# Executions a 10-minute run of each target should reach (both cores; the cheap targets reach
# theirs on one): ten million for the
# parsers, one million for kw-whatif's packet line, which runs every packet through a rule table.
declare -A goals=(
  [fuzz-plist-read]=10000000
  [fuzz-ipfw-check]=10000000
  [fuzz-log-parse]=10000000
  [fuzz-listing-parse]=10000000
  [fuzz-authexec-input]=10000000
  [fuzz-whatif-packet]=1000000
  [fuzz-settings-document]=10000000
)
order=(fuzz-plist-read fuzz-ipfw-check fuzz-log-parse fuzz-listing-parse fuzz-authexec-input fuzz-whatif-packet
  fuzz-settings-document)
if [ $# -gt 0 ]; then
  order=("$@")
fi

build=build-fuzz
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "== build ($build, clang)"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKEEPWALL_FUZZ=ON -DKEEPWALL_APP=OFF -DKEEPWALL_BENCH=OFF \
  -DKEEPWALL_WERROR=OFF -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null ||
  ! cmake --build "$build" -j "$(nproc)" --target "${order[@]}" >/dev/null; then
  echo "the fuzz build failed" >&2
  exit 1
fi

jobs=${FUZZ_WORKERS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "FUZZ_WORKERS must be a number of fuzzers, 1 or more" >&2
  exit 2
fi
# Runs a command, writing the processor time it and its children used ("user system" seconds)
# to the file named first, where /usr/bin/time is at hand.
timed() {
  local out=$1
  shift
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "%U %S" -o "$out" "$@"
  else
    "$@"
  fi
}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
failed=0
top=$(pwd)
for target in "${order[@]}"; do
  work="$top/$build/corpus/$target"
  crashes="$top/$build/crashes/$target"
  logs="$top/$build/logs/$target"
  rm -rf "$logs"
  mkdir -p "$work" "$crashes" "$logs"
  read -r -a seedDirs <<<"${seeds[$target]:-}"
  present=()
  for d in "${seedDirs[@]}"; do
    [ -e "$d" ] && present+=("$top/$d")
  done
  read -r -a extra <<<"${options[$target]:--max_len=4096}"
  for i in "${!extra[@]}"; do
    extra[i]=${extra[i]/=fuzz\//=$top/fuzz/}
  done
  echo "== $target ($seconds s, $jobs workers)"
  crashesBefore=$(find "$crashes" -type f | wc -l)
  # One whole fuzzer per core (-jobs with as many -workers), sharing the growing corpus; each
  # writes its log, with its final statistics, to fuzz-<n>.log in the logs folder. A crash
  # ends only the worker that met it.
  # -close_fd_mask=2: the code under test writes to standard error (the grammar checker's
  # "error:" line for every refused line), which would cost more than the checking; libFuzzer
  # keeps its own output. A crash input lands in the crashes folder; its report comes from
  # running the fuzzer (or the target's -replay program) on that one file.
  # The processor time the fuzzers got is kept too: on a shared machine it tells how much of
  # the two cores the run had.
  (cd "$logs" && timed "$logs/cpu-time" "$top/$build/bin/$target" -jobs="$jobs" -workers="$jobs" -print_final_stats=1 \
    -max_total_time="$seconds" -artifact_prefix="$crashes/" -rss_limit_mb=2048 -timeout=10 \
    -close_fd_mask=2 "${extra[@]}" "$work" "${present[@]}" >/dev/null 2>&1)
  executions=$(cat "$logs"/fuzz-*.log 2>/dev/null | awk '/stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }')
  added=$(cat "$logs"/fuzz-*.log 2>/dev/null | awk '/stat::new_units_added:/ { n += $2 } END { print n + 0 }')
  cover=$(cat "$logs"/fuzz-*.log 2>/dev/null | awk '/ cov: / { for (i = 1; i < NF; i++) if ($i == "cov:" && $(i + 1) > c) c = $(i + 1) } END { print c + 0 }')
  crashCount=$(($(find "$crashes" -type f | wc -l) - crashesBefore))
  if [ "$executions" -eq 0 ]; then
    echo "no statistics: see $logs"
    printf '%s\t-\t-\t-\t%s\tno\t-\t-\tdid not run\n' "$target" "${goals[$target]:-0}" >>"$results"
    failed=1
    continue
  fi
  rate=$(awk -v n="$executions" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')
  # The pace of this run carried to 10 minutes, against the goal for 10 minutes.
  tenMinutes=$(awk -v n="$executions" -v s="$seconds" 'BEGIN { printf "%.0f", n * 600 / s }')
  # The share of the cores the fuzzers had, from their processor time.
  # (The times are the file's last line; a fuzzer that ended on a crash has a line about its
  # exit status before them.)
  share=$(tail -n 1 "$logs/cpu-time" 2>/dev/null | awk -v s="$seconds" -v j="$jobs" '{ printf "%.0f%%", 100 * ($1 + $2) / (s * j) }')
  goal=${goals[$target]:-0}
  met=no
  ((tenMinutes >= goal)) && met=yes
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$target" "$executions" "$rate" "$tenMinutes" "$goal" "$met" \
    "${share:--}" "$added new inputs, $cover edges" "$crashCount" >>"$results"
  ((crashCount > 0)) && failed=1
done

echo
echo "== fuzzing, $seconds s per target, $jobs workers (shared machine: figures under its load)"
printf '%-24s %12s %9s %12s %11s %4s %6s  %-32s %s\n' target executions "exec/s" "at 10 min" "goal/10min" met \
  cores "new coverage" crashes
while IFS=$'\t' read -r target executions rate tenMinutes goal met share coverage crashes; do
  printf '%-24s %12s %9s %12s %11s %4s %6s  %-32s %s\n' "$target" "$executions" "$rate" "$tenMinutes" "$goal" "$met" \
    "$share" "$coverage" "$crashes"
done <"$results"
echo "\"at 10 min\": this run's pace carried to 10 minutes (measured only for 600-second runs);"
echo "\"cores\": the share of the $jobs cores the fuzzers had, from their processor time."
echo "crash inputs, if any: $build/crashes/<target>/ (add a mended one to the target's seeds)"
exit "$failed"
