// quorvane-cli drives, scan, create, delete and init: the drive list, the partition map and the
// partition-table commands, over the same engine calls as the window.
#include <sys/stat.h>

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
#include "engine/partitionops.h"
#include "engine/physicaldisk.h"
#include "engine/scan.h"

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
        case RegionKind::Other:
            return "other";
        case RegionKind::Error:
            return "error";
        case RegionKind::Partition:
            break;
    }
    return "partition";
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
    std::printf("%5s %5s  %-24s %11s %16s %16s  %s\n", "index", "slot", "label", "size", "start", "end",
                "new partition");
    for (size_t i = 0; i < regions.size(); ++i) {
        const MapRegion& r = regions[i];
        std::string note;
        if (r.kind == RegionKind::Free) {
            const SizeBounds b = BoundsOfRegion(r);
            note = r.creatable ? std::to_string(b.minSizeMB) + "-" + std::to_string(b.maxSizeMB) + " MB"
                               : "not possible: " + r.notCreatable;
        } else if (r.kind == RegionKind::Gpt) {
            note = "not possible: " + r.notCreatable;
        }
        std::printf("%5zu %5d  %s%*s %11s %16llu %16llu  %s\n", i, r.MapData(), r.label.c_str(),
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

    // Opened for the command before the map is read: partitions of the table that the kernel
    // lacks are registered now, so that the map shows them.
    CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    dev::SystemDeviceProvider provider(options);
    disk.SetDeviceProvider(&provider);
    if (disk.OpenDrive(path)) return cli::kExitFailure;

    dev::OpenOptions readOptions = options;
    readOptions.readOnly = true;
    std::vector<MapRegion> regions;
    std::string error;
    if (ScanDrive(path, readOptions, messages, &regions, &error) != 0) {
        messages.ShowMessage(MsgIcon::Warning, error);
        return cli::kExitFailure;
    }
    if (regionIndex >= regions.size() || regions[regionIndex].kind != RegionKind::Free) {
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
        messages.ShowMessage(MsgIcon::Warning, "パーティションを作成できませんでした");
        return cli::kExitFailure;
    }
    if (clusterBytes != 0 && clusterBytes < region.sectorBytes) {
        std::cerr << "--cluster-size takes a power of two from one sector (" << region.sectorBytes
                  << " bytes) to 65536 bytes\n";
        return cli::kExitUsage;
    }
    const SizeBounds bounds = BoundsOfRegion(region);
    char text[128];
    if (sizeMB > bounds.maxSizeMB) {
        std::snprintf(text, sizeof text, "%d MB以下のサイズを入力してください", int(bounds.maxSizeMB));
        messages.ShowMessage(MsgIcon::Warning, text);
        return cli::kExitFailure;
    }
    if (sizeMB < bounds.minSizeMB) {
        std::snprintf(text, sizeof text, "%d MB以上のサイズを入力してください", int(bounds.minSizeMB));
        messages.ShowMessage(MsgIcon::Warning, text);
        return cli::kExitFailure;
    }
    if (!messages.AskOkCancel("Create a FAT32 partition of " + std::to_string(sizeMB) + " MB in region " +
                              std::to_string(regionIndex) + " of " + path + " and format it?")) {
        std::cerr << "Nothing was written.\n";
        return cli::kExitFailure;
    }

    if (!cli::UnmountBeforeWrite(args, path, 0, UINT64_MAX, messages)) return cli::kExitFailure;
    cli::TerminalStatus status;
    status.SetStatusText("パーティションを作成しています");
    const uint32_t before = dev::LetterTable::Instance().GetLogicalDrives();
    // The region as scanned: under the drive's lock the engine refuses when the table changed so
    // that the slot code no longer means this region (another command was faster).
    const ByteExtent chosen{region.startBytes, region.endBytes};
    if (disk.CreatePartition(region.slot, unsigned(sizeMB), clusterBytes, &chosen) != 0) {
        if (!disk.TableWritten())
            messages.ShowMessage(MsgIcon::Warning, "パーティションを作成できませんでした");
        return cli::kExitFailure;
    }

    // Where the new partition is, read back from the table just written.
    const int entry = EntryOfSlotCode(region.slot);
    dev::DriveLayoutInformation layout;
    if (!disk.m_hDevice->GetLayout(&layout) || entry >= dev::kLayoutEntries) {
        disk.ShowSystemError(dev::LastError());
        messages.ShowMessage(MsgIcon::Warning, "Error in IOCTL_DISK_GET_DRIVE_LAYOUT");
        messages.ShowMessage(MsgIcon::Warning, "ドライブが特定できませんでした!!");
        return cli::kExitFailure;
    }
    const dev::PartitionInformation created = layout.PartitionEntry[entry];

    // Wait for the new volume's letter. Only a letter whose volume is exactly the new partition
    // counts: a stick plugged in meanwhile, or a letter that went, is never formatted.
    const std::string volumePath = dev::WaitForNewVolume(before, path, created, 5000);
    if (volumePath.empty()) {
        messages.ShowMessage(MsgIcon::Warning, "ドライブが特定できませんでした!!");
        return cli::kExitFailure;
    }
    std::cerr << "New partition " << volumePath.substr(4) << " (layout entry " << entry << ")" << std::endl;

    status.SetStatusText("フォーマットしています");
    cli::TerminalProgress progress;
    progress.SetTotalBytes(uint64_t(created.PartitionLength));
    cli::InstallCancelOnInterrupt();
    g_bCancelFormat.store(false);
    const int rc =
        disk.FormatPartition(volumePath, label, entry, args.Has("--quick"), &progress, &status, clusterBytes);
    progress.Finish();
    if (rc != 0) {
        messages.ShowMessage(MsgIcon::Warning, "パーティションをフォーマットできませんでした");
        return cli::kExitFailure;
    }
    std::cout << "フォーマットが終了しました" << std::endl;
    return cli::kExitOk;
}

int CmdDelete(const std::vector<std::string>& words) {
    cli::Args args;
    dev::OpenOptions options;
    if (!ParseDriveCommand("delete", words, {"--region"}, {"--yes"}, &args, &options)) return cli::kExitUsage;
    uint64_t regionIndex = 0;
    if (!ParseRegion(args, &regionIndex)) return cli::kExitUsage;
    const std::string& path = args.positional[0];
    cli::TerminalMessages messages(args.Has("--yes"));
    if (!messages.AskOkCancel(
            "パーティションを削除するとパーティション上のデータがすべて失われます。続行しますか?")) {
        std::cerr << "Nothing was written.\n";
        return cli::kExitFailure;
    }
    CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    dev::SystemDeviceProvider provider(options);
    disk.SetDeviceProvider(&provider);
    if (disk.OpenDrive(path)) return cli::kExitFailure;
    // Unmounted with the drive open: a loop device set to detach when its last user goes stays.
    if (!cli::UnmountBeforeWrite(args, path, 0, UINT64_MAX, messages)) return cli::kExitFailure;
    std::vector<MapRegion> regions;
    std::string error;
    if (ScanDrive(path, options, messages, &regions, &error, &provider) != 0) {
        messages.ShowMessage(MsgIcon::Warning, error);
        return cli::kExitFailure;
    }
    // A GPT disk is one region and no partition: the engine refuses it, with the reason.
    const bool gpt = regions.size() == 1 && regions[0].kind == RegionKind::Gpt;
    if (gpt) regionIndex = 0;
    // Only the last partition goes, the one the trailing free space follows.
    if (!gpt && int64_t(regionIndex) != DeletableRegion(regions)) {
        messages.ShowMessage(MsgIcon::Warning, "最後尾のパーティションから削除してください");
        return cli::kExitFailure;
    }
    // The partition as scanned: the engine refuses when the entry holds another one by the time
    // it has the drive's lock.
    const ByteExtent chosen{regions[regionIndex].startBytes, regions[regionIndex].endBytes};
    if (disk.DeletePartition(regions[regionIndex].MapData(), &chosen) != 0) {
        if (!disk.TableWritten())
            messages.ShowMessage(MsgIcon::Warning, "パーティションを削除できませんでした");
        return cli::kExitFailure;
    }
    std::cout << "Deleted " << regions[regionIndex].label << " (layout entry " << regions[regionIndex].entry
              << ")\n";
    return cli::kExitOk;
}

int CmdInit(const std::vector<std::string>& words) {
    cli::Args args;
    dev::OpenOptions options;
    if (!ParseDriveCommand("init", words, {}, {"--yes"}, &args, &options)) return cli::kExitUsage;
    cli::TerminalMessages messages(args.Has("--yes"));
    if (!messages.AskOkCancel("ドライブを初期化すると選択したパーティションだけではなくドライブ上のパーティシ"
                              "ョン全てが失われます。"
                              "ドライブを初期化しますか?")) {
        std::cerr << "Nothing was written.\n";
        return cli::kExitFailure;
    }
    CPhysicalDisk disk;
    disk.SetMessageSink(&messages);
    dev::SystemDeviceProvider provider(options);
    disk.SetDeviceProvider(&provider);
    if (disk.OpenDrive(args.positional[0])) return cli::kExitFailure;
    if (!cli::UnmountBeforeWrite(args, args.positional[0], 0, UINT64_MAX, messages)) return cli::kExitFailure;
    if (disk.InitializeDrive() != 0) {
        if (!disk.TableWritten()) messages.ShowMessage(MsgIcon::Warning, "ドライブを初期化できませんでした");
        return cli::kExitFailure;
    }
    std::cout << "Initialised " << args.positional[0] << "\n";
    return cli::kExitOk;
}
