# Shared by the bench scripts: one side-by-side comparison printed as a ratio to the best peer.
# Usage: compare NAME OURS PEER...   (outputs are removed by ./clean.sh before every run)
# Paired runs of whole processes, ours and each peer in turn, medians of RUNS (default 5).
# MEASURE=cpu compares user + system time, MEASURE=rss peak memory; the default is wall time.
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
compare() {
  python3 "$BENCH_DIR/paired.py" "$1" "${MEASURE:-wall}" "${RUNS:-5}" "sh clean.sh" "${@:2}"
}

# The sizes of output files in bytes, one line: sizes NAME FILE...
sizes() {
  local name=$1; shift
  echo "  $name sizes: $(for f in "$@"; do printf '%s %s B, ' "$f" "$(stat -c %s "$f")"; done | sed 's/, $//')"
}
