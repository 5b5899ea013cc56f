#!/usr/bin/env python3
"""Format benchmarks: our figures beside the reference tools' on the same target, as ratios.

  bench/engine/format_bench.py BUILD_DIR [--quick-sizes 8,64,512,2047] [--full-size 8] [--no-loop]

Targets are sparse image files in a scratch folder and, as root, a loop device over one.
Every figure is the best of a few runs; ratios are ours / theirs (time) or ours / theirs
(throughput) as labelled.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

GiB = 1 << 30


def run(cmd, **kw):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.perf_counter() - t


def best(fn, repeat):
    return min(fn() for _ in range(repeat))


def spc_for(size):
    for limit, cluster in ((260 << 20, 512), (8 * GiB, 4096), (16 * GiB, 8192), (32 * GiB, 16384)):
        if size < limit:
            return cluster // 512
    return 64


def metadata_bytes(size, spc):
    total = size // 512
    fat = -(-(total - 32) // (128 * spc + 1))
    return (32 + 2 * fat + spc) * 512


def fresh(path, size):
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(size)


def sparsify(path, size):
    """Makes an image (also one behind a loop device) a hole of the same size again."""
    os.truncate(path, 0)
    os.truncate(path, size)


def peak_rss_mib(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return max(before, after) / 1024.0


class Loop:
    def __init__(self, image):
        self.dev = subprocess.check_output(["losetup", "-f", "--show", image], text=True).strip()

    def close(self):
        subprocess.run(["losetup", "-d", self.dev], check=False)


def quick_bench(cli, scratch, sizes, use_loop, repeat):
    print("Quick format: quorvane-cli format --quick against mkfs.fat -F 32 -S 512 -s SPC, and dd of the same bytes")
    print(f"{'target':>8} {'size':>6} {'meta MiB':>9} {'ours(offload) s':>16} {'ours(writes) s':>15} "
          f"{'mkfs.fat s':>11} {'dd s':>7} {'offload/mkfs':>13} {'writes/mkfs':>12} {'writes/dd':>10}")
    for gib in sizes:
        size = gib * GiB
        spc = spc_for(size)
        meta = metadata_bytes(size, spc)
        img = os.path.join(scratch, f"q{gib}.img")
        targets = [("file", img)]
        loop = None
        if use_loop:
            fresh(img, size)
            loop = Loop(img)
            targets.append(("loop", loop.dev))
        try:
            for kind, target in targets:
                def prep():
                    if kind == "file":
                        fresh(img, size)
                def ours(extra):
                    prep()
                    return run([cli, "format", target, "--quick", "--yes"] + extra)
                def mkfs():
                    prep()
                    return run(["mkfs.fat", "-I", "-F", "32", "-S", "512", "-s", str(spc), target])
                def dd():
                    prep()
                    flags = ["conv=notrunc,fdatasync"] if kind == "file" else ["oflag=direct"]
                    return run(["dd", "if=/dev/zero", f"of={target}", "bs=64K", f"count={meta // 65536 + 1}",
                                "status=none"] + flags)
                # mkfs.fat first, so a loop device already carries a FAT32 file system and no table.
                t_mkfs = best(mkfs, repeat)
                t_off = best(lambda: ours([]), repeat)
                t_wr = best(lambda: ours(["--write-zeros"]), repeat)
                t_dd = best(dd, repeat)
                print(f"{kind:>8} {gib:>5}G {meta / (1 << 20):>9.1f} {t_off:>16.3f} {t_wr:>15.3f} {t_mkfs:>11.3f} "
                      f"{t_dd:>7.3f} {t_off / t_mkfs:>13.3f} {t_wr / t_mkfs:>12.3f} {t_wr / t_dd:>10.2f}")
        finally:
            if loop:
                loop.close()
            if os.path.exists(img):
                os.unlink(img)


def full_bench(cli, scratch, gib, use_loop, repeat):
    size = gib * GiB
    spc = spc_for(size)
    data = size - metadata_bytes(size, spc)
    print(f"\nFull format of {gib} GiB: data-area clearing against dd if=/dev/zero bs=16M over the same bytes")
    print(f"{'target':>8} {'ours(writes) MiB/s':>19} {'dd MiB/s':>9} {'ours/dd':>8} "
          f"{'offload on allocated s':>23} {'offload on sparse s':>20}")
    img = os.path.join(scratch, "full.img")
    fresh(img, size)
    loop = Loop(img) if use_loop else None
    try:
        targets = [("file", img)] + ([("loop", loop.dev)] if loop else [])
        for kind, target in targets:
            t_ours = best(lambda: run([cli, "format", target, "--yes", "--write-zeros"]), repeat)
            # The zeroing offload, once over blocks the writes above allocated (it must free them)
            # and once over a sparse image (nothing to free).
            t_off = best(lambda: run([cli, "format", target, "--yes"]), repeat)
            def off_sparse():
                sparsify(img, size)
                return run([cli, "format", target, "--yes"])
            t_sparse = best(off_sparse, repeat)
            flags = ["conv=notrunc,fdatasync"] if kind == "file" else ["oflag=direct"]
            t_dd = best(lambda: run(["dd", "if=/dev/zero", f"of={target}", "bs=16M", f"count={data // (16 << 20)}",
                                     "status=none"] + flags), repeat)
            mib = data / (1 << 20)
            print(f"{kind:>8} {mib / t_ours:>19.1f} {mib / t_dd:>9.1f} {(mib / t_ours) / (mib / t_dd):>8.2f} "
                  f"{t_off:>23.3f} {t_sparse:>20.3f}")
    finally:
        if loop:
            loop.close()
        os.unlink(img)


def memory_bench(cli, scratch):
    print("\nPeak memory (max RSS of the process)")
    img = os.path.join(scratch, "mem.img")
    fresh(img, 2047 * GiB)
    q = peak_rss_mib([cli, "format", img, "--quick", "--yes", "--write-zeros"])
    fresh(img, 8 * GiB)
    f = peak_rss_mib([cli, "format", img, "--yes", "--write-zeros"])
    os.unlink(img)
    print(f"  quick 2047 GiB: {q:.1f} MiB   full 8 GiB (16 MiB chunk buffer): {f:.1f} MiB   goal: under 64 MiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--quick-sizes", default="8,64,512,2047")
    ap.add_argument("--full-size", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-loop", action="store_true")
    ap.add_argument("--scratch", default=None, help="folder for the images (default: under the build)")
    a = ap.parse_args()
    cli = os.path.join(a.build, "cli", "quorvane-cli")
    scratch = a.scratch or tempfile.mkdtemp(prefix="qvbench-", dir=a.build)
    use_loop = not a.no_loop and os.geteuid() == 0 and shutil.which("losetup")
    try:
        quick_bench(cli, scratch, [int(s) for s in a.quick_sizes.split(",")], use_loop, a.repeat)
        full_bench(cli, scratch, a.full_size, use_loop, a.repeat)
        memory_bench(cli, scratch)
    finally:
        if not a.scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
