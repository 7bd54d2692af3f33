# Shared by the benchmark scripts: where the bench build and its data live, the random-weight model
# with the real "base" dimensions, and timing helpers. Source it after setting `root`.

build="$root/build/bench"
data="$build/bench-data"
mkdir -p "$data"
model="$data/base-random.bin"

# Configures the bench preset (extra cmake arguments allowed) and builds the given targets.
bench_build() {
  local configure=() targets=()
  for arg in "$@"; do
    case "$arg" in -D*) configure+=("$arg") ;; *) targets+=("$arg") ;; esac
  done
  cmake --preset bench -S "$root" "${configure[@]}" >/dev/null
  cmake --build --preset bench --target "${targets[@]}" >/dev/null
}

# Sets `program` (the kesmira a bench runs) and `tools` (where make_whisper_model is): the build the
# given program belongs to (a bench's KESMIRA_…_BIN), or else the bench build, built now.
bench_program() {
  if [ -n "${1:-}" ]; then
    program=$1
    tools=$(dirname "$program")/../../tools
    [ -x "$tools/make_whisper_model" ] || { bench_build make_whisper_model; tools="$build/tools"; }
  else
    bench_build kesmira make_whisper_model
    program="$build/src/app/kesmira"
    tools="$build/tools"
  fi
}

# A minute of a meeting's English, read by espeak-ng for the benches that need plain speech.
MEETING_TEXT="Good morning everyone. Let us start the weekly meeting. First, the budget for the next quarter is
still open, and finance asks us to send our estimates by Friday. Second, the release of version two is
planned for the end of the month; the testing team reports eleven open issues, three of them critical.
Third, the customer workshop in Osaka needs two more volunteers. Please write your name in the shared
sheet. Finally, remember that the office will be closed on Monday for maintenance. Any questions?"

# The model file, made once.
bench_model() {
  [ -f "$model" ] || "$build/tools/make_whisper_model" "$model" --state 512 --heads 8 --layers 6
}

# Prints the seconds one run of the command takes (its output discarded).
wall() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# The median of numbers on standard input, one per line.
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# Prints the seconds one run of the command takes and its peak resident memory in MB (output
# discarded), separated by a space. Fails, saying so, when the command fails: a crashed run has no
# time worth printing.
wall_and_peak() {
  local out status=0
  out=$(mktemp)
  /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "failed ($(head -n1 "$out")): $*" >&2
    rm -f "$out"
    return 1
  fi
  awk '{printf "%s %.1f\n", $1, $2 / 1024}' "$out"
  rm -f "$out"
}
