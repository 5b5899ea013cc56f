// Usage figures of one volume, as the usage chart shows them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/device/drivekey.h"

namespace qv {

// The figures behind the usage chart: the root path of the volume shown and its three counts.
// The chart widget holds one of these; painting only reads the counts, it never queries the disk.
class CDriveInfoData {
  public:
    // Stores the root ("E:\\", "E:" or a mount point) and reads the counts afresh. A letter names
    // the volume that holds it now.
    void SetRootPath(const std::string& root);
    // The same for a volume known by where it lies (it need not have a letter); root is how it is
    // named.
    void SetVolume(const dev::VolumeLocation& volume, const std::string& root);
    // Fills the three counts for the volume shown; all three are 0 when it cannot be measured.
    void QuerySpace(uint64_t* total, uint64_t* used, uint64_t* freeBytes) const;

    std::string m_strRoot;
    dev::VolumeLocation m_volume;  // unknown: m_strRoot is a mount point
    uint64_t m_ullUsedBytes = 0;
    uint64_t m_ullTotalBytes = 0;
    uint64_t m_ullFreeBytes = 0;
};

}  // namespace qv
