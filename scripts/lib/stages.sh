# Stages for the test scripts (sourced by scripts/test and scripts/test-device):
# each stage's output is shown as it goes and kept for its counts, and the
# script ends with one closing line per stage,
#   "name:   passed|FAILED  counts, time"
# where a failed stage's counts name what failed. The first failed stage ends
# the run. The sourcing script sets `stages_title` (the closing block's
# heading) and calls `finish 0` after its last stage.

summary=()
stage_log=$(mktemp)
trap 'rm -f "$stage_log"' EXIT

# The verdict of every stage so far, then the exit status given.
finish() {
  echo
  echo "$stages_title:"
  printf '  %s\n' "${summary[@]}"
  exit "$1"
}

# stage NAME COUNTS COMMAND...: runs the command, then records its verdict
# with what COUNTS (a function given the stage's log) says about it.
stage() {
  local name=$1 counts=$2
  shift 2
  local start=$SECONDS status=0
  "$@" 2>&1 | tee "$stage_log" || status=$?
  local took=$((SECONDS - start))
  local what
  what=$("$counts" "$stage_log")
  if [ "$status" -eq 0 ]; then
    summary+=("$(printf '%-24s passed  %s, %dm%02ds' "$name:" "$what" $((took / 60)) $((took % 60)))")
  else
    summary+=("$(printf '%-24s FAILED  %s, %dm%02ds (status %d)' "$name:" "$what" $((took / 60)) $((took % 60)) "$status")")
    finish 1
  fi
}

# The tests ctest lists under the heading $1 (a line of its summary, such as
# "The following tests FAILED:") in the log $2, one "name (why)" a line.
ctest_listed() {
  sed -n "/^$1\$/,/^[^[:space:]]/p" "$2" |
    sed -nE 's/^[[:space:]]+[0-9]+ - (.*) \(([^()]*)\)[[:space:]]*$/\1 (\2)/p'
}

# Lines as one: "a, b, c".
joined() { paste -sd ',' - | sed 's/,/, /g'; }

# ctest's closing line ("98% tests passed, 2 tests failed out of 418"), and
# by name the tests that failed and those that did not run (skipped by the
# test itself, or disabled): a skip can hide a check as well as a failure.
ctest_counts() {
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true)
  if [ -z "$line" ]; then echo "no test ran"; return; fi
  local failed total not_run skipped
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  not_run=$(ctest_listed "The following tests did not run:" "$1")
  # ctest counts a skipped test among the passed ones (a disabled one in
  # neither, nor in the total).
  skipped=$(grep -c ' (Skipped)$' <<<"$not_run" || true)
  local text="$((total - failed - skipped)) of $total tests passed, $skipped skipped"
  if [ -n "$not_run" ]; then text+="; not run: $(joined <<<"$not_run")"; fi
  local names
  names=$(ctest_listed "The following tests FAILED:" "$1" | joined)
  if [ -n "$names" ]; then text+="; failed: $names"; fi
  echo "$text"
}

# scripts/fuzz's lines: "name   ok|FOUND  executions=N".
fuzz_counts() {
  local ok found names
  ok=$(grep -cE '^[a-z_]+ +ok ' "$1" || true)
  found=$(grep -cE '^[a-z_]+ +FOUND ' "$1" || true)
  names=$(grep -E '^[a-z_]+ +FOUND ' "$1" | awk '{print $1}' | paste -sd ',' - | sed 's/,/, /g' || true)
  local text="$ok fuzz targets clean, $found with findings"
  if [ -n "$names" ]; then text+=": $names"; fi
  echo "$text"
}

no_counts() { echo "done"; }
