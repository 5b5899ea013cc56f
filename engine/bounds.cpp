#include "engine/bounds.h"

#include <algorithm>
#include <string>

#include "engine/fat32.h"

namespace qv {

SizeBounds BoundsOfMaxSize(uint32_t maxSizeMB) {
    SizeBounds b;
    b.maxSizeMB = maxSizeMB;
    b.clusterBytes = maxSizeMB < 8192 ? 4096 : maxSizeMB < 16384 ? 8192 : maxSizeMB < 32768 ? 16384 : 32768;
    // 65525 clusters is where FAT32 begins; fewer and every reader takes the volume for FAT16.
    b.minSizeMB = uint32_t((uint64_t(b.clusterBytes) * 65525) >> 20);
    return b;
}

SizeBounds BoundsOfRegion(const MapRegion& region) {
    const uint64_t mb = region.unallocated && region.creatable ? region.maxBytes / kMiB : 0;
    SizeBounds b = BoundsOfMaxSize(uint32_t(std::min<uint64_t>(mb, UINT32_MAX)));
    // The minimum counts 65525 clusters and nothing else. Where the drive's sectors are larger
    // than the clusters the size would get (4096-byte sectors), the clusters are fewer and FAT32
    // would refuse that size: the minimum is then the first size create accepts. A few MB at most.
    for (int i = 0; i < 64 && b.minSizeMB <= b.maxSizeMB &&
                    !Fat32Fits(uint64_t(b.minSizeMB) * kMiB, region.sectorBytes, 0);
         ++i)
        ++b.minSizeMB;
    return b;
}

}  // namespace qv
