#include "engine/usagefigures.h"

#include "engine/device/device.h"
#include "engine/letters.h"

namespace qv {

void CDriveInfoData::SetRootPath(const std::string& root) {
    dev::VolumeLocation where;
    if (LetterOfPath(root) != 0) {
        if (const auto v = LetterTable::Instance().Lookup(LetterOfPath(root))) where = v->where;
    }
    SetVolume(where, root);
}

void CDriveInfoData::SetVolume(const dev::VolumeLocation& volume, const std::string& root) {
    m_strRoot = root;
    m_volume = volume;
    QuerySpace(&m_ullTotalBytes, &m_ullUsedBytes, &m_ullFreeBytes);
}

void CDriveInfoData::QuerySpace(uint64_t* total, uint64_t* used, uint64_t* freeBytes) const {
    *total = 0;
    *used = 0;
    *freeBytes = 0;
    // A failed query leaves all three at 0, and the chart then paints a blank area. A letter that
    // names no volume is such a failure; it is never taken for a folder of that name.
    bool ok = false;
    if (m_volume.Known())
        ok = dev::GetDiskFreeSpace(m_volume, total, freeBytes);
    else if (!m_strRoot.empty() && LetterOfPath(m_strRoot) == 0)
        ok = dev::GetDiskFreeSpace(m_strRoot, total, freeBytes);
    if (!ok) return;
    *used = *total - *freeBytes;
}

}  // namespace qv
