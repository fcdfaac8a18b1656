"""What the parallel benchmarks share: each side's run in a child process,
measured as a whole process tree, the best of the interleaved rounds kept, and
the goals printed."""

import os
import subprocess
import threading


def _descendants(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def _pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_measured(argv, env=None):
    """(stdout, peak KiB of the tree's summed Pss) of a child program: the
    proportional set sizes of the child and its descendants, so that pages
    they share count once, sampled every 20 ms."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    peak = 0
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, sum(_pss_kib(p) for p in _descendants(process.pid)))
            done.wait(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    out, err = process.communicate()
    done.set()
    sampler.join()
    if process.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, argv))} failed ({process.returncode}):\n{err}")
    return out.decode(), peak


def worker_counts(cores):
    """1, 2, 4, 8 and all cores (those below it)."""
    return sorted({n for n in (1, 2, 4, 8) if n < cores} | {cores})


def keep_best(best, key, figures):
    """Keeps the fastest time and the largest peak of the rounds under `key`."""
    kept = best.setdefault(key, figures)
    kept["seconds"] = min(kept["seconds"], figures["seconds"])
    kept["peak_kib"] = max(kept["peak_kib"], figures["peak_kib"])


def print_goals(goals, title="goals"):
    """Prints (met, text) pairs as PASS/FAIL lines."""
    print(f"\n{title}")
    for ok, text in goals:
        print(f"  {'PASS' if ok else 'FAIL'}  {text}")


def lazrs_goals(label, vtx, rs, coder):
    """The goals beside lazrs's parallel `coder` with all cores: as fast or
    faster, at its peak memory or less."""
    ratio = rs["seconds"] / vtx["seconds"]
    return [
        (ratio >= 1.0, f"{label}: {ratio:.2f} >= 1.0 x lazrs's parallel {coder}"),
        (
            vtx["peak_kib"] <= rs["peak_kib"],
            f"{label}: peak {vtx['peak_kib'] / 1024:.0f} MiB <= "
            f"lazrs's {rs['peak_kib'] / 1024:.0f} MiB",
        ),
    ]
