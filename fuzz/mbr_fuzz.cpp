// The MBR and EBR reader over a disk the input describes: a length and a few sectors at chosen
// addresses, every other sector zeros. Whatever the chain does (loops, links out of the extended
// partition or past the disk, overlaps, lengths that overflow 32 bits), the reader must end; a
// layout it calls valid must survive encoding and reading back unchanged; and the scan and table
// edits over what it read must keep every partition.
#include <cstring>
#include <map>

#include "engine/device/sectorsize.h"
#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Header: sector size choice (1 byte), disk length in sectors (4 bytes); then records of a
    // 4-byte address and one sector.
    if (size < 5) return 0;
    const uint32_t ss = data[0] & 1 ? 4096 : 512;
    uint32_t sectors;
    std::memcpy(&sectors, data + 1, 4);
    const uint64_t diskBytes = uint64_t(sectors) * ss;
    std::map<uint64_t, std::vector<uint8_t>> disk;
    for (size_t at = 5; at + 4 + ss <= size; at += 4 + ss) {
        uint32_t lba;
        std::memcpy(&lba, data + at, 4);
        disk[lba].assign(data + at + 4, data + at + 4 + ss);
    }
    // A lone short record still gives a sector 0, so small inputs reach the table reader.
    if (disk.empty() && size > 5) {
        std::vector<uint8_t> s(ss, 0);
        std::memcpy(s.data(), data + 5, std::min<size_t>(size - 5, ss));
        disk[0] = s;
    }
    int reads = 0;
    const qv::dev::SectorReader reader = [&](uint64_t lba, uint8_t* out) {
        ++reads;
        qvfuzz::Require(reads < 1000);  // a chain that never ends is a hang
        if (lba * ss >= diskBytes) return false;
        const auto it = disk.find(lba);
        if (it == disk.end())
            std::memset(out, 0, ss);
        else
            std::memcpy(out, it->second.data(), ss);
        return true;
    };
    const auto decoded = qv::dev::DecodeMbr(reader, ss, diskBytes);
    if (!decoded) return 0;
    qv::dev::DriveLayoutInformation layout = *decoded;
    qvfuzz::Require(layout.PartitionCount >= 4 && layout.PartitionCount <= 40 &&
                    layout.PartitionCount % 4 == 0);

    if (qv::dev::ValidateLayout(layout, ss, diskBytes)) {
        qv::dev::DiskGeometry g{int64_t(diskBytes / (255ull * 63 * ss)), 12, 255, 63, ss};
        const auto encoded = qv::dev::EncodeMbr(layout, ss, diskBytes, g, nullptr);
        qvfuzz::Require(encoded.ok());
        const std::vector<qv::dev::SectorWrite>& writes = *encoded;
        std::map<uint64_t, std::vector<uint8_t>> written;
        for (const auto& w : writes) written[w.lba] = w.bytes;
        const qv::dev::SectorReader reread = [&](uint64_t lba, uint8_t* out) {
            const auto it = written.find(lba);
            if (it == written.end())
                std::memset(out, 0, ss);
            else
                std::memcpy(out, it->second.data(), ss);
            return true;
        };
        const auto decodedAgain = qv::dev::DecodeMbr(reread, ss, diskBytes);
        qvfuzz::Require(decodedAgain.ok());
        const qv::dev::DriveLayoutInformation& again = *decodedAgain;
        for (int i = 0; i < qv::dev::kLayoutEntries; ++i) {
            const auto& a = layout.PartitionEntry[i];
            const auto& b = again.PartitionEntry[i];
            if (uint32_t(i) >= layout.PartitionCount || a.IsEmpty()) continue;
            qvfuzz::Require(a.StartingOffset == b.StartingOffset && a.PartitionLength == b.PartitionLength &&
                            a.PartitionType == b.PartitionType);
        }
    }
    // What the sectors say about the size they were written with, as the drive's reader asks it;
    // a drive it marks takes nothing.
    const qv::dev::ByteReader bytes = [&](uint64_t offset, uint8_t* out, size_t n) {
        qvfuzz::Require(offset % 512 == 0 && n == 512);
        std::vector<uint8_t> sector(ss);
        if (!reader(offset / ss, sector.data())) return false;
        std::memcpy(out, sector.data() + offset % ss, n);
        return true;
    };
    const uint32_t written = qv::dev::WrittenSectorBytes(bytes, ss, diskBytes, layout.Kind);
    qvfuzz::Require(written == 0 || written == (ss == 512 ? 4096u : 512u));
    if (written != 0) {
        layout.Kind = qv::dev::LayoutKind::WrongSectorSize;
        layout.WrittenSectorBytes = written;
    }
    const qv::DiskExtent extent{diskBytes / (255ull * 63 * ss) * (255ull * 63 * ss), diskBytes, ss};
    qvfuzz::CheckLayout(layout, extent);
    return 0;
}
