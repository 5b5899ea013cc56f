// quorvane-cli format VOLUME [--label TEXT] [--quick] [--cluster-size BYTES] [--yes]
#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <iostream>

#include "cli/commands.h"
#include "cli/common.h"
#include "engine/device/error.h"
#include "engine/device/letters.h"
#include "engine/device/sysfs.h"
#include "engine/partitionops.h"
#include "engine/physicaldisk.h"

using namespace qv;

namespace {

// What the command says about the volume it is about to erase; %1, %2, ... are filled in.
const char kQuestion[] =
    "Format %1 as FAT32? It is %2, %3 long, and now holds %4. Everything on it will be lost.";
const char kPartitionOf[] = "partition %1 of %2, from byte %3 (%4)";
const char kWholeOf[] = "the whole of %1";
const char kImage[] = "the image %1";
const char kDevice[] = "the device %1";
const char kLoopDevice[] = "the loop device %1 over %2";
const char kNothingKnown[] = "no file system that could be recognised";
const char kLetterElsewhere[] = "%1 is not a volume of %2: it lies on %3. Nothing was written.";
const char kNotThePartition[] =
    "%1 is no longer a partition of %2: the partition table changed. Nothing was written.";

std::string Fill(std::string text, std::initializer_list<std::string> values) {
    int n = 0;
    for (const std::string& v : values) {
        const std::string mark = "%" + std::to_string(++n);
        const size_t at = text.find(mark);
        if (at != std::string::npos) text.replace(at, mark.size(), v);
    }
    return text;
}

// Whether two paths name the same file: by the file itself, not by its name.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool OnAnyOf(const std::string& drivePath, const std::vector<std::string>& images) {
    for (const std::string& image : images)
        if (SameFile(drivePath, image)) return true;
    return false;
}

// The drive as the question names it: an image, a loop device and its file, or a device.
std::string DriveName(const std::string& drivePath) {
    struct stat st {};
    if (stat(drivePath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return Fill(kImage, {drivePath});
    const std::string backing = dev::BlockAttribute(dev::BlockName(drivePath), "loop/backing_file");
    return backing.empty() ? Fill(kDevice, {drivePath}) : Fill(kLoopDevice, {drivePath, backing});
}

// The question before a format: which drive, where on it and how large, and what the volume
// holds now (libblkid's reading), so that a letter that moved cannot erase something unseen.
std::string FormatQuestion(const std::string& target, dev::Volume& volume,
                           const dev::PartitionInformation& part) {
    const std::string drive = DriveName(volume.DrivePath());
    const std::string where = volume.StartOnDrive() == 0
                                  ? Fill(kWholeOf, {drive})
                                  : Fill(kPartitionOf, {std::to_string(part.PartitionNumber), drive,
                                                        std::to_string(volume.StartOnDrive()),
                                                        cli::HumanBytes(volume.StartOnDrive())});
    std::vector<dev::VolumeSignature> found;
    std::string holds;
    if (volume.ListSignatures(&found))
        for (const dev::VolumeSignature& f : found)
            holds +=
                (holds.empty() ? "" : " and ") + f.type + (f.label.empty() ? "" : " \"" + f.label + "\"");
    return Fill(kQuestion, {target, where, cli::HumanBytes(volume.LengthBytes()),
                            holds.empty() ? kNothingKnown : holds});
}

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
    if (layout.Kind == dev::LayoutKind::Gpt) {
        *error = "Cannot format " + volume.Path() + ": " + kGptDriveText + ". Nothing was written.";
        return false;
    }
    for (uint32_t i = 0; i < layout.PartitionCount; ++i) {
        const dev::PartitionInformation& p = layout.PartitionEntry[i];
        if (p.PartitionNumber != 0 && uint64_t(p.StartingOffset) == volume.StartOnDrive() &&
            uint64_t(p.PartitionLength) == volume.LengthBytes()) {
            *out = p;
            return true;
        }
    }
    // A partition (a letter, a partition node) must still be one of the table: the volume is
    // formatted with that entry's fields, and a letter that moved to space the table no longer
    // holds must not be formatted at all.
    if (volume.StartOnDrive() != 0) {
        *error = Fill(kNotThePartition, {volume.Path(), volume.DrivePath()});
        return false;
    }
    // A whole drive that carries a partition table is not one volume: formatting it would
    // destroy every partition on it.
    if (wholeDrive && layout.Kind != dev::LayoutKind::WholeDiskFilesystem) {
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
                        {"--quick", "--yes", "--write-zeros", "--unmount"}, &args, &error) ||
        args.positional.size() != 1) {
        std::cerr << (error.empty() ? "format takes one VOLUME" : error) << "\n";
        return cli::kExitUsage;
    }
    dev::OpenOptions options;
    if (!cli::DeviceOptions(args, &options, &error)) {
        std::cerr << error << "\n";
        return cli::kExitUsage;
    }
    uint32_t clusterBytes = 0;
    if (!cli::ClusterSizeOption(args, &clusterBytes, &error)) {
        std::cerr << error << "\n";
        return cli::kExitUsage;
    }
    for (const auto& image : args.values["--image"])
        dev::LetterTable::Instance().RegisterImage(image, options.imageSectorBytes);

    const std::string& target = args.positional[0];
    cli::TerminalMessages messages(args.Has("--yes"));
    // With --image, a letter must name a volume of one of those files. Letters follow whatever
    // drives exist at the moment: one that moved to another drive is refused before it is opened,
    // and again once it is, in case it moved in between.
    const std::vector<std::string>& images = args.values["--image"];
    const char letter = dev::LetterOfPath(target);
    const auto refuseElsewhere = [&](const std::string& drivePath) {
        if (letter == 0 || images.empty() || OnAnyOf(drivePath, images)) return false;
        messages.ShowMessage(
            MsgIcon::Warning,
            Fill(kLetterElsewhere, {std::string(1, letter) + ":", images.front(), DriveName(drivePath)}));
        return true;
    };
    if (letter != 0) {
        const auto entry = dev::LetterTable::Instance().Lookup(letter);
        if (entry && refuseElsewhere(entry->drivePath)) return cli::kExitFailure;
    }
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
    if (refuseElsewhere(volume->DrivePath())) return cli::kExitFailure;
    dev::PartitionInformation partition;
    dev::DiskGeometry geometry;
    if (!PartitionOfVolume(*volume, options, &partition, &geometry, &error)) {
        messages.ShowMessage(MsgIcon::Warning, error);
        return cli::kExitFailure;
    }
    // The volume's own sector size rules (an image opened as a 4Kn drive included).
    geometry.BytesPerSector = volume->SectorBytes();

    const std::string question = FormatQuestion(target, *volume, partition);
    // Answered by --yes, the question still says what is being erased.
    if (args.Has("--yes")) std::cerr << question << std::endl;
    if (!messages.AskOkCancel(question)) {
        std::cerr << "Nothing was written.\n";
        return cli::kExitFailure;
    }
    if (!cli::UnmountBeforeWrite(args, volume->DrivePath(), volume->StartOnDrive(), volume->LengthBytes(),
                                 messages))
        return cli::kExitFailure;
    CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    cli::TerminalProgress progress;
    progress.SetTotalBytes(volume->LengthBytes());
    cli::TerminalStatus status;
    disk.m_hWndNotify = &status;
    cli::InstallCancelOnInterrupt();
    g_bCancelFormat.store(false);
    const int rc = disk.StartFormat(*volume, args.Value("--label"), &partition, &geometry,
                                    args.Has("--quick"), clusterBytes, &progress);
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
