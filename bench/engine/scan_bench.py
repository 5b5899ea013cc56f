#!/usr/bin/env python3
"""Scan benchmark: `quorvane-cli scan` of a loop device with nine logical drives, beside
`sfdisk --dump` and `lsblk` of the same device, as ratios.

  bench/engine/scan_bench.py BUILD_DIR [--repeat 40]

Needs root (a loop device, its partitions told to the kernel). The three commands run
interleaved; each figure is "min/median" milliseconds, each ratio ours / theirs as "min/median".
It names the drives that come before the device: a scan reads their layouts too (their volumes
take their letters first), so on a machine with other loop devices a scan does more work.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Side, interleave, loadavg  # noqa: E402

LOGICAL = 9


def table_script():
    # An extended partition over the disk from 1 MiB, holding nine logical drives of 100 MiB.
    lines = ["label: dos", "start=2048, type=f"]
    lines += ["size=100MiB, type=c"] * LOGICAL
    return "\n".join(lines) + "\n"


def drives_before(dev):
    """The machine's drives that come before dev in the letter table's order: a scan reads their
    layouts too, since their volumes take their letters first."""
    names = []
    for n in sorted(os.listdir("/sys/block")):
        if n.startswith("loop"):
            if not os.path.exists(f"/sys/block/{n}/loop/backing_file"):
                continue
        elif not n.startswith(("sd", "nvme", "mmcblk", "vd", "hd", "xvd")):
            continue
        if os.path.exists("/dev/" + n):
            names.append("/dev/" + n)
    return [n for n in names if n < dev]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--repeat", type=int, default=40)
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
        before = drives_before(dev)
        print(f"drives before {dev}, whose layouts the scan reads for the letters: "
              f"{', '.join(before) if before else 'none'}")
        print(f"scan of {dev} ({LOGICAL} logical drives; our scan shows {len(out.splitlines())} lines), "
              f"{a.repeat} interleaved runs each, min/median ms, ratios ours/theirs")
        ours = Side("quorvane-cli scan", [cli, "scan", dev], peak=False)
        sfdisk = Side("sfdisk --dump", ["sfdisk", "--dump", dev], peak=False)
        lsblk = Side("lsblk", ["lsblk", dev], peak=False)
        interleave([ours, sfdisk, lsblk], a.repeat)
        for s in (ours, sfdisk, lsblk):
            print(f"  {s.name:<20} {s.min() * 1000:7.2f}/{s.median() * 1000:7.2f} ms")
        for s in (sfdisk, lsblk):
            print(f"  ours / {s.name:<13} {ours.min() / s.min():5.2f}/{ours.median() / s.median():5.2f}")
        print(f"load average at the end: {loadavg()}")
    finally:
        subprocess.run(["partx", "-d", dev], check=False)
        subprocess.run(["losetup", "-d", dev], check=False)
        os.unlink(image)
        os.rmdir(scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
