// The names a user gives a volume on the command line, resolved to where the volume lies: a
// partition node (/dev/sdb1), a drive letter (E:, a name that moves), UUID=, LABEL= and PARTUUID=
// as blkid, mount and fstab take them, or an image file that holds one bare volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/device/drivekey.h"
#include "engine/device/result.h"

namespace qv {

struct NamedVolume {
    dev::VolumeLocation where;
    char letter = 0;  // the letter it has now, 0 when none
};

// Why a name resolves to no volume: the text to show, with refused set where the name itself is
// refused (a tag that matches no volume or more than one, a path that is no drive) rather than
// the system failing to find or open it.
struct NameError : Error {
    bool refused = false;
};

// What a name resolves to now. The volumes that UUID=, LABEL= and PARTUUID= and letters search are
// those of the letter table's known drives (the machine's disks and the registered image files).
// A letter that names no volume fails with ENOENT, as opening it would.
Result<NamedVolume, NameError> ResolveVolumeName(const std::string& name, uint32_t imageSectorBytes);

// Whether a name is a tag (UUID=, LABEL=, PARTUUID=).
bool IsVolumeTag(const std::string& name);

}  // namespace qv
