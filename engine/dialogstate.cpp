#include "engine/dialogstate.h"

#include <cctype>
#include <cstdio>

#include "engine/bounds.h"
#include "engine/partitionops.h"
#include "engine/present.h"
#include "engine/text/tr.h"

namespace qv {

namespace {

bool SameLetter(char a, char b) {
    return a != 0 &&
           std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

// Whether a region holds the running system: known by its device, or by the letter the system's
// volume always has.
bool HoldsSystem(const MapRegion& r, const DriveStatus& drive) {
    return (r.kind == RegionKind::Partition || r.kind == RegionKind::Other) &&
           (r.system || SameLetter(r.letter, drive.systemLetter));
}

// The usage chart's volume: a partition of a type the map manages, with or without a letter.
void ShowInChart(DialogState* s, const MapRegion& r) {
    if (r.kind != RegionKind::Partition) return;
    s->chartVolume = r.Location();
    if (r.letter)
        s->chartRoot = std::string(1, r.letter) + ":\\";
    else
        s->chartRoot = r.node.empty() ? RegionLabel(r) : r.node;
}

DialogReason ReasonOfFailure(ScanFailure f) {
    switch (f) {
        case ScanFailure::NoMedium:
            return DialogReason::NoMedium;
        case ScanFailure::LayoutUnreadable:
            return DialogReason::LayoutUnreadable;
        default:
            return DialogReason::CannotOpen;
    }
}

std::string Hundredths(uint32_t size) {
    char text[32];
    std::snprintf(text, sizeof text, "  %0.2f GB", size * 0.01);
    return text;
}

std::string CapacityText(uint64_t bytes) {
    return Format(Tr("A capacity check found that this drive holds only %1 GB"), GbFigure(bytes));
}

void SetReason(DialogState* s, DialogReason reason, const std::string& detail = {},
               CreateRefusal refusal = CreateRefusal::None) {
    s->reason = reason;
    s->createRefusal = refusal;
    s->status = ReasonText(reason, refusal);
    s->statusDetail = detail == s->status ? std::string() : detail;
}

}  // namespace

std::string ReasonText(DialogReason reason, CreateRefusal refusal) {
    switch (reason) {
        case DialogReason::None:
            return {};
        case DialogReason::NoMedium:
            return Tr("No medium in the drive");
        case DialogReason::CannotOpen:
            return Tr("The drive cannot be opened");
        case DialogReason::LayoutUnreadable:
            return Tr("The partition table cannot be read");
        case DialogReason::Mounted:
            return Tr("A file system on this drive is mounted");
        case DialogReason::GptDrive:
            return Tr("GPT drive: initialise it to use it here");
        case DialogReason::Misread:
            return Tr("Read at the wrong sector size");
        case DialogReason::OtherType:
            return Tr("This type of partition is not changed here");
        case DialogReason::Fat16:
            return Tr("FAT16 partitions are not deleted here");
        case DialogReason::SystemDrive:
            return Tr("This drive holds the running system");
        case DialogReason::CapacityChecked:
            return Tr("A capacity check found this drive smaller than it reports");
        case DialogReason::TooSmall:
            return Tr("This space is smaller than the smallest FAT32 volume");
        case DialogReason::NotCreatable:
            break;
    }
    switch (refusal) {
        case CreateRefusal::GptDrive:
            return ReasonText(DialogReason::GptDrive);
        case CreateRefusal::Misread:
            return ReasonText(DialogReason::Misread);
        case CreateRefusal::NoTable:
            return Tr("No partition table: initialise the drive first");
        case CreateRefusal::BeyondMbr:
            return Tr("An MBR table cannot reach this space");
        case CreateRefusal::HidesPartition:
            return Tr("This space holds a partition not shown");
        case CreateRefusal::TooSmall:
            return Tr("Less than 1 MB is free here");
        case CreateRefusal::BeyondCapacity:
            return ReasonText(DialogReason::CapacityChecked);
        case CreateRefusal::NoPlace:
            return Tr("The partition table has no entry for this space");
        case CreateRefusal::PrimariesFull:
            return Tr("The four primary partitions are in use");
        default:
            return Tr("No partition can be created here");
    }
}

DialogState DecideDialogState(const std::vector<MapRegion>& regions, int selected, const DriveStatus& drive) {
    DialogState s;
    if (drive.formatting) {
        // Only Stop; the group keeps what the format was started with.
        s.start = true;
        s.applyFormatGroup = false;
        return s;
    }
    const MapRegion* sel =
        selected >= 0 && size_t(selected) < regions.size() ? &regions[size_t(selected)] : nullptr;
    const MapRegion* error = nullptr;
    const MapRegion* gpt = nullptr;
    const MapRegion* misread = nullptr;
    for (const MapRegion& r : regions) {
        if (r.kind == RegionKind::Error) error = &r;
        if (r.kind == RegionKind::Gpt) gpt = &r;
        if (r.kind == RegionKind::Misread) misread = &r;
    }
    const MapRegion* first = regions.empty() ? nullptr : &regions.front();
    bool systemDrive = false;
    for (const MapRegion& r : regions) systemDrive = systemDrive || HoldsSystem(r, drive);
    // A table that cannot be read has one remedy, a new one: the drive opened, so it can be
    // initialised (a drive with a mounted file system, the system's among them, is still kept
    // out). A drive that could not be opened, or has no medium, cannot be opened for initialising
    // either. One read at the wrong sector size is not offered it: its partitions are whole, only
    // misread, and would go.
    const bool unreadableTable = error && error->failure == ScanFailure::LayoutUnreadable;
    s.init = (!error || unreadableTable) && !misread && !regions.empty() && !systemDrive && !drive.mounted;

    if (!sel) {
        // The chart shows the first region's volume.
        if (first) ShowInChart(&s, *first);
    } else {
        // A drive that could not be read shows a size only where the system knows it.
        s.info = RegionLabel(*sel) +
                 (sel->kind == RegionKind::Error && sel->size == 0 ? "" : Hundredths(sel->size));
        if (sel->kind == RegionKind::Free) {
            // Free space takes its bounds from its real extent: what fits where the slot code
            // places the partition.
            const SizeBounds b = BoundsOfRegion(*sel);
            s.chartFormattable = true;
            s.band = true;
            s.maxSizeMB = b.maxSizeMB;
            s.minSizeMB = b.minSizeMB;
            s.maxText = std::to_string(b.maxSizeMB) + " MB";
            s.minText = std::to_string(b.minSizeMB) + " MB";
            s.sizeMB = b.maxSizeMB;
            // A gap smaller than the smallest FAT32 volume takes none: Start would only refuse.
            s.start = s.fields = sel->creatable && !drive.mounted && b.maxSizeMB >= b.minSizeMB;
        } else {
            const SizeBounds b = BoundsOfMaxSize(uint32_t(double(uint32_t(sel->size * 1024u)) * 0.01));
            s.maxSizeMB = b.maxSizeMB;
            s.minSizeMB = b.minSizeMB;
            if (sel->kind == RegionKind::Partition) {
                ShowInChart(&s, *sel);
                s.del =
                    sel->deleteRefusal != DeleteRefusal::Fat16 && !HoldsSystem(*sel, drive) && !drive.mounted;
            }
        }
    }

    // The status line names the first reason that holds: the drive's own, then the selection's.
    if (error) {
        // The tip says why, in the system's words.
        SetReason(&s, ReasonOfFailure(error->failure),
                  error->cause.empty() ? RegionLabel(*error) : RegionLabel(*error) + ": " + error->cause);
    } else if (misread) {
        SetReason(&s, DialogReason::Misread, misread->notCreatable);
    } else if (drive.mounted) {
        SetReason(
            &s, DialogReason::Mounted,
            Format(Tr("A file system on %1 is mounted; its partitions cannot be changed"), drive.devicePath));
    } else if (gpt) {
        SetReason(&s, DialogReason::GptDrive, gpt->notCreatable);
    } else if (sel && sel->kind == RegionKind::Free && !sel->creatable) {
        SetReason(&s, DialogReason::NotCreatable,
                  Format(Tr("This free region cannot take a partition: %1"), sel->notCreatable),
                  sel->createRefusal);
        if (sel->createRefusal == CreateRefusal::BeyondCapacity) s.status = CapacityText(sel->capacityBytes);
    } else if (sel && sel->kind == RegionKind::Free && s.maxSizeMB < s.minSizeMB) {
        SetReason(&s, DialogReason::TooSmall,
                  Format(Tr("At most %1 MB fits here; a FAT32 volume on this drive needs at least %2 MB"),
                         s.maxSizeMB, s.minSizeMB));
    } else if (sel && sel->kind == RegionKind::Other) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", sel->partitionType);
        SetReason(&s, DialogReason::OtherType,
                  Format(Tr("%1 is a partition of type %2, which this program does not change"),
                         RegionLabel(*sel), hex));
    } else if (sel && sel->kind == RegionKind::Partition && sel->deleteRefusal == DeleteRefusal::Fat16) {
        SetReason(&s, DialogReason::Fat16);
    } else if ((sel && HoldsSystem(*sel, drive)) || (!sel && systemDrive)) {
        SetReason(&s, DialogReason::SystemDrive);
    } else if (first && first->capacityBytes != 0) {
        // The largest size offered is what the check found, not what the drive reports: say why.
        SetReason(
            &s, DialogReason::CapacityChecked,
            Format(Tr("A capacity check found that %1 holds only %2 GB, less than it reports; no partition "
                      "is offered past that"),
                   drive.devicePath, GbFigure(first->capacityBytes)));
        s.status = CapacityText(first->capacityBytes);
    }
    return s;
}

}  // namespace qv
