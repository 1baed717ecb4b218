#!/usr/bin/env bash
# Builds the release benchmarks, runs them and prints their figures, then one summary table of
# every figure that has a goal: figure, goal, measured value, met or not. Not part of the tests.
#   bash bench/run.sh            every benchmark
#   bash bench/run.sh rules      only the named ones (rules, syntax, logarchive, showlog, ipfw, monitor, app,
#                                logwindow, whatif, lint, kernel)
# A benchmark that fails or cannot run is noted in the table and the others still run; the
# script exits non-zero only when some benchmark could not run to its end. Goals not met are
# shown, not treated as failures.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bin=build-release/bin
want=("$@")
wanted() { [ ${#want[@]} -eq 0 ] || [[ " ${want[*]} " == *" $1 "* ]]; }

summary=$(mktemp)
scratch=()
cleanup() {
  rm -f "$summary"
  for d in "${scratch[@]}"; do rm -rf "$d"; done
}
trap cleanup EXIT
could_not_run=0

# A temporary folder, removed when the script ends however it ends.
scratch_dir() {
  local d
  d=$(mktemp -d)
  scratch+=("$d")
  echo "$d"
}

# A summary row from the script itself (same form as the benchmarks' FIGURE lines).
figure() { printf 'FIGURE\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$summary"; }

# A row for a benchmark that did not run to its end; the run's exit status says so.
not_run() {
  figure "$1" "runs to its end" "$2" "COULD NOT RUN"
  could_not_run=1
}

# Runs one benchmark command, showing its output and keeping its FIGURE rows for the table.
# Usage: bench NAME COMMAND...
bench() {
  local name=$1
  shift
  if [ ! -x "$1" ]; then
    not_run "$name" "$1 was not built"
    return 1
  fi
  local out status=0
  out=$(mktemp)
  "$@" 2>&1 | tee "$out" | grep --line-buffered -v '^FIGURE	'
  status=${PIPESTATUS[0]}
  grep '^FIGURE	' "$out" >>"$summary" || true
  rm -f "$out"
  if [ "$status" -ne 0 ]; then
    not_run "$name" "exit status $status"
    return 1
  fi
}

# Milliseconds of the best of N runs of a command (output thrown away); empty when a run failed.
best_ms() {
  local runs=$1
  shift
  local best=999999999 start t
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || return 1
    t=$((($(date +%s%N) - start) / 1000))
    ((t < best)) && best=$t
  done
  printf '%d.%03d' $((best / 1000)) $((best % 1000))
}

# "met" when the measured number is at most the limit.
at_most() { awk -v m="$1" -v l="$2" 'BEGIN { print (m + 0 <= l + 0) ? "met" : "NOT MET" }'; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(unshare -r --)

echo "== build (release, without the tests)"
if ! cmake --preset release -DBUILD_TESTING=OFF >/dev/null || ! cmake --build --preset release -j "$(nproc)" >/dev/null; then
  # What did build still runs; what did not shows as "not built" below.
  echo "the release build failed; running what was built"
  could_not_run=1
fi

if wanted rules; then
  echo "== rule generation (32 interfaces x 500 filters)"
  if bench rules "$bin/bench-rules" && [ -x "$bin/wallctl" ]; then
    # The whole command: wallctl generate on a sandbox root holding that setting.
    root=$(scratch_dir)
    mkdir -p "$root/Library/Preferences/SystemConfiguration"
    "$bin/bench-rules" --no-nft --runs 1 \
      --write-document "$root/Library/Preferences/SystemConfiguration/com.wallworks.keepwall.plist" >/dev/null
    KEEPWALL_ROOT="$root" "${as_root[@]}" "$bin/wallctl" generate 0 >/dev/null 2>&1 # warm the page cache
    if ms=$(best_ms 10 env KEEPWALL_ROOT="$root" "${as_root[@]}" "$bin/wallctl" generate 0); then
      echo "wallctl generate (whole command, best of 10): $ms ms"
    else
      not_run "wallctl generate" "the command failed"
    fi
  fi
fi

for b in syntax logarchive ipfw monitor; do
  if wanted "$b"; then
    echo "== $b"
    bench "$b" "$bin/bench-$b"
  fi
done

# wallctl showlog as a whole command: its own peak resident memory, measured by /usr/bin/time,
# for logs of 1, 2 and 10 million lines, each read into an empty archive.
if wanted showlog || wanted logarchive; then
  echo "== showlog (peak resident memory of the wallctl process)"
  if [ ! -x /usr/bin/time ]; then
    not_run "showlog memory" "/usr/bin/time is missing"
  elif [ ! -x "$bin/wallctl" ] || [ ! -x "$bin/bench-logarchive" ]; then
    not_run "showlog memory" "wallctl or bench-logarchive was not built"
  else
    for lines in 1000000 2000000 10000000; do
      root=$(scratch_dir)
      mkdir -p "$root/var/log"
      "$bin/bench-logarchive" --write-log "$root/var/log/ipfw.log" "$lines" >/dev/null
      start=$(date +%s%N)
      status=0
      kib=$(KEEPWALL_ROOT="$root" "${as_root[@]}" /usr/bin/time -f %M "$bin/wallctl" showlog 2>&1 >/dev/null | tail -n 1) ||
        status=$?
      seconds=$(awk -v n=$(($(date +%s%N) - start)) 'BEGIN { printf "%.1f", n / 1e9 }')
      if [ "$status" -ne 0 ] || ! [[ "$kib" =~ ^[0-9]+$ ]]; then
        not_run "wallctl showlog, $lines lines" "exit status $status"
      else
        mib=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
        echo "wallctl showlog, $lines lines into an empty archive: peak $mib MiB resident, $seconds s"
        figure "wallctl showlog peak resident, $lines lines" "<= 64 MiB" "$mib MiB" "$(at_most "$mib" 64)"
      fi
      rm -rf "$root"
    done
  fi
fi

# keepwall from start to its first window shown (offscreen), on a sandbox with the example
# settings and with the 16,000-rule settings document.
if wanted app; then
  echo "== app"
  if [ ! -x "$bin/keepwall" ] || [ ! -x "$bin/kw-sandbox" ]; then
    not_run "app" "keepwall or kw-sandbox was not built"
  else
    for doc in example large; do
      root=$(scratch_dir)
      "$bin/kw-sandbox" "$root" >/dev/null
      plist="$root/Library/Preferences/SystemConfiguration/com.wallworks.keepwall.plist"
      if [ "$doc" = example ]; then
        KEEPWALL_ROOT="$root" "${as_root[@]}" "$bin/kw-serve-config" --store examples/settings.plist -- \
          "$bin/wallctl" store >/dev/null
      else
        "$bin/bench-rules" --no-nft --runs 1 --write-document "$plist" >/dev/null
      fi
      if ms=$(best_ms 5 env KEEPWALL_ROOT="$root" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$root/run" \
        XDG_CONFIG_HOME="$root/config" "$bin/keepwall" --quit-after 0); then
        echo "keepwall start to first window and quit ($doc settings, best of 5): $ms ms"
        if [ "$doc" = large ]; then
          figure "keepwall start to first window, 16,000 rules" "<= 300 ms" "$ms ms" "$(at_most "$ms" 300)"
        fi
      else
        not_run "keepwall start ($doc settings)" "keepwall failed"
      fi
      if [ "$doc" = large ]; then
        KEEPWALL_ROOT="$root" XDG_RUNTIME_DIR="$root/run" XDG_CONFIG_HOME="$root/config" \
          bench configuration "$bin/bench-configuration"
      fi
      rm -rf "$root"
    done
    bench colouring "$bin/bench-colouring"
  fi
fi

# The log window on a 1,000,000-row archive: opening, scrolling, searching, sorting, exporting.
if wanted logwindow; then
  echo "== logwindow"
  bench logwindow "$bin/bench-logwindow"
fi

# kw-whatif of one packet against about 16,000 filters, and against the rule benchmark's document.
if wanted whatif; then
  echo "== whatif"
  if bench whatif "$bin/bench-whatif" && [ -x "$bin/bench-rules" ]; then
    doc=$(scratch_dir)/settings.plist
    "$bin/bench-rules" --no-nft --runs 1 --write-document "$doc" >/dev/null
    bench "whatif (rule benchmark's document)" "$bin/bench-whatif" --document "$doc"
  fi
fi

# Rule lint of a 16,000-rule text (goal 200 ms), and "wallctl diff" as a whole command on a
# sandbox whose kernel holds those 16,000 rules as the active expert setting (goal 300 ms).
if wanted lint; then
  echo "== lint"
  if bench lint "$bin/bench-lint" && [ -x "$bin/kw-sandbox" ] && [ -x "$bin/wallctl" ]; then
    root=$(scratch_dir)
    "$bin/kw-sandbox" "$root" >/dev/null
    "$bin/bench-lint" --write-document "$root/Library/Preferences/SystemConfiguration/com.wallworks.keepwall.plist"
    KEEPWALL_ROOT="$root" "${as_root[@]}" "$bin/wallctl" activate >/dev/null 2>&1
    status=0
    KEEPWALL_ROOT="$root" "${as_root[@]}" "$bin/wallctl" diff >/dev/null 2>&1 || status=$?
    # diff exits 1 when the kernel differs from the setting; the time still counts.
    best=999999999
    for _ in 1 2 3 4 5; do
      start=$(date +%s%N)
      KEEPWALL_ROOT="$root" "${as_root[@]}" "$bin/wallctl" diff >/dev/null 2>&1
      t=$((($(date +%s%N) - start) / 1000))
      ((t < best)) && best=$t
    done
    ms=$(printf '%d.%03d' $((best / 1000)) $((best % 1000)))
    state=$([ "$status" -eq 0 ] && echo 'kernel equal to the setting' || echo "exit $status")
    echo "wallctl diff (whole command, $state, best of 5): $ms ms"
    figure "wallctl diff, 16,000 rules ($state)" "<= 300 ms" "$ms ms" "$(at_most "$ms" 300)"
    rm -rf "$root"
  fi
fi

# The kernel backend against nft: loading the 16,000-rule file and listing it with counters, in
# a network namespace the benchmark makes and removes. Needs root.
if wanted kernel; then
  echo "== kernel"
  if bench kernel "$bin/bench-kernel" && ! grep -q '^FIGURE	kernel ' "$summary"; then
    # It skips without root or network namespaces: its two goals still show, as not measured.
    not_run "kernel backend full load of 16,000 rules / nft -f of the same compiled text" "needs root and ip netns"
    not_run "kernel one-filter activation / full load, 16,000 rules" "needs root and ip netns"
  fi
fi

echo
echo "== summary (this machine is shared: figures are taken under whatever load the others make)"
awk -F'\t' '
  { rows[NR] = $0; for (i = 2; i <= 5; i++) if (length($i) > w[i]) w[i] = length($i) }
  END {
    if (w[2] < 6) w[2] = 6; if (w[3] < 4) w[3] = 4; if (w[4] < 8) w[4] = 8
    printf "%-" w[2] "s | %-" w[3] "s | %-" w[4] "s | %s\n", "figure", "goal", "measured", "met"
    line = ""; for (i = 0; i < w[2] + w[3] + w[4] + 20; i++) line = line "-"; print line
    for (r = 1; r <= NR; r++) {
      split(rows[r], f, "\t")
      printf "%-" w[2] "s | %-" w[3] "s | %-" w[4] "s | %s\n", f[2], f[3], f[4], f[5]
    }
  }' "$summary"
met=$(awk -F'\t' '$5 == "met"' "$summary" | wc -l)
total=$(wc -l <"$summary")
echo "$met of $total goals met"
exit "$could_not_run"
