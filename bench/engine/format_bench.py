#!/usr/bin/env python3
"""Format benchmarks: our figures beside the reference tools' on the same target, as ratios.

  bench/engine/format_bench.py BUILD_DIR [--quick-sizes 8,64,512,2047] [--full-size 8]
                               [--repeat 3] [--no-loop] [--only quick,writes,zero,sparse,timeleft]

Targets are sparse image files in a scratch folder and, as root, a loop device over one. Every
run starts from the same state, set up untimed before it (a sparse target; for the zeroing over
allocated blocks, the area written first; a loop device's own cache dropped). Ours and the
reference run interleaved; each figure is "min/median" seconds over the runs, each ratio is
ours / theirs as "min/median". Peak memory is each process's own (wait4). Everything flushes
before it ends: our format does, mkfs.fat does, dd runs with conv=fsync.
"""
import argparse
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Side, figure, interleave, loadavg, ratio  # noqa: E402

GiB = 1 << 30


def quiet(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def spc_for(size):
    for limit, cluster in ((260 << 20, 512), (8 * GiB, 4096), (16 * GiB, 8192), (32 * GiB, 16384)):
        if size < limit:
            return cluster // 512
    return 64


class Target:
    """An image file, or a loop device over one; reset() makes it a hole of its size again."""

    def __init__(self, image, size, loop):
        self.image = image
        self.size = size
        with open(image, "wb") as f:
            f.truncate(size)
        self.dev = None
        if loop:
            self.dev = subprocess.check_output(["losetup", "-f", "--show", image], text=True).strip()
        self.path = self.dev or image
        self.kind = "loop" if self.dev else "file"

    def reset(self):
        os.truncate(self.image, 0)
        os.truncate(self.image, self.size)
        self.drop_cache()

    def drop_cache(self):
        # The loop device's own page cache would otherwise still hold what the file no longer does.
        if self.dev:
            quiet(["blockdev", "--flushbufs", self.dev])
        fd = os.open(self.image, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)

    def dd_zeros(self, offset, length, bs=16 << 20):
        """dd writing zeros over exactly [offset, offset + length), flushed at its end."""
        flags = ["oflag=seek_bytes" + (",direct" if self.dev else ""), "iflag=count_bytes", "conv=notrunc,fsync"]
        return ["dd", "if=/dev/zero", f"of={self.path}", f"bs={bs}", f"seek={offset}", f"count={length}",
                "status=none"] + flags

    def write_area(self, offset, length):
        """Allocates and writes the area (untimed), so the zeroing has written blocks to clear."""
        quiet(self.dd_zeros(offset, length))
        self.drop_cache()

    def close(self):
        if self.dev:
            subprocess.run(["losetup", "-d", self.dev], check=False)
        os.unlink(self.image)


def data_area(cli, target):
    """Where our full format clears: from the cluster after the root directory to the end,
    read from the boot sector our own quick format writes."""
    target.reset()
    quiet([cli, "format", target.path, "--quick", "--yes"])
    with open(target.path, "rb") as f:
        bs = f.read(512)
    bps, spc, reserved, fats = struct.unpack_from("<HBHB", bs, 11)
    fat_size = struct.unpack_from("<I", bs, 36)[0]
    first = (reserved + fats * fat_size + spc) * bps
    return first, target.size - first, (reserved + fats * fat_size + spc) * bps


def quick_bench(cli, scratch, sizes, use_loop, repeat):
    print("Quick format: quorvane-cli format --quick against mkfs.fat -F 32 -S 512 -s SPC, and dd writing "
          "the same bytes (reserved sectors, both FATs, the root cluster); min/median over "
          f"{repeat} interleaved runs, ratios ours/theirs")
    print(f"{'target':>6} {'size':>6} {'meta MiB':>9} {'ours offload s':>15} {'ours writes s':>14} "
          f"{'mkfs.fat s':>13} {'dd s':>13} {'offload/mkfs':>13} {'writes/mkfs':>12} {'writes/dd':>10} "
          f"{'peak MiB ours/mkfs/dd':>22}")
    for gib in sizes:
        size = gib * GiB
        spc = spc_for(size)
        for loop in ([False, True] if use_loop else [False]):
            t = Target(os.path.join(scratch, f"q{gib}.img"), size, loop)
            try:
                _, _, meta = data_area(cli, t)
                off = Side("offload", [cli, "format", t.path, "--quick", "--yes"], t.reset)
                wr = Side("writes", [cli, "format", t.path, "--quick", "--yes", "--write-zeros"], t.reset)
                mk = Side("mkfs", ["mkfs.fat", "-I", "-F", "32", "-S", "512", "-s", str(spc), t.path], t.reset)
                dd = Side("dd", t.dd_zeros(0, meta, 1 << 20), t.reset)
                interleave([off, wr, mk, dd], repeat)
                print(f"{t.kind:>6} {gib:>5}G {meta / (1 << 20):>9.1f} {figure(off):>15} {figure(wr):>14} "
                      f"{figure(mk):>13} {figure(dd):>13} {ratio(off, mk):>13} {ratio(wr, mk):>12} "
                      f"{ratio(wr, dd):>10} {f'{max(off.peak(), wr.peak()):.1f}/{mk.peak():.1f}/{dd.peak():.1f}':>22}")
            finally:
                t.close()


def writes_rows(cli, t, start, length, repeat):
    """Written zeros: ours through its 512-cluster writes against dd bs=16M."""
    wr = Side("writes", [cli, "format", t.path, "--yes", "--write-zeros"], t.reset)
    dd = Side("dd", t.dd_zeros(start, length), t.reset)
    interleave([wr, dd], repeat)
    return [("sparse", "writes", wr, "dd zeros", dd)]


def zero_rows(cli, t, zero_name, zero_cmd, written, start, length, repeat):
    """The zeroing offload over blocks that were written (it must clear them), against dd writing
    zeros and the device's zeroing in one call over the same range."""
    off = Side("offload", [cli, "format", t.path, "--yes"], written)
    quick = Side("quick", [cli, "format", t.path, "--yes", "--quick"], written)
    dd = Side("dd", t.dd_zeros(start, length), written)
    z = Side(zero_name, zero_cmd, written)
    interleave([off, quick, dd, z], repeat)
    # The clearing alone: the full format less a quick one from the same state (the metadata,
    # the signature checks, the flush and the process itself), against the one call.
    clearing = Side("clearing", [])
    clearing.times = [max(1e-6, f - q) for f, q in zip(sorted(off.times), sorted(quick.times))]
    clearing.peaks = off.peaks
    return [("written", "offload", off, "dd zeros", dd), ("written", "offload", off, zero_name, z),
            ("written", "clearing", clearing, zero_name, z)]


def sparse_rows(cli, t, zero_name, zero_cmd, repeat):
    """And over a hole, where there is nothing to clear."""
    off = Side("offload", [cli, "format", t.path, "--yes"], t.reset)
    z = Side(zero_name, zero_cmd, t.reset)
    interleave([off, z], repeat)
    return [("sparse", "offload", off, zero_name, z)]


def full_bench(cli, scratch, gib, use_loop, repeat, parts):
    size = gib * GiB
    print(f"\nFull format of {gib} GiB, data area against the reference over exactly the same bytes; "
          f"min/median over {repeat} interleaved runs, ratios ours/theirs")
    print(f"{'target':>6} {'start state':>12} {'ours':>9} {'s':>15} {'reference':>14} {'s':>15} "
          f"{'ours/ref':>10} {'peak MiB ours/ref':>18}")
    for loop in ([False, True] if use_loop else [False]):
        t = Target(os.path.join(scratch, "full.img"), size, loop)
        try:
            start, length, _ = data_area(cli, t)

            def written():
                t.reset()
                t.write_area(start, length)

            zero_cmd = (["blkdiscard", "-z", "-o", str(start), "-l", str(length), t.dev] if t.dev else
                        ["fallocate", "-p", "-o", str(start), "-l", str(length), t.image])
            zero_name = "blkdiscard -z" if t.dev else "fallocate -p"
            rows = []
            if "writes" in parts:
                rows += writes_rows(cli, t, start, length, repeat)
            if "zero" in parts:
                rows += zero_rows(cli, t, zero_name, zero_cmd, written, start, length, repeat)
            if "sparse" in parts:
                rows += sparse_rows(cli, t, zero_name, zero_cmd, repeat)
            for state, ours_name, ours, ref_name, ref in rows:
                print(f"{t.kind:>6} {state:>12} {ours_name:>9} {figure(ours):>15} {ref_name:>14} {figure(ref):>15} "
                      f"{ratio(ours, ref):>10} {f'{ours.peak():.1f}/{ref.peak():.1f}':>18}")
        finally:
            t.close()


LEFT = re.compile(rb"\]\s+([0-9.]+)%.*?(\d+):(\d\d) left")


def time_left_run(cli, target):
    """Runs a full format with written zeros on a terminal; returns (estimate, real) seconds left
    at the first drawing at or past 10 %."""
    master, slave = pty.openpty()
    t0 = time.perf_counter()
    p = subprocess.Popen([cli, "format", target.path, "--yes", "--write-zeros"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    buf = b""
    seen = None
    while True:
        r, _, _ = select.select([master], [], [], 0.5)
        if r:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            now = time.perf_counter()
            buf += chunk
            if seen is None:
                for m in LEFT.finditer(buf):
                    if float(m.group(1)) >= 10.0:
                        seen = (now, int(m.group(2)) * 60 + int(m.group(3)), float(m.group(1)))
                        break
                buf = buf[-200:]
        elif p.poll() is not None:
            break
    p.wait()
    end = time.perf_counter()
    os.close(master)
    if p.returncode != 0 or seen is None:
        return None
    return seen[1], end - seen[0], seen[2], end - t0


def time_left_bench(cli, scratch, gib, use_loop, repeat):
    print(f"\nTime left of a full format of {gib} GiB with written zeros, as the terminal shows it at the "
          f"first drawing past 10 %, against the time that really remained")
    print(f"{'target':>6} {'at %':>6} {'shown s':>8} {'real s':>8} {'shown/real':>11} {'whole run s':>12}")
    for loop in ([True, False] if use_loop else [False]):
        t = Target(os.path.join(scratch, "left.img"), gib * GiB, loop)
        try:
            for _ in range(repeat):
                t.reset()
                r = time_left_run(cli, t)
                if r is None:
                    print(f"{t.kind:>6}  (no reading)")
                    continue
                shown, real, pct, whole = r
                print(f"{t.kind:>6} {pct:>6.1f} {shown:>8} {real:>8.1f} {shown / real:>11.2f} {whole:>12.1f}")
        finally:
            t.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--quick-sizes", default="8,64,512,2047")
    ap.add_argument("--full-size", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-loop", action="store_true")
    ap.add_argument("--only", default="quick,writes,zero,sparse,timeleft",
                    help="which parts to run, comma-separated")
    ap.add_argument("--scratch", default=None, help="folder for the images (default: under the build)")
    a = ap.parse_args()
    cli = os.path.abspath(os.path.join(a.build, "cli", "quorvane-cli"))
    scratch = a.scratch or tempfile.mkdtemp(prefix="qvbench-", dir=a.build)
    use_loop = not a.no_loop and os.geteuid() == 0 and shutil.which("losetup") is not None
    parts = set(a.only.split(","))
    print(f"load average at the start: {loadavg()} on {os.cpu_count()} cores")
    try:
        if "quick" in parts:
            quick_bench(cli, scratch, [int(s) for s in a.quick_sizes.split(",")], use_loop, a.repeat)
        if parts & {"writes", "zero", "sparse"}:
            full_bench(cli, scratch, a.full_size, use_loop, a.repeat, parts)
        if "timeleft" in parts:
            time_left_bench(cli, scratch, a.full_size, use_loop, max(1, a.repeat - 1))
    finally:
        if not a.scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    print(f"load average at the end: {loadavg()}")


if __name__ == "__main__":
    sys.exit(main())
