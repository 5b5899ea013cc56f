#!/usr/bin/env python3
"""The journal's cost: a quick format with the journal beside the same format without it.

  bench/engine/journal_bench.py BUILD_DIR [--sizes 64,2047] [--repeat 3] [--targets image,loop]

The target is a sparse image file holding a FAT32 file system (mkfs.fat, untimed before every
run), so that the FATs the format overwrites are really there to be saved; and a loop device over
such a file (root only), which goes through the kernel's block layer and its flushes as a stick
does. With the journal, the
state folder is a fresh one in the scratch folder; without it, the journal's cap is 0 bytes, so the
command says the change cannot be undone and saves nothing: the same program either way. Runs are
whole processes in interleaved pairs; the ratio with/without is taken pair by pair (min/median).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Side, figure, interleave, loadavg, ratio  # noqa: E402

GiB = 1 << 30
MiB = 1 << 20


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--sizes", default="64,2047")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--targets", default="image,loop")
    args = ap.parse_args()
    targets = args.targets.split(",")
    if "loop" in targets and os.geteuid() != 0:
        print("loop devices need root: the image only")
        targets = [t for t in targets if t != "loop"]
    cli = os.path.join(os.path.abspath(args.build), "cli", "quorvane-cli")
    scratch = tempfile.mkdtemp(prefix="qv-journal-bench-")
    state = os.path.join(scratch, "state")
    print(f"load average {loadavg()}")
    print("Quick format with the journal against without it, on FAT32 on a sparse image or a loop device "
          "over one; wall min/median s, the journal's size, ratio with/without pair by pair as min/median")
    print(f"{'target':>6} {'size':>6} {'journal MiB':>12} {'on disk MiB':>12} {'with s':>14} {'without s':>14} "
          f"{'with/without':>13} {'CPU with/without':>17}")
    loop = None
    try:
        for target in targets:
            for gib in (int(s) for s in args.sizes.split(",")):
                image = os.path.join(scratch, f"j{gib}.img")
                with open(image, "wb") as f:
                    f.truncate(gib * GiB)
                if target == "loop":
                    loop = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                                          text=True).stdout.strip()
                path = loop if target == "loop" else image

                def prep():
                    shutil.rmtree(state, ignore_errors=True)
                    if target == "image":
                        # A new sparse file each time: the format's zeroed FATs leave holes behind.
                        with open(image, "wb") as f:
                            f.truncate(gib * GiB)
                    subprocess.run(["mkfs.fat", "-F", "32", path], check=True, stdout=subprocess.DEVNULL)
                    subprocess.run(["sync"], check=True)

                env = ["env", f"QUORVANE_STATE_DIR={state}"]
                on = Side("with", env + [cli, "format", path, "--quick", "--yes"], prep)
                off = Side("without", env + ["QUORVANE_JOURNAL_BYTES=0", cli, "format", path, "--quick", "--yes"],
                           prep)
                interleave([on, off], args.repeat)
                # The journal of the last run with it, when that run came last; else one more run.
                prep()
                subprocess.run(on.cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                files = [e.stat() for e in os.scandir(os.path.join(state, "journal"))]
                size = sum(st.st_size for st in files)
                disk = sum(st.st_blocks * 512 for st in files)
                print(f"{target:>6} {gib:>5}G {size / MiB:>12.1f} {disk / MiB:>12.1f} {figure(on):>14} "
                      f"{figure(off):>14} {ratio(on, off):>13} {ratio(on, off, 'cpus'):>17}", flush=True)
                if loop:
                    subprocess.run(["losetup", "-d", loop], check=True)
                    loop = None
                os.unlink(image)
    finally:
        if loop:
            subprocess.run(["losetup", "-d", loop])
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
