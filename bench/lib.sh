# Shared by the bench scripts: one side-by-side comparison printed as a ratio to the best peer.
# Usage: compare NAME OURS PEER...   (outputs are removed by ./clean.sh before every run)
# Paired runs of whole processes, ours and each peer in turn, medians of RUNS (default 5) of wall
# time, CPU time and peak memory. MEASURE (wall, the default, cpu or rss) picks the best peer.
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
compare() {
  python3 "$BENCH_DIR/paired.py" "$1" "${MEASURE:-wall}" "${RUNS:-5}" "sh clean.sh" "${@:2}"
}

# The sizes of output files in bytes, one line: sizes NAME FILE...
sizes() {
  local name=$1; shift
  echo "  $name sizes: $(for f in "$@"; do printf '%s %s B, ' "$f" "$(stat -c %s "$f")"; done | sed 's/, $//')"
}

# Real camera photographs, from Debian's lomiri-wallpapers-16.04 and -20.04 packages, fetched once
# with apt-get download into the bench cache (${XDG_CACHE_HOME:-~/.cache}/tarnwick-bench/camera):
# dragonfly.jpg 4224 x 3168 (13.4 MP), sunset.jpg 4272 x 2848 (12.2 MP), seeding.jpg 5312 x 2988
# (15.9 MP), kleiber.jpg 6028 x 3391 (20.4 MP); and big.jpg, 8448 x 5696 (48.1 MP): the four cut to
# 4224 x 2848 about their middles and set two by two, JPEG of quality 92.
# bench_photos DIR: copies them into DIR.
bench_photos() {
  local cache="${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-bench/camera" fetch bg d
  if [ ! -f "$cache/big.jpg" ]; then
    for t in apt-get dpkg-deb vips; do command -v $t >/dev/null || { echo "bench: the photos need $t"; exit 1; }; done
    mkdir -p "$cache"
    fetch=$(mktemp -d "${TMPDIR:-/tmp}/tw-bench-XXXXXX")
    (cd "$fetch" && apt-get download -qq lomiri-wallpapers-16.04 lomiri-wallpapers-20.04 2>/dev/null) ||
      { rm -rf "$fetch"; echo "bench: apt-get download lomiri-wallpapers-16.04 lomiri-wallpapers-20.04 failed"; exit 1; }
    for d in "$fetch"/*.deb; do dpkg-deb -x "$d" "$fetch/x"; done
    bg="$fetch/x/usr/share/backgrounds"
    cp "$bg/Dragonfly_by_Bolly.jpg" "$fetch/dragonfly.jpg"
    cp "$bg/sunset_by_Aitzol_Berasategi.jpg" "$fetch/sunset.jpg"
    cp "$bg/seeding_by_Clements_Engelhardt.jpg" "$fetch/seeding.jpg"
    cp "$bg/Kleiber_by_Lukas_Baubkus.jpg" "$fetch/kleiber.jpg"
    vips crop "$fetch/dragonfly.jpg" "$fetch/1.v" 0 160 4224 2848
    vips crop "$fetch/sunset.jpg" "$fetch/2.v" 24 0 4224 2848
    vips crop "$fetch/seeding.jpg" "$fetch/3.v" 544 70 4224 2848
    vips crop "$fetch/kleiber.jpg" "$fetch/4.v" 902 271 4224 2848
    vips arrayjoin "$fetch/1.v $fetch/2.v $fetch/3.v $fetch/4.v" "$fetch/big.jpg[Q=92]" --across 2
    mv "$fetch"/{dragonfly,sunset,seeding,kleiber}.jpg "$cache/"
    mv "$fetch/big.jpg" "$cache/big.jpg"
    rm -rf "$fetch"
  fi
  cp "$cache"/{dragonfly,sunset,seeding,kleiber,big}.jpg "$1/"
}
