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
    if (!cli::ParseArgs(words, v, f, args, &error) || args->positional.size() != 1) {
        std::cerr << (error.empty() ? std::string(name) + " takes one DRIVE" : error) << "\n";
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
        std::cerr << "--region takes the index of a region as scan shows it\n";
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
        default:
            return "partition";
    }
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
        std::cerr << (error.empty() ? "drives takes no DRIVE" : error) << "\n";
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
            std::cout << (i ? ",\n " : "\n ") << "{\"index\": " << i << ", \"slot\": " << r.slot
                      << ", \"label\": " << JsonString(r.label) << ", \"size\": " << r.size
                      << ", \"unallocated\": " << (r.unallocated ? "true" : "false") << ", \"kind\": \""
                      << KindName(r.kind) << "\""
                      << ", \"start\": " << r.startBytes << ", \"end\": " << r.endBytes;
            if (r.unallocated) {
                const SizeBounds b = BoundsOfRegion(r);
                std::cout << ", \"creatable\": " << (r.creatable ? "true" : "false")
                          << ", \"max_mb\": " << b.maxSizeMB << ", \"min_mb\": " << b.minSizeMB;
            }
            if ((r.unallocated && !r.creatable) || r.kind == RegionKind::Gpt)
                std::cout << ", \"reason\": " << JsonString(r.notCreatable);
            std::cout << "}";
        }
        std::cout << "\n]\n";
        return cli::kExitOk;
    }
    std::printf("%5s %5s  %-24s %11s %16s %16s  %s\n", "index", "slot", "label", "size", "start", "end",
                "new partition");
    for (size_t i = 0; i < regions.size(); ++i) {
        const MapRegion& r = regions[i];
        std::string note;
        if (r.unallocated) {
            const SizeBounds b = BoundsOfRegion(r);
            note = r.creatable ? std::to_string(b.minSizeMB) + "-" + std::to_string(b.maxSizeMB) + " MB"
                               : "not possible: " + r.notCreatable;
        } else if (r.kind == RegionKind::Gpt) {
            note = "not possible: " + r.notCreatable;
        }
        std::printf("%5zu %5d  %s%*s %11s %16llu %16llu  %s\n", i, r.slot, r.label.c_str(),
                    // Pad by characters shown, not bytes: the Japanese label is wider in bytes.
                    int(24 - (r.unallocated ? 10 : r.label.size())), "", Gb(r.size).c_str(),
                    static_cast<unsigned long long>(r.startBytes),
                    static_cast<unsigned long long>(r.endBytes), note.c_str());
    }
    return cli::kExitOk;
}

int CmdCreate(const std::vector<std::string>& words) {
    cli::Args args;
    dev::OpenOptions options;
    if (!ParseDriveCommand("create", words, {"--region", "--size", "--label", "--cluster-size"},
                           {"--quick", "--yes"}, &args, &options))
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
        std::cerr << "--size takes a whole number of MB\n";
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
    cli::TerminalStatus status;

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
    if (regionIndex >= regions.size() || !regions[regionIndex].unallocated) {
        messages.ShowMessage(MsgIcon::Warning, "Region " + std::to_string(regionIndex) + " of " + path +
                                                   " is not free space; scan shows the regions.");
        if (regionIndex < regions.size() && regions[regionIndex].kind == RegionKind::Gpt)
            messages.ShowMessage(MsgIcon::Warning, regions[regionIndex].notCreatable);
        return cli::kExitFailure;
    }
    const MapRegion region = regions[regionIndex];
    if (!region.creatable) {
        messages.ShowMessage(MsgIcon::Warning, "Region " + std::to_string(regionIndex) +
                                                   " cannot take a new partition: " + region.notCreatable);
        messages.ShowMessage(MsgIcon::Warning, Tr("Could not create the partition"));
        return cli::kExitFailure;
    }
    if (clusterBytes != 0 && clusterBytes < region.sectorBytes) {
        std::cerr << "--cluster-size takes a power of two from one sector (" << region.sectorBytes
                  << " bytes) to 65536 bytes\n";
        return cli::kExitUsage;
    }
    if (!create.CheckSize(region, uint32_t(sizeMB))) return cli::kExitFailure;
    if (!messages.AskOkCancel("Create a FAT32 partition of " + std::to_string(sizeMB) + " MB in region " +
                              std::to_string(regionIndex) + " of " + path + " and format it?")) {
        std::cerr << "Nothing was written.\n";
        return cli::kExitFailure;
    }

    CCreateAndFormat::Request request;
    request.region = region;
    request.sizeMB = uint32_t(sizeMB);
    request.label = label;
    request.quick = args.Has("--quick");
    request.clusterBytes = clusterBytes;
    if (create.Create(request) != CCreateAndFormat::Created::Yes) return cli::kExitFailure;
    std::cerr << "New partition " << create.VolumePath().substr(4) << " (layout entry " << create.Entry()
              << ")" << std::endl;

    create.BeginFormat();
    cli::TerminalProgress progress;
    progress.SetTotalBytes(create.PartitionBytes());
    cli::InstallCancelOnInterrupt(create.CancelFlag());
    const int rc = create.Format(&progress, &status);
    progress.Finish();
    create.ReportOutcome(rc);
    return rc != 0 ? cli::kExitFailure : cli::kExitOk;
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
        std::cerr << "Nothing was written.\n";
        return cli::kExitFailure;
    }
    dev::SystemDeviceProvider provider(options);
    disk.SetDeviceProvider(&provider);
    if (!remove.Open(path)) return cli::kExitFailure;
    std::vector<MapRegion> regions;
    std::string error;
    if (ScanDrive(path, options, messages, &regions, &error, &provider) != 0) {
        messages.ShowMessage(MsgIcon::Warning, error);
        return cli::kExitFailure;
    }
    if (!remove.Check(regions, int(std::min<uint64_t>(regionIndex, INT32_MAX)))) return cli::kExitFailure;
    if (!remove.Run()) return cli::kExitFailure;
    std::cout << "Deleted " << remove.Region().label << " (layout entry " << remove.Region().slot << ")\n";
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
        std::cerr << "Nothing was written.\n";
        return cli::kExitFailure;
    }
    dev::SystemDeviceProvider provider(options);
    disk.SetDeviceProvider(&provider);
    if (!initialise.Open(args.positional[0])) return cli::kExitFailure;
    if (!initialise.Run()) return cli::kExitFailure;
    std::cout << "Initialised " << args.positional[0] << "\n";
    return cli::kExitOk;
}
