// quorvane-cli format VOLUME [--label TEXT] [--quick] [--cluster-size BYTES] [--yes]
#include <cerrno>
#include <iostream>

#include "cli/commands.h"
#include "cli/common.h"
#include "engine/device/error.h"
#include "engine/device/letters.h"
#include "engine/physicaldisk.h"

using namespace qv;

namespace {

// The layout entry of the drive that is exactly this volume; an entry covering the volume from
// its start (a bare image, a whole-disk file system) when there is none.
bool PartitionOfVolume(const dev::Volume& volume, const dev::OpenOptions& options,
                       dev::PartitionInformation* out, dev::DiskGeometry* geometry, std::string* error) {
    dev::OpenOptions ro = options;
    ro.readOnly = true;
    auto drive = dev::OpenDriveDevice(volume.DrivePath(), ro);
    if (!drive || !drive->GetGeometry(geometry)) {
        *error = "Unable to read the geometry of " + volume.DrivePath() + ": " +
                 dev::SystemErrorText(dev::LastError());
        return false;
    }
    *out = dev::PartitionInformation{};
    out->PartitionLength = int64_t(volume.LengthBytes());
    dev::DriveLayoutInformation layout;
    const bool wholeDrive = volume.StartOnDrive() == 0 && volume.LengthBytes() == drive->LengthBytes();
    if (!drive->GetLayout(&layout)) return true;
    for (uint32_t i = 0; i < layout.PartitionCount; ++i) {
        const dev::PartitionInformation& p = layout.PartitionEntry[i];
        if (p.PartitionNumber != 0 && uint64_t(p.StartingOffset) == volume.StartOnDrive() &&
            uint64_t(p.PartitionLength) == volume.LengthBytes()) {
            *out = p;
            return true;
        }
    }
    // A whole drive that carries a partition table is not one volume: formatting it would
    // destroy every partition on it.
    if (wholeDrive && layout.WholeDiskFilesystem[0] == '\0') {
        for (uint32_t i = 0; i < layout.PartitionCount; ++i) {
            if (!layout.PartitionEntry[i].IsEmpty()) {
                *error =
                    volume.DrivePath() +
                    " holds a partition table; name one of its partitions (a partition device or a letter)";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int CmdFormat(const std::vector<std::string>& words) {
    cli::Args args;
    std::string error;
    if (!cli::ParseArgs(words, {"--label", "--cluster-size", "--sector-size", "--image"},
                        {"--quick", "--yes", "--write-zeros"}, &args, &error) ||
        args.positional.size() != 1) {
        std::cerr << (error.empty() ? "format takes one VOLUME" : error) << "\n";
        return cli::kExitUsage;
    }
    dev::OpenOptions options;
    if (!cli::DeviceOptions(args, &options, &error)) {
        std::cerr << error << "\n";
        return cli::kExitUsage;
    }
    uint64_t clusterBytes = 0;
    if (!args.Value("--cluster-size").empty()) {
        const uint64_t c = [&] {
            uint64_t v = 0;
            return cli::ParseUnsigned(args.Value("--cluster-size"), 1u << 20, &v) ? v : 0;
        }();
        if (c == 0 || (c & (c - 1)) != 0 || c > 65536) {
            std::cerr << "--cluster-size takes a power of two from one sector to 65536 bytes\n";
            return cli::kExitUsage;
        }
        clusterBytes = c;
    }
    for (const auto& image : args.values["--image"])
        dev::LetterTable::Instance().RegisterImage(image, options.imageSectorBytes);

    const std::string& target = args.positional[0];
    cli::TerminalMessages messages(args.Has("--yes"));
    auto volume = dev::OpenVolumeDevice(target, options);
    if (!volume) {
        if (dev::LastError() == ENOTBLK)
            messages.ShowMessage(MsgIcon::Warning, dev::NotADriveText(target));
        else
            messages.ShowMessage(MsgIcon::Error, dev::SystemErrorText(dev::LastError()));
        messages.ShowMessage(MsgIcon::Warning, "Error in CreateFile " + target);
        return cli::kExitFailure;
    }
    if (clusterBytes != 0 && clusterBytes < volume->SectorBytes()) {
        std::cerr << "--cluster-size takes a power of two from one sector (" << volume->SectorBytes()
                  << " bytes) to 65536 bytes\n";
        return cli::kExitUsage;
    }
    dev::PartitionInformation partition;
    dev::DiskGeometry geometry;
    if (!PartitionOfVolume(*volume, options, &partition, &geometry, &error)) {
        messages.ShowMessage(MsgIcon::Warning, error);
        return cli::kExitFailure;
    }
    // The volume's own sector size rules (an image opened as a 4Kn drive included).
    geometry.BytesPerSector = volume->SectorBytes();

    if (!messages.AskOkCancel("Format " + target + " (" + cli::HumanBytes(volume->LengthBytes()) +
                              ") as FAT32? Everything on it will be lost.")) {
        std::cerr << "Nothing was written.\n";
        return cli::kExitFailure;
    }
    CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    cli::TerminalProgress progress;
    progress.SetTotalBytes(volume->LengthBytes());
    cli::TerminalStatus status;
    disk.m_hWndNotify = &status;
    cli::InstallCancelOnInterrupt();
    g_bCancelFormat.store(false);
    const int rc = disk.StartFormat(*volume, args.Value("--label"), &partition, &geometry,
                                    args.Has("--quick"), uint32_t(clusterBytes), &progress);
    progress.Finish();
    if (rc != 0) {
        messages.ShowMessage(MsgIcon::Warning, "Error in StartFormat");
        messages.ShowMessage(MsgIcon::Warning, "パーティションをフォーマットできませんでした");
        return cli::kExitFailure;
    }
    std::cout << (g_bCancelFormat.load()
                      ? "フォーマットが終了しました (the clearing of the data area was stopped)"
                      : "フォーマットが終了しました")
              << std::endl;
    return cli::kExitOk;
}
