"""Shared pieces of the engine benchmarks: one run of a command with its own time and peak
memory, interleaved series of runs, and the figures printed as min, median and ratio."""
import os
import statistics
import subprocess
import tempfile
import time


def measure(cmd, peak=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
    """Runs cmd once; returns (seconds, peak resident MiB) of that very process (0 for the peak
    with peak=False, for runs of a few milliseconds that GNU time's own start would blur).

    The peak comes from GNU time, which forks a small process of its own: a child forked from
    this Python would carry Python's own peak through the exec into its figure."""
    if not peak:
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stdin=stdin, stdout=stdout, stderr=stderr)
        return time.perf_counter() - t, 0.0
    with tempfile.NamedTemporaryFile("r") as peak:
        t = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name] + list(cmd), stdin=stdin,
                             stdout=stdout, stderr=stderr)
        p.wait()
        seconds = time.perf_counter() - t
        if p.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} failed with {p.returncode}")
        kib = int(peak.read().split()[-1])
    return seconds, kib / 1024.0


class Side:
    """One contender: how to bring the target to the start state (not timed), and the command."""

    def __init__(self, name, cmd, prep=None, peak=True):
        self.name = name
        self.with_peak = peak
        self.cmd = cmd
        self.prep = prep
        self.times = []
        self.peaks = []

    def run_once(self):
        if self.prep:
            self.prep()
        t, m = measure(self.cmd, self.with_peak)
        self.times.append(t)
        self.peaks.append(m)

    def min(self):
        return min(self.times)

    def median(self):
        return statistics.median(self.times)

    def peak(self):
        return max(self.peaks)


def interleave(sides, repeat):
    """Runs every side repeat times, alternating the order each round, so that load that comes
    and goes on the machine falls on all of them alike."""
    for r in range(repeat):
        for s in (sides if r % 2 == 0 else list(reversed(sides))):
            s.run_once()
    return sides


def ratio(ours, theirs):
    """'min ratio / median ratio' of ours against theirs."""
    return f"{ours.min() / theirs.min():.2f}/{ours.median() / theirs.median():.2f}"


def figure(side):
    """'min/median s' of a side."""
    return f"{side.min():.3f}/{side.median():.3f}"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])
