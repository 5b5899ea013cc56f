// quorvane-cli drives, scan, create, delete and init: the drive list, the partition map and the
// partition-table commands, over the same engine calls as the window.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/textout.h"
#include "engine/bounds.h"
#include "engine/device/enumerate.h"
#include "engine/device/error.h"
#include "engine/fat32.h"
#include "engine/letters.h"
#include "engine/operations.h"
#include "engine/partitionops.h"
#include "engine/physicaldisk.h"
#include "engine/present.h"
#include "engine/scan.h"
#include "engine/text/tr.h"

using namespace qv;

namespace {

// This is true only when stat succeeds and the path is a regular file. A device node is not a
// regular file, so drives never join the table as images.
bool IsImageFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Parses the words of a command that takes one DRIVE; an image file joins the letter table so
// that its partitions get letters as a machine disk's do.
bool ParseDriveCommand(const char* name, const std::vector<std::string>& words, cli::Args* args,
                       dev::OpenOptions* options) {
    // Any failure prints its reason to stderr and returns false; every caller here then exits with
    // kExitUsage.
    std::string error;
    if (!cli::ParseCommandArgs(name, words, args, &error) || args->positional.size() != 1) {
        std::cerr << (error.empty() ? Format(Tr("%1 takes one DRIVE"), name) : error) << "\n";
        return false;
    }
    if (!cli::DeviceOptions(*args, options, &error)) {
        std::cerr << error << "\n";
        return false;
    }
    // Registration happens while parsing, before any scan or open, so the map read afterwards can
    // give letters to the image's partitions.
    if (IsImageFile(args->positional[0]))
        LetterTable::Instance().RegisterImage(args->positional[0], options->imageSectorBytes);
    return true;
}

bool ParseRegion(const cli::Args& args, uint64_t* region) {
    // The value parsed here is only the index the user supplies. Whether it actually names a
    // region of the map is checked later, against the scan.
    if (!cli::ParseUnsigned(args.Value("--region"), 1000, region)) {
        std::cerr << Tr("--region takes the index of a region as scan shows it") << "\n";
        return false;
    }
    return true;
}

// These are the JSON "kind" words. Misread is spelled with hyphens here, while RefusalName spells
// the same case with underscores. Partition and any unlisted value read as "partition".
const char* KindName(RegionKind kind) {
    switch (kind) {
        case RegionKind::Free:
            return "free";
        case RegionKind::Gpt:
            return "gpt";
        case RegionKind::Misread:
            return "wrong-sector-size";
        case RegionKind::Other:
            return "other";
        case RegionKind::Error:
            return "error";
        case RegionKind::Partition:
            break;
    }
    return "partition";
}

// How many terminal columns a UTF-8 text takes: a Japanese character takes two.
int ColumnsShown(const std::string& text) {
    // Each character's byte length is read from its lead byte, and one or two columns are counted
    // per character. For example, "E: FAT32" counts 8 columns, while "未割り当て" is 15 bytes and
    // counts 10 columns.
    int columns = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A lead byte below 0x80 starts 1 byte, below 0xE0 starts 2, below 0xF0 starts 3, and
        // anything else starts 4. A stray continuation byte therefore counts as a 2-byte start.
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Three-byte sequences hold the kana and kanji, shown twice as wide as a Latin letter.
        columns += n == 3 ? 2 : 1;
        // If the text ends mid-sequence, i jumps past the end and the loop simply stops.
        i += n;
    }
    return columns;
}

// Why a free region takes nothing, as a word a script can key on.
const char* RefusalName(CreateRefusal refusal) {
    // These are the "refusal" words that scan --json prints. A value that is not listed reads as
    // "unknown".
    switch (refusal) {
        case CreateRefusal::None:
            return "none";
        case CreateRefusal::NotFree:
            return "not_free";
        case CreateRefusal::GptDrive:
            return "gpt";
        case CreateRefusal::NoTable:
            return "no_table";
        case CreateRefusal::BeyondMbr:
            return "beyond_mbr";
        case CreateRefusal::NoPlace:
            return "no_place";
        case CreateRefusal::HidesPartition:
            return "hides_partition";
        case CreateRefusal::TooSmall:
            return "too_small";
        case CreateRefusal::TableRefused:
            return "table_refused";
        case CreateRefusal::PrimariesFull:
            return "primaries_full";
        case CreateRefusal::Misread:
            return "wrong_sector_size";
        case CreateRefusal::BeyondCapacity:
            return "beyond_capacity";
    }
    return "unknown";
}

// The value is in hundredths of a GB; for example, 1250 becomes "12.50 GB".
std::string Gb(uint32_t hundredths) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0.2f GB", hundredths * 0.01);
    return buf;
}

}  // namespace

int CmdDrives(const std::vector<std::string>& words) {
    cli::Args args;
    std::string error;
    // drives takes no DRIVE at all. A parser error is printed in preference to the generic
    // message.
    if (!cli::ParseCommandArgs("drives", words, &args, &error) || !args.positional.empty()) {
        std::cerr << (error.empty() ? std::string(Tr("drives takes no DRIVE")) : error) << "\n";
        return cli::kExitUsage;
    }
    cli::TerminalMessages messages(false);
    // The --image paths are handed to the enumeration together with the machine's drives.
    const auto listed = dev::EnumerateDrives(args.values["--image"]);
    if (!listed) {
        messages.ShowMessage(MsgIcon::Warning, listed.error().Message());
        return cli::kExitFailure;
    }
    const std::vector<dev::DriveListing>& drives = *listed;
    if (args.Has("--json")) {
        std::cout << "[";
        for (size_t i = 0; i < drives.size(); ++i) {
            const dev::DriveListing& d = drives[i];
            // The index is the position in this listing. The separator puts each object on its own
            // line after the opening bracket.
            std::cout << (i ? ",\n " : "\n ") << "{\"index\": " << i << ", "
                      << cli::JsonMember("model", d.model) << ", " << cli::JsonMember("device", d.path)
                      << ", \"size\": " << d.sizeBytes
                      << ", \"removable\": " << (d.removable ? "true" : "false") << ", "
                      << cli::JsonMember("transport", d.transport) << "}";
        }
        std::cout << "\n]\n";
    } else {
        // The text listing shows one line per drive: the index, the device path, the model and the
        // size.
        for (size_t i = 0; i < drives.size(); ++i)
            std::cout << i << "  " << cli::TerminalText(drives[i].path) << "  "
                      << cli::TerminalText(drives[i].model) << "  " << GbText(drives[i].sizeBytes) << "\n";
    }
    return cli::kExitOk;
}

int CmdScan(const std::vector<std::string>& words) {
    cli::Args args;
    dev::OpenOptions options;
    if (!ParseDriveCommand("scan", words, &args, &options)) return cli::kExitUsage;
    // Read-only is forced whatever the device options said, because scan only reads the map.
    options.readOnly = true;
    // The command prints one map and ends: the letter table needs only the drives whose volumes
    // take their letters before this drive's.
    cli::TerminalMessages messages(false);
    ScanOptions scanOptions;
    scanOptions.open = options;
    // What each volume holds (its file system, label and UUID) is read for the listing a script
    // keys on; the table alone draws the map.
    scanOptions.probeVolumes = args.Has("--json");
    const auto scan = ScanDriveMap(args.positional[0], scanOptions, messages);
    if (!scan) {
        messages.ShowMessage(MsgIcon::Warning, scan.error().Message());
        return cli::kExitFailure;
    }
    const std::vector<MapRegion>& regions = *scan;
    if (args.Has("--json")) {
        std::cout << "[";
        for (size_t i = 0; i < regions.size(); ++i) {
            const MapRegion& r = regions[i];
            // "slot" is the region's MapData and "size" is the same stored value that Gb prints as
            // hundredths of a GB. The byte length appears separately as "bytes", which is end
            // minus start.
            std::cout << (i ? ",\n " : "\n ") << "{\"index\": " << i << ", \"slot\": " << r.MapData() << ", "
                      << cli::JsonMember("label", RegionLabel(r)) << ", \"size\": " << r.size
                      << ", \"unallocated\": " << (r.unallocated ? "true" : "false") << ", \"kind\": \""
                      << KindName(r.kind) << "\""
                      << ", \"start\": " << r.startBytes << ", \"end\": " << r.endBytes;
            std::cout << ", \"bytes\": " << (r.endBytes - r.startBytes);
            // Only partition and other regions carry the table-entry fields.
            if (r.kind == RegionKind::Partition || r.kind == RegionKind::Other) {
                // A name it does not have is null, not an empty text.
                const auto member = [](const char* key, const std::string& text) {
                    return text.empty() ? "\"" + std::string(key) + "\": null" : cli::JsonMember(key, text);
                };
                // A letter of zero means the region has no letter, which becomes an empty text and
                // so prints as null.
                std::cout << ", \"entry\": " << r.entry << ", \"type\": " << int(r.partitionType)
                          << ", \"number\": " << r.number << ", "
                          << member("letter", r.letter ? std::string(1, r.letter) : std::string()) << ", "
                          << member("node", r.node) << ", \"system\": " << (r.system ? "true" : "false")
                          << ", " << member("fs_type", r.fsType) << ", " << member("fs_label", r.fsLabel)
                          << ", " << member("fs_uuid", r.fsUuid);
            }
            // Free regions always report creatable and the megabyte bounds, even when creatable is
            // false.
            if (r.kind == RegionKind::Free) {
                const SizeBounds b = BoundsOfRegion(r);
                std::cout << ", \"creatable\": " << (r.creatable ? "true" : "false")
                          << ", \"max_mb\": " << b.maxSizeMB << ", \"min_mb\": " << b.minSizeMB;
                // A capacity check found the drive smaller: nothing is offered past this byte.
                if (r.capacityBytes != 0) std::cout << ", \"capacity_bytes\": " << r.capacityBytes;
            }
            // A refusal is printed for a free region that cannot take a partition and for every
            // GPT or misread region, with the machine word first and then the prose reason.
            if ((r.kind == RegionKind::Free && !r.creatable) || r.kind == RegionKind::Gpt ||
                r.kind == RegionKind::Misread)
                std::cout << ", \"refusal\": \"" << RefusalName(r.createRefusal) << "\", "
                          << cli::JsonMember("reason", r.notCreatable);
            std::cout << "}";
        }
        std::cout << "\n]\n";
        return cli::kExitOk;
    }
    // The column names are the JSON keys; only the last column is prose.
    std::printf("%5s %5s  %-24s %11s %16s %16s  %s\n", "index", "slot", "label", "size", "start", "end",
                Tr("new partition"));
    for (size_t i = 0; i < regions.size(); ++i) {
        const MapRegion& r = regions[i];
        std::string note;
        // The note is the size range in MB that create accepts for the region, or the reason it
        // refuses. Partition and other regions leave the note empty.
        if (r.kind == RegionKind::Free) {
            const SizeBounds b = BoundsOfRegion(r);
            note = r.creatable ? std::to_string(b.minSizeMB) + "-" + std::to_string(b.maxSizeMB) + " MB"
                               : Format(Tr("not possible: %1"), r.notCreatable);
        } else if (r.kind == RegionKind::Gpt || r.kind == RegionKind::Misread) {
            note = Format(Tr("not possible: %1"), r.notCreatable);
        }
        const std::string label = cli::TerminalText(RegionLabel(r));
        // %*s prints that many spaces. A label of 10 columns gets 14 spaces, and a label wider
        // than 24 columns gets none and pushes the rest of its row right.
        std::printf("%5zu %5d  %s%*s %11s %16llu %16llu  %s\n", i, r.MapData(), label.c_str(),
                    // Pad by characters shown, not bytes: the Japanese label is wider in bytes.
                    std::max(0, 24 - ColumnsShown(label)), "", Gb(r.size).c_str(),
                    static_cast<unsigned long long>(r.startBytes),
                    static_cast<unsigned long long>(r.endBytes), cli::TerminalText(note).c_str());
    }
    // The capacity note is read from the first region only and printed once, after the table.
    if (!regions.empty() && regions.front().capacityBytes != 0)
        std::cout << Format(Tr("A capacity check found that this drive holds only %1 GB"),
                            GbText(regions.front().capacityBytes))
                  << "\n";
    return cli::kExitOk;
}

int CmdCreate(const std::vector<std::string>& words) {
    cli::Args args;
    dev::OpenOptions options;
    if (!ParseDriveCommand("create", words, &args, &options)) return cli::kExitUsage;
    // A value of 0 means no --cluster-size was given.
    uint32_t clusterBytes = 0;
    std::string optionError;
    if (!cli::ClusterSizeOption(args, &clusterBytes, &optionError)) {
        std::cerr << optionError << "\n";
        return cli::kExitUsage;
    }
    uint64_t regionIndex = 0, sizeMB = 0;
    if (!ParseRegion(args, &regionIndex)) return cli::kExitUsage;
    // The UINT32_MAX limit keeps the later uint32_t(sizeMB) conversions from cutting the value
    // short.
    if (!cli::ParseSizeMiB(args.Value("--size"), UINT32_MAX, &sizeMB)) {
        std::cerr << Tr("--size takes a whole number of MiB, or one with a unit: 1G, 1GiB, 1024M or 1024MiB")
                  << "\n";
        return cli::kExitUsage;
    }
    const std::string label = args.Value("--label");
    // The label is checked before any device is opened, so a bad label costs nothing. The encoded
    // form itself is not kept here.
    if (const auto encoded = EncodeVolumeLabel(label); !encoded) {
        std::cerr << encoded.error().Message() << "\n";
        return cli::kExitUsage;
    }
    const std::string& path = args.positional[0];
    const bool dryRun = args.Has("--no-act");
    cli::TerminalMessages messages(args.Has("--yes") || dryRun);
    cli::TerminalStatus status(args.Has("--verbose"));

    // Opened for the command before the map is read: partitions of the table that the kernel
    // lacks are registered now, so that the map shows them.
    CPhysicalDisk disk;
    // The sink, the journal setting and the device provider are all given to the disk before
    // create.Open uses it.
    disk.SetMessageSink(&messages);
    disk.SetJournal(true);
    dev::SystemDeviceProvider provider(options);
    disk.SetDeviceProvider(&provider);
    CCreateAndFormat create(disk, messages, status);
    if (!create.Open(path)) return cli::kExitFailure;

    // The map is read through a separate read-only open that uses the same options.
    dev::OpenOptions readOptions = options;
    readOptions.readOnly = true;
    ScanOptions scanOptions;
    scanOptions.open = readOptions;
    const auto scan = ScanDriveMap(path, scanOptions, messages);
    if (!scan) {
        messages.ShowMessage(MsgIcon::Warning, scan.error().Message());
        return cli::kExitFailure;
    }
    const std::vector<MapRegion>& regions = *scan;
    // An index past the end or on a non-free region is refused. For a GPT or misread region, the
    // map's own reason follows.
    if (regionIndex >= regions.size() || regions[regionIndex].kind != RegionKind::Free) {
        messages.ShowMessage(
            MsgIcon::Warning,
            Format(Tr("Region %1 of %2 is not free space; scan shows the regions."), regionIndex, path));
        if (regionIndex < regions.size() && (regions[regionIndex].kind == RegionKind::Gpt ||
                                             regions[regionIndex].kind == RegionKind::Misread))
            messages.ShowMessage(MsgIcon::Warning, regions[regionIndex].notCreatable);
        return cli::kExitFailure;
    }
    // This copy of the region is what CheckSize, the dry run and the request all use.
    const MapRegion region = regions[regionIndex];
    if (!region.creatable) {
        messages.ShowMessage(MsgIcon::Warning, Format(Tr("Region %1 cannot take a new partition: %2"),
                                                      regionIndex, region.notCreatable));
        messages.ShowMessage(MsgIcon::Warning, Tr("Could not create the partition"));
        return cli::kExitFailure;
    }
    // The cluster size is checked against this region's sector size. For example, 512 is refused
    // when the sectors are 4096 bytes.
    if (clusterBytes != 0 && clusterBytes < region.sectorBytes) {
        std::cerr << Format(
                         Tr("--cluster-size takes a power of two from one sector (%1 bytes) to 65536 bytes"),
                         region.sectorBytes)
                  << "\n";
        return cli::kExitUsage;
    }
    // The size is checked against the region before the question, so a bad --size asks nothing.
    if (!create.CheckSize(region, uint32_t(sizeMB))) return cli::kExitFailure;
    if (!messages.AskOkCancel(
            Format(Tr("Create a FAT32 partition of %1 MB in region %2 of %3 and format it?"), sizeMB,
                   regionIndex, DriveDescription(path)))) {
        std::cerr << Tr("Nothing was written.") << "\n";
        return cli::kExitFailure;
    }

    // The whole drive, from 0 to UINT64_MAX, is passed to the unmount step, not just the region.
    if (!cli::UnmountBeforeWrite(args, path, 0, UINT64_MAX, messages)) return cli::kExitFailure;
    if (dryRun) {
        // The table command's own checks and plan, under the drive's lock, then nothing written.
        disk.SetDryRun(true);
        // The chosen extent ties the planned partition to the bytes the scan showed for this
        // region.
        const ByteExtent chosen{region.startBytes, region.endBytes};
        if (disk.CreatePartition(region.slot, uint32_t(sizeMB), clusterBytes, &chosen) != 0) {
            messages.ShowMessage(MsgIcon::Warning, Tr("Could not create the partition"));
            return cli::kExitFailure;
        }
        std::vector<std::string> lines = disk.DryRunReport();
        lines.push_back(args.Has("--quick") ? Tr("then a quick format of the new partition as FAT32")
                                            : Tr("then a full format of the new partition as FAT32"));
        cli::PrintDryRun(DriveDescription(path), lines);
        return cli::kExitOk;
    }
    CCreateAndFormat::Request request;
    request.region = region;
    request.sizeMB = uint32_t(sizeMB);
    request.label = label;
    request.quick = args.Has("--quick");
    request.clusterBytes = clusterBytes;
    // Any result other than Yes ends the command before the format starts.
    if (create.Create(request) != CCreateAndFormat::Created::Yes) return cli::kExitFailure;
    // The new partition's name a script can hold on to: its node (or its place in an image file),
    // then its letter while letters last.
    std::cout << cli::TerminalText(
                     Format(Tr("New partition %1 (layout entry %2)"), create.VolumeName(), create.Entry()))
              << std::endl;

    // BeginFormat comes before the progress sink, the cancel hook and Format.
    create.BeginFormat();
    cli::TerminalProgress progress;
    progress.SetTotalBytes(create.PartitionBytes());
    cli::InstallCancelOnInterrupt(create.CancelFlag());
    const int rc = create.Format(&progress, &status);
    progress.Finish();
    create.ReportOutcome(rc);
    return cli::FormatExitStatus(rc);
}

// The provider is given to the disk before Open and also to the scan, so both read the drive
// through it. Unlike scan and create, this scan keeps the caller's options rather than forcing
// read-only, and it probes volumes.
int CmdDelete(const std::vector<std::string>& words) {
    cli::Args args;
    dev::OpenOptions options;
    if (!ParseDriveCommand("delete", words, &args, &options)) return cli::kExitUsage;
    uint64_t regionIndex = 0;
    if (!ParseRegion(args, &regionIndex)) return cli::kExitUsage;
    const std::string& path = args.positional[0];
    const bool dryRun = args.Has("--no-act");
    cli::TerminalMessages messages(args.Has("--yes") || dryRun);
    CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    disk.SetDryRun(dryRun);
    disk.SetJournal(true);
    CDeletePartition remove(disk, messages);
    dev::SystemDeviceProvider provider(options);
    disk.SetDeviceProvider(&provider);
    if (!remove.Open(path)) return cli::kExitFailure;
    ScanOptions scanOptions;
    scanOptions.open = options;
    scanOptions.provider = &provider;
    scanOptions.probeVolumes = true;
    const auto scan = ScanDriveMap(path, scanOptions, messages);
    if (!scan) {
        messages.ShowMessage(MsgIcon::Warning, scan.error().Message());
        return cli::kExitFailure;
    }
    // A huge index is clamped to INT32_MAX rather than wrapping to a negative int, so it stays out
    // of range for Check.
    if (!remove.Check(*scan, int(std::min<uint64_t>(regionIndex, INT32_MAX)))) return cli::kExitFailure;
    // Answered by --yes, the question still says what is being erased.
    if (!remove.Confirm()) {
        std::cerr << Tr("Nothing was written.") << "\n";
        return cli::kExitFailure;
    }
    // Unmounted with the drive open: a loop device set to detach when its last user goes stays.
    if (!cli::UnmountBeforeWrite(args, path, 0, UINT64_MAX, messages)) return cli::kExitFailure;
    // After Run, a dry run prints its report instead of the deletion line.
    if (!remove.Run()) return cli::kExitFailure;
    if (dryRun) {
        cli::PrintDryRun(DriveDescription(path), disk.DryRunReport());
        return cli::kExitOk;
    }
    // Region() is the region that Check accepted; it supplies both the volume text and the layout
    // entry.
    std::cout << cli::TerminalText(Format(Tr("Deleted %1 (layout entry %2)"),
                                          VolumeDescription(remove.Region()), remove.Region().entry))
              << "\n";
    return cli::kExitOk;
}

// Unlike create and delete, the question is asked before the drive is opened for writing. The
// provider is set only after the user agrees.
int CmdInit(const std::vector<std::string>& words) {
    cli::Args args;
    dev::OpenOptions options;
    if (!ParseDriveCommand("init", words, &args, &options)) return cli::kExitUsage;
    const std::string& path = args.positional[0];
    const bool dryRun = args.Has("--no-act");
    cli::TerminalMessages messages(args.Has("--yes") || dryRun);
    // The map names what the question says will be lost; a drive that cannot be read is asked
    // about as such.
    ScanOptions scanOptions;
    scanOptions.open = options;
    // The map here only names what will be lost, so it is read read-only with volumes probed.
    scanOptions.open.readOnly = true;
    scanOptions.probeVolumes = true;
    auto scan = ScanDriveMap(path, scanOptions, messages);
    // A failed scan becomes a single error region carrying its message and failure, so Confirm can
    // still describe the drive.
    const std::vector<MapRegion> regions =
        scan ? std::move(scan).value()
             : std::vector<MapRegion>{ErrorRegion(scan.error().Message(), 0, scan.error().failure)};
    CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    disk.SetDryRun(dryRun);
    disk.SetJournal(true);
    CInitializeDrive initialise(disk, messages);
    if (!initialise.Confirm(path, regions)) {
        std::cerr << Tr("Nothing was written.") << "\n";
        return cli::kExitFailure;
    }
    dev::SystemDeviceProvider provider(options);
    disk.SetDeviceProvider(&provider);
    if (!initialise.Open(path)) return cli::kExitFailure;
    if (!cli::UnmountBeforeWrite(args, path, 0, UINT64_MAX, messages)) return cli::kExitFailure;
    if (!initialise.Run()) return cli::kExitFailure;
    if (dryRun) {
        cli::PrintDryRun(DriveDescription(path), disk.DryRunReport());
        return cli::kExitOk;
    }
    std::cout << cli::TerminalText(Format(Tr("Initialised %1"), path)) << "\n";
    return cli::kExitOk;
}
