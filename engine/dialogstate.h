// What the main window shows and offers, decided from the scan and the drive's status alone: which
// commands are enabled, the format group's bounds and texts, the information line, the usage chart's
// volume and the status line. The window only applies the result; it never decides from what is on
// screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/scan.h"

namespace qv {

// What the window knows of the shown drive besides its map.
struct DriveStatus {
    std::string devicePath;   // for the full texts of the reasons
    bool mounted = false;     // a file system on the drive is mounted: its table cannot change
    bool formatting = false;  // the format worker runs: only Stop is offered
    char systemLetter = 'C';  // the letter of the volume that holds the running system
};

// Why something is not offered, as the status line names it.
enum class DialogReason : uint8_t {
    None,
    NoMedium,
    CannotOpen,
    LayoutUnreadable,
    Mounted,
    GptDrive,
    Misread,       // the drive is read at another sector size than it was written with
    NotCreatable,  // a free region that cannot take a partition (with the free region's own reason)
    OtherType,
    Fat16,
    SystemDrive,
    CapacityChecked,  // a capacity check found the drive smaller than it reports
    TooSmall,         // a free region smaller than the smallest FAT32 volume
};

struct DialogState {
    bool start = false;   // Start (Stop while formatting)
    bool del = false;     // delete partition
    bool init = false;    // initialise drive
    bool fields = false;  // volume label, size, quick format
    // false while formatting: the format group, the information line and the chart stay as they are.
    bool applyFormatGroup = true;
    bool band = false;  // the yellow title band of a free region
    uint32_t maxSizeMB = 0;
    uint32_t minSizeMB = 0;
    uint32_t sizeMB = 0;  // what the size field shows
    std::string maxText;  // "476938 MB", empty when nothing is offered
    std::string minText;
    std::string info;  // the information line: the selected region's label and size
    // The usage chart: the volume whose usage it shows, and its name ("E:\" while it has a letter,
    // else its node), empty for none; and whether it says the selected free space can be
    // formatted.
    dev::VolumeLocation chartVolume;
    std::string chartRoot;
    bool chartFormattable = false;
    DialogReason reason = DialogReason::None;
    CreateRefusal createRefusal = CreateRefusal::None;  // with NotCreatable
    std::string status;                                 // the status line: a short reason, or empty
    std::string statusDetail;  // the reason in full, with its figures; empty when status says all
};

// The state for the map as scanned, with region `selected` clicked (-1: none, as after the map
// was read).
DialogState DecideDialogState(const std::vector<MapRegion>& regions, int selected, const DriveStatus& drive);

// The short text the status line shows for a reason (in the language the program speaks).
std::string ReasonText(DialogReason reason, CreateRefusal refusal = CreateRefusal::None);

}  // namespace qv
