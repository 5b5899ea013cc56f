#include "ui/regionlook.h"

namespace qv {

uint32_t RegionColor(const MapRegion& r) {
    switch (r.kind) {
        case RegionKind::Free:
            return kColorFree;
        case RegionKind::Other:
            return kColorOther;
        case RegionKind::Gpt:
        case RegionKind::Misread:
            return kColorForeign;
        case RegionKind::Error:
            return kColorError;
        case RegionKind::Partition:
            break;
    }
    // A partition without a file system stands out; a file system on the whole drive has one.
    return r.partitionType == 0x06 && r.wholeDiskFs.empty() ? kColorUnformatted : kColorFormatted;
}

}  // namespace qv
