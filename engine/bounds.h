// Size bounds of a new partition in a free region of the map: the largest and smallest size the
// size field accepts, in MB, and the cluster size the smallest one is reckoned with.
#pragma once

#include <cstdint>

#include "engine/scan.h"

namespace qv {

struct SizeBounds {
    uint32_t maxSizeMB = 0;
    uint32_t minSizeMB = 0;
    uint32_t clusterBytes = 0;
};

// The bounds for a region from the scan. The maximum is what really fits where the slot code
// puts the partition (the region's byte extent, the 1 MiB before a first partition or a logical
// drive, the end of the extended partition, the 2^32 sectors an MBR addresses); a region that can
// take no partition gets 0. The minimum is one FAT32 accepts on the drive's sectors.
SizeBounds BoundsOfRegion(const MapRegion& region);

// The cluster size and the FAT32 minimum that go with a maximum size: the smallest volume whose
// cluster count reaches 65525 at that cluster size.
SizeBounds BoundsOfMaxSize(uint32_t maxSizeMB);

}  // namespace qv
