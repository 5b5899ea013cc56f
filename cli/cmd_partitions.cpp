// quorvane-cli drives, scan, create, delete and init: the drive list, the partition map and the
// partition-table commands, over the same engine calls as the window.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "cli/commands.h"
#include "cli/common.h"
#include "engine/bounds.h"
#include "engine/device/enumerate.h"
#include "engine/device/error.h"
#include "engine/device/letters.h"
#include "engine/fat32.h"
#include "engine/operations.h"
#include "engine/partitionops.h"
#include "engine/physicaldisk.h"
#include "engine/scan.h"
#include "engine/text/tr.h"

using namespace qv;

namespace {

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

bool IsImageFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Parses the words of a command that takes one DRIVE; an image file joins the letter table so
// that its partitions get letters as a machine disk's do.
bool ParseDriveCommand(const char* name, const std::vector<std::string>& words,
                       const std::set<std::string>& values, const std::set<std::string>& flags,
                       cli::Args* args, dev::OpenOptions* options) {
    std::string error;
    std::set<std::string> v = values;
    v.insert("--sector-size");
    std::set<std::string> f = flags;
    f.insert("--write-zeros");
    f.insert("--unmount");
    if (!cli::ParseArgs(words, v, f, args, &error) || args->positional.size() != 1) {
        std::cerr << (error.empty() ? Format(Tr("%1 takes one DRIVE"), name) : error) << "\n";
        return false;
    }
    if (!cli::DeviceOptions(*args, options, &error)) {
        std::cerr << error << "\n";
        return false;
    }
    if (IsImageFile(args->positional[0]))
        dev::LetterTable::Instance().RegisterImage(args->positional[0], options->imageSectorBytes);
    return true;
}

bool ParseRegion(const cli::Args& args, uint64_t* region) {
    if (!cli::ParseUnsigned(args.Value("--region"), 1000, region)) {
        std::cerr << Tr("--region takes the index of a region as scan shows it") << "\n";
        return false;
    }
    return true;
}

const char* KindName(RegionKind kind) {
    switch (kind) {
        case RegionKind::Free:
            return "free";
        case RegionKind::Gpt:
            return "gpt";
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
    int columns = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Three-byte sequences hold the kana and kanji, shown twice as wide as a Latin letter.
        columns += n == 3 ? 2 : 1;
        i += n;
    }
    return columns;
}

std::string Gb(uint32_t hundredths) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0.2f GB", hundredths * 0.01);
    return buf;
}

}  // namespace

int CmdDrives(const std::vector<std::string>& words) {
    cli::Args args;
    std::string error;
    if (!cli::ParseArgs(words, {"--image", "--sector-size"}, {"--json"}, &args, &error) ||
        !args.positional.empty()) {
        std::cerr << (error.empty() ? std::string(Tr("drives takes no DRIVE")) : error) << "\n";
        return cli::kExitUsage;
    }
    std::vector<std::string> models, ids;
    cli::TerminalMessages messages(false);
    if (dev::EnumeratePhysicalDrives(args.values["--image"], &models, &ids, &error) != 0) {
        messages.ShowMessage(MsgIcon::Warning, error);
        return cli::kExitFailure;
    }
    if (args.Has("--json")) {
        std::cout << "[";
        for (size_t i = 0; i < ids.size(); ++i)
            std::cout << (i ? ",\n " : "\n ") << "{\"index\": " << i
                      << ", \"model\": " << JsonString(models[i]) << ", \"device\": " << JsonString(ids[i])
                      << "}";
        std::cout << "\n]\n";
    } else {
        for (size_t i = 0; i < ids.size(); ++i) std::cout << i << "  " << ids[i] << "  " << models[i] << "\n";
    }
    return cli::kExitOk;
}

int CmdScan(const std::vector<std::string>& words) {
    cli::Args args;
    dev::OpenOptions options;
    if (!ParseDriveCommand("scan", words, {}, {"--json"}, &args, &options)) return cli::kExitUsage;
    options.readOnly = true;
    // The command prints one map and ends: the letter table needs only the drives whose volumes
    // take their letters before this drive's.
    dev::LetterTable::Instance().SetReadOnce(true);
    cli::TerminalMessages messages(false);
    std::vector<MapRegion> regions;
    std::string error;
    if (ScanDrive(args.positional[0], options, messages, &regions, &error) != 0) {
        messages.ShowMessage(MsgIcon::Warning, error);
        return cli::kExitFailure;
    }
    if (args.Has("--json")) {
        std::cout << "[";
        for (size_t i = 0; i < regions.size(); ++i) {
            const MapRegion& r = regions[i];
            std::cout << (i ? ",\n " : "\n ") << "{\"index\": " << i << ", \"slot\": " << r.MapData()
                      << ", \"label\": " << JsonString(r.label) << ", \"size\": " << r.size
                      << ", \"unallocated\": " << (r.unallocated ? "true" : "false") << ", \"kind\": \""
                      << KindName(r.kind) << "\""
                      << ", \"start\": " << r.startBytes << ", \"end\": " << r.endBytes;
            if (r.kind == RegionKind::Partition || r.kind == RegionKind::Other)
                std::cout << ", \"entry\": " << r.entry << ", \"type\": " << int(r.partitionType);
            if (r.kind == RegionKind::Free) {
                const SizeBounds b = BoundsOfRegion(r);
                std::cout << ", \"creatable\": " << (r.creatable ? "true" : "false")
                          << ", \"max_mb\": " << b.maxSizeMB << ", \"min_mb\": " << b.minSizeMB;
            }
            if ((r.kind == RegionKind::Free && !r.creatable) || r.kind == RegionKind::Gpt)
                std::cout << ", \"reason\": " << JsonString(r.notCreatable);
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
        if (r.kind == RegionKind::Free) {
            const SizeBounds b = BoundsOfRegion(r);
            note = r.creatable ? std::to_string(b.minSizeMB) + "-" + std::to_string(b.maxSizeMB) + " MB"
                               : Format(Tr("not possible: %1"), r.notCreatable);
        } else if (r.kind == RegionKind::Gpt) {
            note = Format(Tr("not possible: %1"), r.notCreatable);
        }
        std::printf("%5zu %5d  %s%*s %11s %16llu %16llu  %s\n", i, r.MapData(), r.label.c_str(),
                    // Pad by characters shown, not bytes: the Japanese label is wider in bytes.
                    std::max(0, 24 - ColumnsShown(r.label)), "", Gb(r.size).c_str(),
                    static_cast<unsigned long long>(r.startBytes),
                    static_cast<unsigned long long>(r.endBytes), note.c_str());
    }
    return cli::kExitOk;
}

int CmdCreate(const std::vector<std::string>& words) {
    cli::Args args;
    dev::OpenOptions options;
    if (!ParseDriveCommand("create", words, {"--region", "--size", "--label", "--cluster-size"},
                           {"--quick", "--yes", "--verbose"}, &args, &options))
        return cli::kExitUsage;
    uint32_t clusterBytes = 0;
    std::string optionError;
    if (!cli::ClusterSizeOption(args, &clusterBytes, &optionError)) {
        std::cerr << optionError << "\n";
        return cli::kExitUsage;
    }
    uint64_t regionIndex = 0, sizeMB = 0;
    if (!ParseRegion(args, &regionIndex)) return cli::kExitUsage;
    if (!cli::ParseUnsigned(args.Value("--size"), UINT32_MAX, &sizeMB)) {
        std::cerr << Tr("--size takes a whole number of MB") << "\n";
        return cli::kExitUsage;
    }
    const std::string label = args.Value("--label");
    std::string why, encoded;
    if (!EncodeVolumeLabel(label, &encoded, &why)) {
        std::cerr << why << "\n";
        return cli::kExitUsage;
    }
    const std::string& path = args.positional[0];
    cli::TerminalMessages messages(args.Has("--yes"));
    cli::TerminalStatus status(args.Has("--verbose"));

    // Opened for the command before the map is read: partitions of the table that the kernel
    // lacks are registered now, so that the map shows them.
    CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    dev::SystemDeviceProvider provider(options);
    disk.SetDeviceProvider(&provider);
    CCreateAndFormat create(disk, messages, status);
    if (!create.Open(path)) return cli::kExitFailure;

    dev::OpenOptions readOptions = options;
    readOptions.readOnly = true;
    std::vector<MapRegion> regions;
    std::string error;
    if (ScanDrive(path, readOptions, messages, &regions, &error) != 0) {
        messages.ShowMessage(MsgIcon::Warning, error);
        return cli::kExitFailure;
    }
    if (regionIndex >= regions.size() || regions[regionIndex].kind != RegionKind::Free) {
        messages.ShowMessage(
            MsgIcon::Warning,
            Format(Tr("Region %1 of %2 is not free space; scan shows the regions."), regionIndex, path));
        if (regionIndex < regions.size() && regions[regionIndex].kind == RegionKind::Gpt)
            messages.ShowMessage(MsgIcon::Warning, regions[regionIndex].notCreatable);
        return cli::kExitFailure;
    }
    const MapRegion region = regions[regionIndex];
    if (!region.creatable) {
        messages.ShowMessage(MsgIcon::Warning, Format(Tr("Region %1 cannot take a new partition: %2"),
                                                      regionIndex, region.notCreatable));
        messages.ShowMessage(MsgIcon::Warning, Tr("Could not create the partition"));
        return cli::kExitFailure;
    }
    if (clusterBytes != 0 && clusterBytes < region.sectorBytes) {
        std::cerr << Format(
                         Tr("--cluster-size takes a power of two from one sector (%1 bytes) to 65536 bytes"),
                         region.sectorBytes)
                  << "\n";
        return cli::kExitUsage;
    }
    if (!create.CheckSize(region, uint32_t(sizeMB))) return cli::kExitFailure;
    if (!messages.AskOkCancel(
            Format(Tr("Create a FAT32 partition of %1 MB in region %2 of %3 and format it?"), sizeMB,
                   regionIndex, path))) {
        std::cerr << Tr("Nothing was written.") << "\n";
        return cli::kExitFailure;
    }

    if (!cli::UnmountBeforeWrite(args, path, 0, UINT64_MAX, messages)) return cli::kExitFailure;
    CCreateAndFormat::Request request;
    request.region = region;
    request.sizeMB = uint32_t(sizeMB);
    request.label = label;
    request.quick = args.Has("--quick");
    request.clusterBytes = clusterBytes;
    if (create.Create(request) != CCreateAndFormat::Created::Yes) return cli::kExitFailure;
    std::cerr << Format(Tr("New partition %1 (layout entry %2)"), create.VolumePath().substr(4),
                        create.Entry())
              << std::endl;

    create.BeginFormat();
    cli::TerminalProgress progress;
    progress.SetTotalBytes(create.PartitionBytes());
    cli::InstallCancelOnInterrupt(create.CancelFlag());
    const int rc = create.Format(&progress, &status);
    progress.Finish();
    create.ReportOutcome(rc);
    return cli::FormatExitStatus(rc);
}

int CmdDelete(const std::vector<std::string>& words) {
    cli::Args args;
    dev::OpenOptions options;
    if (!ParseDriveCommand("delete", words, {"--region"}, {"--yes"}, &args, &options)) return cli::kExitUsage;
    uint64_t regionIndex = 0;
    if (!ParseRegion(args, &regionIndex)) return cli::kExitUsage;
    const std::string& path = args.positional[0];
    cli::TerminalMessages messages(args.Has("--yes"));
    CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    CDeletePartition remove(disk, messages);
    if (!remove.Confirm()) {
        std::cerr << Tr("Nothing was written.") << "\n";
        return cli::kExitFailure;
    }
    dev::SystemDeviceProvider provider(options);
    disk.SetDeviceProvider(&provider);
    if (!remove.Open(path)) return cli::kExitFailure;
    // Unmounted with the drive open: a loop device set to detach when its last user goes stays.
    if (!cli::UnmountBeforeWrite(args, path, 0, UINT64_MAX, messages)) return cli::kExitFailure;
    std::vector<MapRegion> regions;
    std::string error;
    if (ScanDrive(path, options, messages, &regions, &error, &provider) != 0) {
        messages.ShowMessage(MsgIcon::Warning, error);
        return cli::kExitFailure;
    }
    if (!remove.Check(regions, int(std::min<uint64_t>(regionIndex, INT32_MAX)))) return cli::kExitFailure;
    if (!remove.Run()) return cli::kExitFailure;
    std::cout << Format(Tr("Deleted %1 (layout entry %2)"), remove.Region().label, remove.Region().entry)
              << "\n";
    return cli::kExitOk;
}

int CmdInit(const std::vector<std::string>& words) {
    cli::Args args;
    dev::OpenOptions options;
    if (!ParseDriveCommand("init", words, {}, {"--yes"}, &args, &options)) return cli::kExitUsage;
    cli::TerminalMessages messages(args.Has("--yes"));
    CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    CInitializeDrive initialise(disk, messages);
    if (!initialise.Confirm()) {
        std::cerr << Tr("Nothing was written.") << "\n";
        return cli::kExitFailure;
    }
    dev::SystemDeviceProvider provider(options);
    disk.SetDeviceProvider(&provider);
    if (!initialise.Open(args.positional[0])) return cli::kExitFailure;
    if (!cli::UnmountBeforeWrite(args, args.positional[0], 0, UINT64_MAX, messages)) return cli::kExitFailure;
    if (!initialise.Run()) return cli::kExitFailure;
    std::cout << Format(Tr("Initialised %1"), args.positional[0]) << "\n";
    return cli::kExitOk;
}
