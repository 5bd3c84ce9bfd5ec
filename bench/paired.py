#!/usr/bin/env python3
"""Paired runs of whole processes: each round runs every command once, in turn, after the prepare
command; the figures are the medians over the rounds of wall time, CPU time (user + system of the
process and the children it waited for) and peak memory (the largest resident set of the process
or one of those children), with ours / the best peer for each (below 1 is better).

Usage: paired.py NAME MEASURE RUNS PREPARE COMMAND...   (the first command is ours)
MEASURE (wall, cpu or rss) picks the best peer. WARMUP rounds (default 1) go first and do not count."""
import os, shlex, statistics, subprocess, sys, time

name, measure, runs, prepare, *commands = sys.argv[1:]
runs = int(runs)
FIGURES = ("wall", "cpu", "rss")


def once(command):
    subprocess.run(shlex.split(prepare), check=True)
    start = time.perf_counter()
    child = subprocess.Popen(shlex.split(command), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{name}: {command} failed")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss": usage.ru_maxrss / 1024}


once_each = lambda: [once(c) for c in commands]
for _ in range(int(os.environ.get("WARMUP", "1"))):
    once_each()  # warm-up: files in the page cache, libraries loaded
rounds = [once_each() for _ in range(runs)]
medians = [{f: statistics.median(r[i][f] for r in rounds) for f in FIGURES} for i in range(len(commands))]
program = lambda c: next(w for w in shlex.split(c) if "=" not in w and w not in ("env", "taskset", "-c", "0")).rsplit("/", 1)[-1]
# Two runs of one program are told apart by their last argument (vips copy x.png and x.png[filter=all]).
label = lambda c: program(c) if [program(d) for d in commands].count(program(c)) == 1 else f"{program(c)} {shlex.split(c)[-1]}"
show = lambda m: f"{m['wall'] * 1000:.0f} ms wall, {m['cpu'] * 1000:.0f} ms CPU, {m['rss']:.0f} MB peak"
best = min(range(1, len(commands)), key=lambda i: medians[i][measure])
ratios = ", ".join(f"{f} {medians[0][f] / medians[best][f]:.2f}" for f in FIGURES)
print(f"{name} (medians of {runs}):")
for c, m in zip(commands, medians):
    print(f"  {label(c)}: {show(m)}")
print(f"  ratio to {label(commands[best])}: {ratios}")
