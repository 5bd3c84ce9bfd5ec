#!/usr/bin/env python3
"""Paired runs of whole processes: each round runs every command once, in turn, after the prepare
command, and the figures are the medians over the rounds (ours / the best peer; below 1 is better).

Usage: paired.py NAME MEASURE RUNS PREPARE COMMAND...   (the first command is ours)
MEASURE: wall (seconds elapsed), cpu (user + system seconds of the process and its children) or
rss (peak resident set size as /usr/bin/time -v reports it). WARMUP rounds (default 1) go first
and do not count."""
import os, re, shlex, statistics, subprocess, sys, tempfile, time

name, measure, runs, prepare, *commands = sys.argv[1:]
runs = int(runs)


def once(command):
    subprocess.run(shlex.split(prepare), check=True)
    argv = shlex.split(command)
    if measure == "rss":
        with tempfile.NamedTemporaryFile("r") as report:
            subprocess.run(["/usr/bin/time", "-v", "-o", report.name] + argv, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report.read()).group(1)) / 1024
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{name}: {command} failed")
    return wall if measure == "wall" else usage.ru_utime + usage.ru_stime


once_each = lambda: [once(c) for c in commands]
for _ in range(int(os.environ.get("WARMUP", "1"))):
    once_each()  # warm-up: files in the page cache, libraries loaded
rounds = [once_each() for _ in range(runs)]
medians = [statistics.median(r[i] for r in rounds) for i in range(len(commands))]
unit, scale = ("MB", 1) if measure == "rss" else ("ms", 1000)
program = lambda c: next(w for w in shlex.split(c) if "=" not in w and w not in ("env", "taskset", "-c", "0")).rsplit("/", 1)[-1]
# Two runs of one program are told apart by their last argument (vips copy x.png and x.png[filter=all]).
label = lambda c: program(c) if [program(d) for d in commands].count(program(c)) == 1 else f"{program(c)} {shlex.split(c)[-1]}"
cols = ", ".join(f"{label(c)} {m * scale:.1f} {unit}" for c, m in zip(commands, medians))
best = min(range(1, len(commands)), key=lambda i: medians[i])
print(f"{name} ({measure}): {cols}; ratio to {label(commands[best])} {medians[0] / medians[best]:.2f}")
