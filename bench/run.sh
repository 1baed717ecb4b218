#!/usr/bin/env bash
# Builds the release benchmarks and prints their figures. Not part of the tests.
#   bash bench/run.sh            every benchmark
#   bash bench/run.sh rules      only the named ones (rules, syntax, logarchive, ipfw, monitor, app, logwindow, whatif, lint, kernel)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
bin=build-release/bin
want=("$@")
wanted() { [ ${#want[@]} -eq 0 ] || [[ " ${want[*]} " == *" $1 "* ]]; }

if wanted rules && [ -x "$bin/bench-rules" ]; then
  echo "== rule generation (32 interfaces x 500 filters)"
  "$bin/bench-rules"
  # The whole command: wallctl generate on a sandbox root holding that setting.
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/Library/Preferences/SystemConfiguration"
  "$bin/bench-rules" --no-nft --runs 1 --write-document "$root/Library/Preferences/SystemConfiguration/com.wallworks.keepwall.plist" >/dev/null
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(unshare -r --)
  KEEPWALL_ROOT="$root" "${as_root[@]}" "$bin/wallctl" generate 0 >/dev/null # warm the page cache
  best=999999
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    start=$(date +%s%N)
    KEEPWALL_ROOT="$root" "${as_root[@]}" "$bin/wallctl" generate 0 >/dev/null
    t=$(( ($(date +%s%N) - start) / 1000 ))
    (( t < best )) && best=$t
  done
  printf 'wallctl generate (whole command, best of 10): %d.%03d ms\n' $((best / 1000)) $((best % 1000))
fi

for b in syntax logarchive ipfw monitor; do
  if wanted "$b" && [ -x "$bin/bench-$b" ]; then
    echo "== $b"
    "$bin/bench-$b"
  fi
done

# keepwall from start to its first window shown (offscreen), on a sandbox with the example
# settings and with the 16,000-rule settings document.
if wanted app && [ -x "$bin/keepwall" ]; then
  echo "== app"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(unshare -r --)
  for doc in example large; do
    root=$(mktemp -d)
    "$bin/kw-sandbox" "$root" >/dev/null
    plist="$root/Library/Preferences/SystemConfiguration/com.wallworks.keepwall.plist"
    if [ "$doc" = example ]; then
      KEEPWALL_ROOT="$root" "${as_root[@]}" "$bin/kw-serve-config" --store examples/settings.plist -- "$bin/wallctl" store >/dev/null
    else
      "$bin/bench-rules" --no-nft --runs 1 --write-document "$plist" >/dev/null
    fi
    best=999999
    for _ in 1 2 3 4 5; do
      start=$(date +%s%N)
      KEEPWALL_ROOT="$root" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$root/run" XDG_CONFIG_HOME="$root/config" \
        "$bin/keepwall" --quit-after 0 >/dev/null 2>&1
      t=$(( ($(date +%s%N) - start) / 1000 ))
      (( t < best )) && best=$t
    done
    printf 'keepwall start to first window and quit (%s settings, best of 5): %d.%03d ms\n' "$doc" $((best / 1000)) $((best % 1000))
    if [ "$doc" = large ] && [ -x "$bin/bench-configuration" ]; then
      KEEPWALL_ROOT="$root" XDG_RUNTIME_DIR="$root/run" XDG_CONFIG_HOME="$root/config" "$bin/bench-configuration"
    fi
    rm -rf "$root"
  done
  if [ -x "$bin/bench-colouring" ]; then "$bin/bench-colouring"; fi
fi

# The log window on a 1,000,000-row archive: opening, scrolling, searching, sorting, exporting.
if wanted logwindow && [ -x "$bin/bench-logwindow" ]; then
  echo "== logwindow"
  "$bin/bench-logwindow"
fi

# kw-whatif of one packet against about 16,000 filters, and against the rule benchmark's document.
if wanted whatif && [ -x "$bin/bench-whatif" ]; then
  echo "== whatif"
  "$bin/bench-whatif"
  if [ -x "$bin/bench-rules" ]; then
    doc=$(mktemp)
    "$bin/bench-rules" --no-nft --runs 1 --write-document "$doc" >/dev/null
    "$bin/bench-whatif" --document "$doc"
    rm -f "$doc"
  fi
fi

# Rule lint of a 16,000-rule text (goal 200 ms), and "wallctl diff" as a whole command on a
# sandbox whose kernel holds those 16,000 rules as the active expert setting (goal 300 ms).
if wanted lint && [ -x "$bin/bench-lint" ]; then
  echo "== lint"
  "$bin/bench-lint"
  root=$(mktemp -d)
  "$bin/kw-sandbox" "$root" >/dev/null
  "$bin/bench-lint" --write-document "$root/Library/Preferences/SystemConfiguration/com.wallworks.keepwall.plist"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(unshare -r --)
  KEEPWALL_ROOT="$root" "${as_root[@]}" "$bin/wallctl" activate >/dev/null 2>&1
  best=999999
  for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    status=0
    KEEPWALL_ROOT="$root" "${as_root[@]}" "$bin/wallctl" diff >/dev/null 2>&1 || status=$?
    t=$(( ($(date +%s%N) - start) / 1000 ))
    (( t < best )) && best=$t
  done
  printf 'wallctl diff (whole command, %s, best of 5): %d.%03d ms\n' \
    "$([ "$status" -eq 0 ] && echo 'kernel equal to the setting' || echo "exit $status")" $((best / 1000)) $((best % 1000))
  rm -rf "$root"
fi

# The kernel backend against nft: loading the 16,000-rule file and listing it with counters, in
# a network namespace the benchmark makes and removes (goal 1.5x nft each). Needs root.
if wanted kernel && [ -x "$bin/bench-kernel" ]; then
  echo "== kernel"
  "$bin/bench-kernel"
fi
