#include "engine/bounds.h"

#include <algorithm>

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
    return BoundsOfMaxSize(uint32_t(std::min<uint64_t>(mb, UINT32_MAX)));
}

}  // namespace qv
