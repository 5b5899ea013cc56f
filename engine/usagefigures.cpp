#include "engine/usagefigures.h"

#include "engine/device/device.h"

namespace qv {

void CDriveInfoData::SetRootPath(const std::string& root) {
    m_strRoot = root;
    QuerySpace(&m_ullTotalBytes, &m_ullUsedBytes, &m_ullFreeBytes);
}

void CDriveInfoData::QuerySpace(uint64_t* total, uint64_t* used, uint64_t* freeBytes) const {
    *total = 0;
    *used = 0;
    *freeBytes = 0;
    // A failed query leaves all three at 0, and the chart then paints a blank area.
    if (!dev::GetDiskFreeSpace(m_strRoot, total, freeBytes)) return;
    *used = *total - *freeBytes;
}

}  // namespace qv
