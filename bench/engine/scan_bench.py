#!/usr/bin/env python3
"""Scan benchmark: `quorvane-cli scan` of a loop device with nine logical drives, beside
`sfdisk --dump`, `lsblk` and `lsblk --json` of the same device, as ratios; then the same with
twenty other loop devices attached (each with a partition), which a scan must not read.

  bench/engine/scan_bench.py BUILD_DIR [--repeat 40] [--others 20]

Needs root (loop devices, their partitions told to the kernel). The commands run as whole
processes (posix_spawn and wait4, no shell and no Python set-up in the timing), interleaved, the
order reversed every round; each figure is "min/median" milliseconds of wall time, each ratio
ours / theirs "min/median" of the pair-by-pair ratios (the two runs of a pair ran back to back).
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Side, interleave, loadavg, ratio  # noqa: E402

LOGICAL = 9


def table_script():
    # An extended partition over the disk from 1 MiB, holding nine logical drives of 100 MiB.
    lines = ["label: dos", "start=2048, type=f"]
    lines += ["size=100MiB, type=c"] * LOGICAL
    return "\n".join(lines) + "\n"


def attach_others(scratch, count):
    """count loop devices over small images with one partition each, as other programs' drives."""
    devs = []
    for i in range(count):
        img = os.path.join(scratch, f"other{i}.img")
        with open(img, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run(["sfdisk", "-q", img], input="start=2048, type=c\n", text=True, check=True)
        dev = subprocess.check_output(["losetup", "-f", "--show", img], text=True).strip()
        subprocess.run(["partx", "-a", dev], check=False)
        devs.append((dev, img))
    return devs


def detach(devs):
    for dev, img in devs:
        subprocess.run(["partx", "-d", dev], check=False, stderr=subprocess.DEVNULL)
        subprocess.run(["losetup", "-d", dev], check=False)
        os.unlink(img)


def series(cli, dev, repeat, title):
    ours = Side("quorvane-cli scan", [cli, "scan", dev], peak=False)
    others = [Side("sfdisk --dump", ["sfdisk", "--dump", dev], peak=False),
              Side("lsblk", ["lsblk", dev], peak=False),
              Side("lsblk --json", ["lsblk", "--json", dev], peak=False)]
    interleave([ours] + others, repeat)
    print(title)
    for s in [ours] + others:
        print(f"  {s.name:<20} {s.min() * 1000:7.2f}/{s.median() * 1000:7.2f} ms")
    for s in others:
        print(f"  ours / {s.name:<13} {ratio(ours, s)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--repeat", type=int, default=40)
    ap.add_argument("--others", type=int, default=20)
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("scan_bench needs root for its loop device")
        return 1
    cli = os.path.abspath(os.path.join(a.build, "cli", "quorvane-cli"))
    scratch = tempfile.mkdtemp(prefix="qvscan-", dir=a.build)
    image = os.path.join(scratch, "nine.img")
    with open(image, "wb") as f:
        f.truncate(1 << 30)
    subprocess.run(["sfdisk", "-q", image], input=table_script(), text=True, check=True)
    dev = subprocess.check_output(["losetup", "-f", "--show", image], text=True).strip()
    try:
        # The kernel parses no table of a loop device by itself here: tell it the partitions.
        subprocess.run(["partx", "-a", dev], check=True)
        out = subprocess.check_output([cli, "scan", dev], text=True)
        print(f"load average at the start: {loadavg()} on {os.cpu_count()} cores")
        print(f"scan of {dev} ({LOGICAL} logical drives; our scan shows {len(out.splitlines())} lines), "
              f"{a.repeat} interleaved runs each, min/median ms, ratios ours/theirs pair by pair")
        series(cli, dev, a.repeat, "alone:")
        others = attach_others(scratch, a.others)
        try:
            series(cli, dev, a.repeat, f"with {len(others)} other loop devices attached:")
        finally:
            detach(others)
        print(f"load average at the end: {loadavg()}")
    finally:
        subprocess.run(["partx", "-d", dev], check=False)
        subprocess.run(["losetup", "-d", dev], check=False)
        os.unlink(image)
        os.rmdir(scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
