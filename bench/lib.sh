# Shared by the bench scripts: one hyperfine comparison printed as a ratio to the fastest peer.
# Usage: compare NAME OURS PEER...   (outputs are removed by ./clean.sh before every run)
compare() {
  local name=$1; shift
  hyperfine -N --warmup 1 --runs "${RUNS:-5}" --prepare "sh clean.sh" --export-json "bench.json" "$@" >/dev/null 2>&1
  python3 - "$name" bench.json <<'PY'
import json, sys
name, path = sys.argv[1], sys.argv[2]
res = json.load(open(path))["results"]
ours, peers = res[0], res[1:]
best = min(peers, key=lambda r: r["mean"])
cols = ", ".join(f'{r["command"].split()[0].rsplit("/", 1)[-1]} {r["mean"]*1e3:.1f} ms' for r in res)
print(f"{name}: {cols}; ratio to {best['command'].split()[0].rsplit('/', 1)[-1]} {ours['mean']/best['mean']:.2f}")
PY
}
