// The scan and the table edits over any layout value at all, including ones no reader produces:
// negative offsets, lengths that overflow, counts out of range, numbers and types at random.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t ss = in.ConsumeBool() ? 4096 : 512;
    // Disk lengths in whole sectors, up to a few TiB; the geometry size never exceeds the drive.
    const uint64_t driveBytes = in.ConsumeIntegralInRange<uint64_t>(0, uint64_t(1) << 32) * ss;
    const uint64_t geometryBytes = driveBytes - in.ConsumeIntegralInRange<uint64_t>(0, driveBytes);
    qv::dev::DriveLayoutInformation l;
    l.PartitionCount =
        in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : 4 * in.ConsumeIntegralInRange<uint32_t>(1, 10);
    l.Signature = in.ConsumeIntegral<uint32_t>();
    const uint8_t types[] = {0x00, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0F, 0x27, 0x80, 0x83, 0x85, 0xEE};
    for (auto& p : l.PartitionEntry) {
        if (in.remaining_bytes() == 0) break;
        if (in.ConsumeBool()) {
            p.StartingOffset = in.ConsumeIntegral<int64_t>();
            p.PartitionLength = in.ConsumeIntegral<int64_t>();
        } else {
            // Mostly well-formed extents, so that the edits get past their first checks.
            p.StartingOffset = int64_t(in.ConsumeIntegralInRange<uint64_t>(0, driveBytes / ss + 4096) * ss);
            p.PartitionLength = int64_t(in.ConsumeIntegralInRange<uint64_t>(0, driveBytes / ss + 4096) * ss);
        }
        p.PartitionType = in.PickValueInArray(types);
        p.PartitionNumber = in.ConsumeIntegralInRange<uint32_t>(0, 3);
        p.RecognizedPartition = in.ConsumeBool();
    }
    const qv::dev::LayoutKind kinds[] = {qv::dev::LayoutKind::Mbr, qv::dev::LayoutKind::Gpt,
                                         qv::dev::LayoutKind::WholeDiskFilesystem, qv::dev::LayoutKind::Empty,
                                         qv::dev::LayoutKind::Unreadable};
    l.Kind = in.PickValueInArray(kinds);
    if (l.Kind == qv::dev::LayoutKind::WholeDiskFilesystem || in.ConsumeBool())
        std::snprintf(l.WholeDiskFilesystem, sizeof l.WholeDiskFilesystem, "vfat");
    qvfuzz::CheckLayout(l, qv::DiskExtent{geometryBytes, driveBytes, ss});
    return 0;
}
