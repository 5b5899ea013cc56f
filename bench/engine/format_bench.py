#!/usr/bin/env python3
"""Format benchmarks: our figures beside the reference tools' on the same target, as ratios.

  bench/engine/format_bench.py BUILD_DIR [--quick-sizes 8,64,512,2047] [--full-sizes 1,2,4,8]
                               [--repeat 3] [--no-loop]
                               [--only quick,writes,zero,sparse,timeleft,stop]

Targets are sparse image files in a scratch folder and, as root, a loop device over one. Every
run starts from the same state, set up untimed before it (a sparse target; for the zeroing over
allocated blocks, the area written first; a loop device's own cache dropped). Each run is a whole
process: its wall time, its CPU time (user and system, from wait4) and its peak memory (GNU
time). Ours and the reference run in interleaved pairs (the order alternating each round), and
every ratio is taken pair by pair, ours / theirs, and printed as the min and the median of those
ratios. Everything flushes before it ends: our format does, mkfs.fat does, dd runs with
conv=fsync.

  quick     quick format beside mkfs.fat and beside dd writing the same metadata bytes
  writes    full format with written zeros beside dd (bs=16M, direct I/O) over the data area
  zero      full format over written blocks (the zeroing offload) beside dd, and beside
            blkdiscard -z (loop device) or fallocate -p (file) over the data area
  sparse    the same over a hole
  timeleft  the time left the terminal shows, against the time that really remained, in every
            mode: written zeros and the zeroing offload, on a file and on a loop device
  stop      Ctrl-C during the clearing (written zeros, and the zeroing offload over written
            blocks): how long until the command ends, on a file, a loop device, and a loop device
            held to 20 MiB/s (root and the cgroup v1 blkio controller)
"""
import argparse
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Side, figure, interleave, loadavg, ratio  # noqa: E402

GiB = 1 << 30
MiB = 1 << 20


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
        """dd writing zeros over exactly [offset, offset + length) with direct I/O, as fast as dd
        writes (through the page cache it took 4-5 times as long on a file here), flushed at its
        end."""
        flags = ["oflag=seek_bytes,direct", "iflag=count_bytes", "conv=notrunc,fsync"]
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
    """Where our full format clears: from the cluster after the root directory to the end, read
    from the boot sector our own quick format writes; and the bytes before it (the metadata)."""
    target.reset()
    quiet([cli, "format", target.path, "--quick", "--yes"])
    with open(target.path, "rb") as f:
        bs = f.read(512)
    bps, spc, reserved, fats = struct.unpack_from("<HBHB", bs, 11)
    fat_size = struct.unpack_from("<I", bs, 36)[0]
    first = (reserved + fats * fat_size + spc) * bps
    return first, target.size - first


def targets(scratch, name, size, use_loop):
    for loop in ([False, True] if use_loop else [False]):
        yield Target(os.path.join(scratch, name), size, loop)


def quick_bench(cli, scratch, sizes, use_loop, repeat):
    print("\nQuick format: quorvane-cli format --quick (the zeroing offload for the FATs, and with "
          "--write-zeros every byte written) against mkfs.fat -F 32 -S 512 -s SPC, and dd writing the "
          "same metadata bytes; wall min/median s, ratios ours/theirs pair by pair as min/median")
    print(f"{'target':>6} {'size':>6} {'meta MiB':>9} {'ours offload s':>15} {'ours writes s':>14} "
          f"{'mkfs.fat s':>13} {'offload/mkfs':>13} {'writes/mkfs':>12} {'writes/dd':>10} "
          f"{'CPU offload/mkfs':>17} {'peak MiB ours/mkfs':>19}")
    for gib in sizes:
        size = gib * GiB
        for t in targets(scratch, f"q{gib}.img", size, use_loop):
            try:
                meta, _ = data_area(cli, t)
                off = Side("offload", [cli, "format", t.path, "--quick", "--yes"], t.reset)
                wr = Side("writes", [cli, "format", t.path, "--quick", "--yes", "--write-zeros"], t.reset)
                mk = Side("mkfs", ["mkfs.fat", "-I", "-F", "32", "-S", "512", "-s", str(spc_for(size)), t.path],
                          t.reset)
                dd = Side("dd", t.dd_zeros(0, meta, 1 << 20), t.reset)
                interleave([off, wr, mk, dd], repeat)
                print(f"{t.kind:>6} {gib:>5}G {meta / MiB:>9.1f} {figure(off):>15} {figure(wr):>14} "
                      f"{figure(mk):>13} {ratio(off, mk):>13} {ratio(wr, mk):>12} {ratio(wr, dd):>10} "
                      f"{ratio(off, mk, 'cpus'):>17} {f'{max(off.peak(), wr.peak()):.1f}/{mk.peak():.1f}':>19}")
            finally:
                t.close()


def writes_bench(cli, scratch, sizes, use_loop, repeat):
    print("\nFull format with written zeros (--write-zeros) against dd bs=16M oflag=direct conv=fsync "
          "over exactly the data area, from a hole; wall and CPU min/median s, ratios ours/dd pair by "
          "pair as min/median")
    print(f"{'target':>6} {'size':>5} {'ours wall s':>14} {'dd wall s':>14} {'wall ours/dd':>13} "
          f"{'ours CPU s':>13} {'dd CPU s':>13} {'CPU ours/dd':>12} {'peak MiB ours/dd':>17}")
    for gib in sizes:
        for t in targets(scratch, f"w{gib}.img", gib * GiB, use_loop):
            try:
                start, length = data_area(cli, t)
                wr = Side("writes", [cli, "format", t.path, "--yes", "--write-zeros"], t.reset)
                dd = Side("dd", t.dd_zeros(start, length), t.reset)
                interleave([wr, dd], repeat)
                print(f"{t.kind:>6} {gib:>4}G {figure(wr):>14} {figure(dd):>14} {ratio(wr, dd):>13} "
                      f"{figure(wr, 'cpus'):>13} {figure(dd, 'cpus'):>13} {ratio(wr, dd, 'cpus'):>12} "
                      f"{f'{wr.peak():.1f}/{dd.peak():.1f}':>17}")
            finally:
                t.close()


def zero_cmd_for(t, start, length):
    if t.dev:
        return "blkdiscard -z", ["blkdiscard", "-z", "-o", str(start), "-l", str(length), t.dev]
    return "fallocate -p", ["fallocate", "-p", "-o", str(start), "-l", str(length), t.image]


def zero_bench(cli, scratch, gib, use_loop, repeat, parts):
    print(f"\nFull format of {gib} GiB by the zeroing offload (the default), over exactly the data area: "
          f"over written blocks (they must be cleared) and over a hole; wall min/median s, ratios "
          f"ours/theirs pair by pair as min/median. 'clearing' is the full format less a quick one of "
          f"the same round (the metadata, the signature checks, the flush, the read-back and the process "
          f"itself)")
    print(f"{'target':>6} {'start state':>12} {'ours':>9} {'s':>15} {'reference':>14} {'s':>15} "
          f"{'ours/ref':>10} {'CPU ours/ref':>13} {'peak MiB ours/ref':>18}")
    for t in targets(scratch, "zero.img", gib * GiB, use_loop):
        try:
            start, length = data_area(cli, t)

            def written():
                t.reset()
                t.write_area(start, length)

            zero_name, zero_cmd = zero_cmd_for(t, start, length)
            rows = []
            if "zero" in parts:
                off = Side("offload", [cli, "format", t.path, "--yes"], written)
                quick = Side("quick", [cli, "format", t.path, "--yes", "--quick"], written)
                dd = Side("dd zeros", t.dd_zeros(start, length), written)
                z = Side(zero_name, zero_cmd, written)
                interleave([off, quick, dd, z], repeat)
                clearing = Side("clearing", [])
                clearing.times = [max(1e-6, f - q) for f, q in zip(off.times, quick.times)]
                clearing.cpus = [max(1e-6, f - q) for f, q in zip(off.cpus, quick.cpus)]
                clearing.peaks = off.peaks
                rows += [("written", off, dd), ("written", off, z), ("written", clearing, z)]
            if "sparse" in parts:
                off = Side("offload", [cli, "format", t.path, "--yes"], t.reset)
                z = Side(zero_name, zero_cmd, t.reset)
                interleave([off, z], repeat)
                rows.append(("sparse", off, z))
            for state, ours, ref in rows:
                print(f"{t.kind:>6} {state:>12} {ours.name:>9} {figure(ours):>15} {ref.name:>14} {figure(ref):>15} "
                      f"{ratio(ours, ref):>10} {ratio(ours, ref, 'cpus'):>13} "
                      f"{f'{ours.peak():.1f}/{ref.peak():.1f}':>18}")
        finally:
            t.close()


LEFT = re.compile(rb"\]\s+([0-9.]+)%[^\r]*?(?:(\d+):)?(\d+):(\d\d) left")


def time_left_run(cmd):
    """Runs a format on a terminal; returns the drawings (seconds since the start, percent, time
    left shown in seconds) and the time the process ended."""
    master, slave = pty.openpty()
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    buf = b""
    drawings = []
    while True:
        r, _, _ = select.select([master], [], [], 0.5)
        if r:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            now = time.perf_counter() - t0
            buf += chunk
            last = 0
            for m in LEFT.finditer(buf):
                hours = int(m.group(2) or 0)
                drawings.append((now, float(m.group(1)), hours * 3600 + int(m.group(3)) * 60 + int(m.group(4))))
                last = m.end()
            buf = buf[last:][-200:]
        elif p.poll() is not None:
            break
    p.wait()
    end = time.perf_counter() - t0
    os.close(master)
    return (drawings, end) if p.returncode == 0 else (None, end)


def time_left_bench(cli, scratch, gib, use_loop, repeat):
    print(f"\nTime left of a full format of {gib} GiB as the terminal shows it, against the time that "
          f"really remained, in every mode. 'at 10 %': the first drawing at or past 10 %; 'from 10 % on': "
          f"shown/real over every drawing from 10 % on with a second or more left, as min-max; 'within': "
          f"how many drawings from 10 % on lie within 1.5x of the truth or within the second the display "
          f"rounds up to")
    print(f"{'target':>6} {'mode':>14} {'at %':>6} {'shown s':>8} {'real s':>7} {'shown/real':>11} "
          f"{'from 10 % on':>14} {'within':>8} {'whole run s':>12}")
    modes = [("written zeros", ["--write-zeros"], False), ("offload", [], True)]
    for t in targets(scratch, "left.img", gib * GiB, use_loop):
        try:
            start, length = data_area(cli, t)
            for name, args, over_written in modes:
                for _ in range(repeat):
                    t.reset()
                    if over_written:
                        # Over a hole the zeroing takes a moment; over written blocks it has work.
                        t.write_area(start, length)
                    drawings, whole = time_left_run([cli, "format", t.path, "--yes"] + args)
                    later = [(at, p, shown) for at, p, shown in (drawings or []) if 10.0 <= p < 100.0]
                    if not later:
                        print(f"{t.kind:>6} {name:>14}  (no drawing between 10 and 100 %; whole run {whole:.1f} s)")
                        continue
                    at, p, shown = later[0]
                    real = whole - at
                    # Under a second left, a display in whole seconds rounded up shows 1 whatever
                    # the truth: those drawings count in 'within' only.
                    ratios = [s / (whole - a) for a, _, s in later if whole - a >= 1.0] or [float("nan")]
                    within = sum(1 for a, _, s in later
                                 if (whole - a) / 1.5 <= s <= (whole - a) * 1.5 or abs(s - (whole - a)) < 1.0)
                    print(f"{t.kind:>6} {name:>14} {p:>6.1f} {shown:>8} {real:>7.1f} {shown / real:>11.2f} "
                          f"{f'{min(ratios):.2f}-{max(ratios):.2f}':>14} {f'{within}/{len(later)}':>8} "
                          f"{whole:>12.1f}")
        finally:
            t.close()


def stop_bench(cli, scratch, repeat, use_loop):
    """Ctrl-C (SIGINT) 2 s into the clearing: the time until the command has ended (the file
    system finished and flushed), its exit status and its last line. With written zeros, and with
    the zeroing offload over blocks written before (over a hole it has nothing to do). On a file
    and a loop device at full speed, and on a loop device held to 20 MiB/s by the blkio controller
    (the writes of the command's own cgroup only: a slow stick's speed). The window's Stop sets
    the same flag the signal does, so its time from OK to the end is this one."""
    root = "/sys/fs/cgroup/blkio"
    rate = 20 * MiB
    print("\nStop during the clearing: SIGINT 2 s into it, seconds until the command ended "
          "(the file system finished, everything written flushed)")
    print(f"{'target':>22} {'mode':>14} {'stopped after s':>16} {'exit':>5}  last line")
    cases = [("file", False, False)]
    if use_loop:
        cases.append(("loop", True, False))
        if os.path.exists(os.path.join(root, "blkio.throttle.write_bps_device")):
            cases.append((f"loop at {rate // MiB} MiB/s", True, True))
    modes = [("written zeros", ["--write-zeros"], False), ("offload", [], True)]
    for name, loop, throttled in cases:
        t = Target(os.path.join(scratch, "stop.img"), 8 * GiB, loop)
        group = None
        try:
            prefix = []
            if throttled:
                group = os.path.join(root, f"qvbench-{os.getpid()}")
                os.mkdir(group)
                st = os.stat(t.dev)
                with open(os.path.join(group, "blkio.throttle.write_bps_device"), "w") as f:
                    f.write(f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)} {rate}\n")
                prefix = ["sh", "-c", f'echo $$ > {group}/cgroup.procs && exec "$0" "$@"']
            area = data_area(cli, t)
            for mode, args, over_written in modes:
                for _ in range(repeat):
                    t.reset()
                    if over_written:
                        t.write_area(*area)
                    p = subprocess.Popen(prefix + [cli, "format", t.path, "--yes"] + args,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
                    # The clearing starts once the status line says so.
                    line = ""
                    while "Initialising" not in line and p.poll() is None:
                        line = p.stderr.readline()
                    time.sleep(2)
                    sent = time.perf_counter()
                    p.send_signal(signal.SIGINT)
                    out, _ = p.communicate()
                    ended = time.perf_counter()
                    last = out.strip().splitlines()[-1] if out.strip() else ""
                    print(f"{name:>22} {mode:>14} {ended - sent:>16.2f} {p.returncode:>5}  {last}")
        finally:
            t.close()
            if group:
                os.rmdir(group)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--quick-sizes", default="8,64,512,2047")
    ap.add_argument("--full-sizes", default="1,2,4,8", help="GiB; the zeroing and time-left parts use the largest")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-loop", action="store_true")
    ap.add_argument("--only", default="quick,writes,zero,sparse,timeleft,stop",
                    help="which parts to run, comma-separated")
    ap.add_argument("--scratch", default=None, help="folder for the images (default: under the build)")
    a = ap.parse_args()
    cli = os.path.abspath(os.path.join(a.build, "cli", "quorvane-cli"))
    scratch = a.scratch or tempfile.mkdtemp(prefix="qvbench-", dir=a.build)
    use_loop = not a.no_loop and os.geteuid() == 0 and shutil.which("losetup") is not None
    parts = set(a.only.split(","))
    full_sizes = [int(s) for s in a.full_sizes.split(",")]
    # The figures in English whatever the machine's language, so the time-left drawings parse.
    os.environ.update(LANGUAGE="en", LC_ALL="C.UTF-8")
    print(f"load average at the start: {loadavg()} on {os.cpu_count()} cores")
    try:
        if "quick" in parts:
            quick_bench(cli, scratch, [int(s) for s in a.quick_sizes.split(",")], use_loop, a.repeat)
        if "writes" in parts:
            writes_bench(cli, scratch, full_sizes, use_loop, a.repeat)
        if parts & {"zero", "sparse"}:
            zero_bench(cli, scratch, max(full_sizes), use_loop, a.repeat, parts)
        if "timeleft" in parts:
            time_left_bench(cli, scratch, max(full_sizes), use_loop, max(1, a.repeat - 1))
        if "stop" in parts:
            stop_bench(cli, scratch, max(1, a.repeat - 1), use_loop)
    finally:
        if not a.scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    print(f"load average at the end: {loadavg()}")


if __name__ == "__main__":
    sys.exit(main())
