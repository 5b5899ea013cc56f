#!/usr/bin/env python3
"""Capacity check benchmark: `quorvane-cli check` of a 2 TiB sparse image and of a loop device
over it, and of a loop device that takes writes only in its first GiB (its file on a full tmpfs),
beside f3probe (Debian's f3) on the same loop devices.

  bench/engine/capacity_bench.py BUILD_DIR [--repeat 3] [--size-gib 2048] [--real-mib 1024]

Needs root (loop devices, the tmpfs). Ours and f3probe run as whole processes in interleaved pairs,
each from the same state (both write their test blocks back); every figure is "min/median"
seconds, and each ratio is the min and the median of the per-pair ratios ours / f3probe. f3probe
runs in its default mode, which, like ours, saves the blocks it overwrites and writes them back.
Without f3probe (package f3) only our figures are printed.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import loadavg  # noqa: E402


def timed(cmd, env=None):
    t = time.perf_counter()
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, env=env)
    seconds = time.perf_counter() - t
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed with {r.returncode}: {r.stderr[-400:]}")
    return seconds, r.stdout


def losetup(path):
    return subprocess.run(["losetup", "-f", "--show", path], check=True, capture_output=True,
                          text=True).stdout.strip()


def row(name, ours, theirs, verdict):
    o = f"{min(ours):.3f}/{statistics.median(ours):.3f} s"
    if not theirs:
        print(f"| {name} | {o} | | | {verdict} |")
        return
    ratios = [a / b for a, b in zip(ours, theirs)]
    t = f"{min(theirs):.2f}/{statistics.median(theirs):.2f} s"
    print(f"| {name} | {o} | {t} | {min(ratios):.3f}/{statistics.median(ratios):.3f} | {verdict} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--size-gib", type=int, default=2048)
    ap.add_argument("--real-mib", type=int, default=1024)
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("capacity_bench needs root for its loop devices and tmpfs")
        return 1
    cli = os.path.abspath(os.path.join(a.build, "cli", "quorvane-cli"))
    f3probe = shutil.which("f3probe")
    scratch = tempfile.mkdtemp(prefix="qvcapacity-", dir=a.build)
    env = dict(os.environ, QUORVANE_STATE_DIR=os.path.join(scratch, "state"))
    size = a.size_gib << 30
    loops, mounts = [], []
    try:
        image = os.path.join(scratch, "genuine.img")
        with open(image, "wb") as f:
            f.truncate(size)
        genuine = losetup(image)
        loops.append(genuine)
        # The counterfeit: the same size, its file on a tmpfs that holds only its first real-mib MiB.
        mnt = os.path.join(scratch, "tmpfs")
        os.mkdir(mnt, 0o700)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={a.real_mib + 64}m", "tmpfs", mnt], check=True)
        mounts.append(mnt)
        fake_file = os.path.join(mnt, "fake.img")
        with open(fake_file, "wb") as f:
            f.truncate(size)
        subprocess.run(["dd", "if=/dev/zero", f"of={fake_file}", "bs=1M", f"count={a.real_mib}",
                        "conv=notrunc", "status=none"], check=True)
        subprocess.run(["dd", "if=/dev/zero", f"of={mnt}/fill", "bs=1M", "status=none"])
        fake = losetup(fake_file)
        loops.append(fake)

        print(f"load average at the start: {loadavg()}; {a.repeat} interleaved pairs; "
              f"{a.size_gib} GiB reported, the counterfeit holds {a.real_mib} MiB")
        print("| what | ours | f3probe | ours/f3probe | ours found |")
        print("|---|---|---|---|---|")
        for name, target, compare in (("2 TiB sparse image", image, False),
                                      ("loop device over it", genuine, True),
                                      ("loop device that takes writes only in its first GiB", fake, True)):
            ours, theirs, found, refused = [], [], "", None
            for r in range(a.repeat):
                order = ("ours", "theirs") if r % 2 == 0 else ("theirs", "ours")
                for side in order:
                    if side == "ours":
                        t, out = timed([cli, "check", target, "--yes", "--json"], env)
                        ours.append(t)
                        o = json.loads(out)
                        found = (f"{o['verdict']} {o['kind']}, {o['usable_bytes'] / 2**20:.1f} MiB usable, "
                                 f"{o['probes']} probes")
                    elif compare and f3probe and refused is None:
                        try:
                            t, _ = timed([f3probe, "--time-ops", target])
                            theirs.append(t)
                        except RuntimeError as e:
                            # Where f3probe does not run to its end, only ours is timed.
                            refused = str(e).splitlines()[0][:160]
            row(name.replace("2 TiB", f"{a.size_gib} GiB"), ours, theirs if refused is None else [], found)
            if refused:
                print(f"|   | | f3probe: {refused} | | |")
    finally:
        for l in loops:
            subprocess.run(["losetup", "-d", l])
        for m in mounts:
            subprocess.run(["umount", m])
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
