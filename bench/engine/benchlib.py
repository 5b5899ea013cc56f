"""Shared pieces of the engine benchmarks: one run of a command as a whole process (its wall time,
its CPU time and its peak memory), interleaved series of runs, and the figures printed as min and
median, with ratios taken pair by pair."""
import os
import statistics
import subprocess
import tempfile
import time


def measure(cmd, peak=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
    """Runs cmd once; returns (wall seconds, CPU seconds, peak resident MiB) of that very process
    (0 for the peak with peak=False, for runs of a few milliseconds that GNU time's own start would
    blur).

    Without the peak the process is started with posix_spawn (a vfork and an exec, none of
    Python's own set-up around a subprocess) and reaped with wait4, so the wall time is the
    process's own plus well under a millisecond, the same for both sides of a pair. The CPU time is
    the user and system time that wait4 reports for the process (with GNU time around it: its own
    share is a millisecond). The peak comes from GNU time, which forks a small process of its own:
    a child forked from this Python would carry Python's own peak through the exec into its
    figure."""
    if not peak:
        return _spawn_and_wait(cmd, stdin, stdout, stderr)
    with tempfile.NamedTemporaryFile("r") as peak_file:
        argv = ["/usr/bin/time", "-f", "%M", "-o", peak_file.name] + list(cmd)
        t = time.perf_counter()
        p = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr)
        _, status, usage = os.wait4(p.pid, 0)
        seconds = time.perf_counter() - t
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} failed with {p.returncode}")
        cpu = usage.ru_utime + usage.ru_stime
        mib = int(peak_file.read().split()[-1]) / 1024.0
    return seconds, cpu, mib


_PATHS = os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin").split(":")


def _which(name):
    if "/" in name:
        return name
    for d in _PATHS:
        full = os.path.join(d, name)
        if os.access(full, os.X_OK):
            return full
    raise FileNotFoundError(name)


def _spawn_and_wait(cmd, stdin, stdout, stderr):
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        actions = []
        for fd, what in ((0, stdin), (1, stdout), (2, stderr)):
            if what == subprocess.DEVNULL:
                actions.append((os.POSIX_SPAWN_DUP2, devnull, fd))
        path = _which(cmd[0])
        t = time.perf_counter()
        pid = os.posix_spawn(path, list(cmd), os.environ, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        seconds = time.perf_counter() - t
    finally:
        os.close(devnull)
    rc = os.waitstatus_to_exitcode(status)
    if rc != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed with {rc}")
    return seconds, usage.ru_utime + usage.ru_stime, 0.0


class Side:
    """One contender: how to bring the target to the start state (not timed), and the command."""

    def __init__(self, name, cmd, prep=None, peak=True):
        self.name = name
        self.with_peak = peak
        self.cmd = cmd
        self.prep = prep
        self.times = []
        self.cpus = []
        self.peaks = []

    def run_once(self):
        if self.prep:
            self.prep()
        t, c, m = measure(self.cmd, self.with_peak)
        self.times.append(t)
        self.cpus.append(c)
        self.peaks.append(m)

    def min(self):
        return min(self.times)

    def median(self):
        return statistics.median(self.times)

    def peak(self):
        return max(self.peaks)


def interleave(sides, repeat):
    """Runs every side repeat times, alternating the order each round, so that load that comes
    and goes on the machine falls on all of them alike. Round i of every side makes pair i."""
    for r in range(repeat):
        for s in (sides if r % 2 == 0 else list(reversed(sides))):
            s.run_once()
    return sides


def pair_ratios(ours, theirs, what="times"):
    """ours / theirs for each round: the two runs of a pair ran back to back under the same load."""
    return [a / b if b > 0 else float("inf") for a, b in zip(getattr(ours, what), getattr(theirs, what))]


def ratio(ours, theirs, what="times"):
    """'min/median' of the pair-by-pair ratios of ours against theirs (wall time, or what="cpus")."""
    r = pair_ratios(ours, theirs, what)
    return f"{min(r):.2f}/{statistics.median(r):.2f}"


def figure(side, what="times"):
    """'min/median s' of a side's wall (or CPU) times."""
    values = getattr(side, what)
    return f"{min(values):.3f}/{statistics.median(values):.3f}"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])
