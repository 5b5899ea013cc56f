#!/usr/bin/env bash
# Writes the seed inputs of the fuzz targets into DIR/<target>: for the reader, a table with
# primaries, an extended partition and a chain of two logical drives, and one whose chain loops
# back on itself; for the catalogue reader, the Japanese catalogue as msgfmt compiles it. The
# scan target starts from nothing. Used by scripts/fuzz.sh and by the test suite's replays.
#   fuzz/make_seeds.sh DIR PO_FILE
set -euo pipefail
dir=$1
po=$2
mkdir -p "$dir/mbr" "$dir/scan" "$dir/mo"
msgfmt -o "$dir/mo/ja.mo" "$po"
python3 - "$dir/mbr" <<'PY'
import struct, sys
def entry(boot, typ, start, count):
    return struct.pack('<B3sB3sII', boot, b'\0\0\0', typ, b'\0\0\0', start, count)
def sector(entries):
    s = bytearray(512)
    for i, e in enumerate(entries):
        s[446 + 16 * i:462 + 16 * i] = e
    s[510:512] = b'\x55\xaa'
    return bytes(s)
def disk(sectors, records):
    return struct.pack('<BI', 0, sectors) + b''.join(struct.pack('<I', lba) + s for lba, s in records)
mbr = sector([entry(0x80, 0x0b, 2048, 4096), entry(0, 0x0c, 6144, 4096), entry(0, 0x0f, 10240, 40960)])
ebr1 = sector([entry(0, 0x0b, 2048, 4096), entry(0, 0x05, 8192, 8192)])
ebr2 = sector([entry(0, 0x0b, 2048, 4096)])
open(sys.argv[1] + '/chain', 'wb').write(disk(65536, [(0, mbr), (10240, ebr1), (18432, ebr2)]))
loop = sector([entry(0, 0x0b, 2048, 4096), entry(0, 0x05, 0, 8192)])
open(sys.argv[1] + '/loop', 'wb').write(disk(65536, [(0, mbr), (10240, loop)]))
PY
