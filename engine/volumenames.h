// The names a user gives a volume on the command line, resolved to where the volume lies: a
// partition node (/dev/sdb1), a drive letter (E:, a name that moves), UUID=, LABEL= and PARTUUID=
// as blkid, mount and fstab take them, or an image file that holds one bare volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/device/drivekey.h"

namespace qv {

struct NamedVolume {
    dev::VolumeLocation where;
    char letter = 0;  // the letter it has now, 0 when none
};

// What a name resolves to now. The volumes that UUID=, LABEL= and PARTUUID= and letters search are
// those of the letter table's known drives (the machine's disks and the registered image files).
// A tag that matches no volume, or more than one, is refused with *error naming them; a letter
// that names no volume fails with LastError() ENOENT and no *error, as opening it would.
bool ResolveVolumeName(const std::string& name, uint32_t imageSectorBytes, NamedVolume* out,
                       std::string* error);

// Whether a name is a tag (UUID=, LABEL=, PARTUUID=).
bool IsVolumeTag(const std::string& name);

}  // namespace qv
