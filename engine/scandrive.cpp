// Reading a drive for its map: the drive opened, its geometry, table and volumes read, handed to
// the pure map in scan.cpp.
#include <cerrno>

#include "engine/capacitycheck.h"
#include "engine/device/error.h"
#include "engine/device/mounttable.h"
#include "engine/device/sysfs.h"
#include "engine/letters.h"
#include "engine/scan.h"
#include "engine/text/tr.h"

namespace qv {

namespace {

// What the kernel, the letter table and (when asked) libblkid know of the drive's volumes.
std::vector<VolumeFacts> FactsOf(const std::string& devicePath, const dev::DriveKey& key,
                                 const dev::DriveLayoutInformation& layout, uint32_t sectorBytes,
                                 bool probe) {
    std::vector<VolumeFacts> facts;
    std::vector<dev::KernelPartition> kernel;
    // When the path has no block name, the kernel list stays empty, no volume gets a node or
    // device number, and so none can count as the running system.
    const std::string name = dev::BlockName(devicePath);
    if (!name.empty()) kernel = dev::KernelPartitions(name);
    const dev_t root = dev::RootDevice();
    // The letters of this drive's volumes, from what the table knows without reading other drives.
    const std::vector<LetteredVolume> lettered = LetterTable::Instance().Read({{key, &layout}});
    // The count is clamped to the entry array, so a layout that claims more entries than it holds
    // never reads past PartitionEntry.
    const uint32_t count = std::min<uint32_t>(layout.PartitionCount, dev::kLayoutEntries);
    for (uint32_t i = 0; i < count; ++i) {
        const dev::PartitionInformation& p = layout.PartitionEntry[i];
        // Empty, zero-length and negative-offset entries and extended containers are not volumes,
        // so they get no facts.
        if (p.IsEmpty() || p.PartitionLength <= 0 || p.StartingOffset < 0 ||
            dev::IsContainerType(p.PartitionType))
            continue;
        VolumeFacts f;
        f.startBytes = uint64_t(p.StartingOffset);
        f.lengthBytes = uint64_t(p.PartitionLength);
        const bool whole = layout.Kind == dev::LayoutKind::WholeDiskFilesystem;
        dev_t devno = 0;
        if (!name.empty()) {
            // A file system on the whole drive is the drive node itself; the kernel loop below
            // still replaces it when a partition has exactly the same extent.
            if (whole) {
                f.node = devicePath;
                devno = key.rdev;
            }
            // Only an exact match of start and length names a node; when several match, the last
            // one wins.
            for (const dev::KernelPartition& k : kernel)
                if (k.startBytes == f.startBytes && k.lengthBytes == f.lengthBytes) {
                    f.node = k.node;
                    devno = k.devno;
                }
        }
        // A device number of 0 means no node was found, so such a volume is never marked as the
        // system one.
        f.system = devno != 0 && devno == root;
        dev::VolumeLocation where;
        where.drivePath = devicePath;
        where.drive = key;
        where.startBytes = f.startBytes;
        where.lengthBytes = f.lengthBytes;
        where.node = f.node;
        where.imageSectorBytes = sectorBytes;
        f.letter = LetterAt(lettered, where);
        // Only volumes the kernel names are probed, unless the drive has no block name at all; the
        // first signature found supplies the type, label and UUID.
        if (probe && (!f.node.empty() || name.empty())) {
            dev::OpenOptions o;
            o.readOnly = true;
            o.imageSectorBytes = sectorBytes;
            std::vector<dev::VolumeSignature> found;
            if (auto v = dev::OpenVolumeAt(where, o); v && v->ListSignatures(&found) && !found.empty()) {
                f.fsType = found.front().type;
                f.fsLabel = found.front().label;
                f.fsUuid = found.front().uuid;
            }
        }
        facts.push_back(f);
    }
    return facts;
}

}  // namespace

Result<std::vector<MapRegion>, ScanError> ScanDriveMap(const std::string& devicePath,
                                                       const ScanOptions& options, MessageSink& messages) {
    // Builds the error the caller receives; the drive key is left empty except where the drive was
    // opened but its table could not be read.
    const auto fail = [](int code, std::string text, ScanFailure failure, dev::DriveKey drive = {}) {
        ScanError e;
        static_cast<Error&>(e) = Error(code, std::move(text));
        e.failure = failure;
        e.drive = drive;
        return e;
    };
    // A provider, when set, replaces the system's devices for the open.
    std::unique_ptr<dev::Drive> drive = options.provider ? options.provider->OpenDrive(devicePath)
                                                         : dev::OpenDriveDevice(devicePath, options.open);
    if (!drive) {
        const int code = dev::LastError();
        // A path that is not a block device shows a warning and still ends as CannotOpen below.
        if (code == ENOTBLK) messages.ShowMessage(MsgIcon::Warning, dev::NotADriveText(devicePath));
        // A card reader without a card may refuse the open itself.
        if (code == ENOMEDIUM) return fail(code, Tr("No medium in the drive"), ScanFailure::NoMedium);
        return fail(code, Format(Tr("Unable to open %1"), devicePath), ScanFailure::CannotOpen);
    }
    dev::DiskGeometry g;
    // A drive that opens but gives no geometry is reported as having no medium.
    if (!drive->GetGeometry(&g))
        return fail(dev::LastError(), Tr("No medium in the drive"), ScanFailure::NoMedium);
    ScanInput in;
    in.disk.geometryBytes = g.Bytes();
    in.disk.driveBytes = drive->LengthBytes();
    in.disk.sectorBytes = drive->SectorBytes();
    in.disk.capacityBytes = CheckedCapacity(*drive);
    if (!drive->GetLayout(&in.layout)) {
        const int code = dev::LastError();
        messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(code));
        // The opened drive's key travels with this failure so that initialising the drive can
        // check it writes to the same one.
        return fail(code, "Error in IOCTL_DISK_GET_DRIVE_LAYOUT", ScanFailure::LayoutUnreadable,
                    drive->Key());
    }
    const dev::DriveKey key = drive->Key();
    in.volumes = FactsOf(devicePath, key, in.layout, in.disk.sectorBytes, options.probeVolumes);
    ScanResult result = ScanLayout(in);
    // A broken layout only warns: the regions ScanLayout still produced are returned.
    if (result.broken) messages.ShowMessage(MsgIcon::Warning, Tr(kBrokenLayoutText));
    // ScanLayout knows nothing of the device, so every region is stamped here with the checked
    // capacity, the drive key and the path a command re-checks before it acts.
    for (MapRegion& r : result.regions) {
        r.capacityBytes = in.disk.capacityBytes;
        r.drive = key;
        r.drivePath = devicePath;
    }
    return std::move(result.regions);
}

}  // namespace qv
