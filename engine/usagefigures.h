// Usage figures of one volume, as the usage chart shows them.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// The figures behind the usage chart: the root path of the volume shown and its three counts.
// The chart widget holds one of these; painting only reads the counts, it never queries the disk.
class CDriveInfoData {
  public:
    // Stores the root ("E:\\" or "E:") and reads the counts afresh.
    void SetRootPath(const std::string& root);
    // Fills the three counts for m_strRoot; all three are 0 when the volume cannot be measured.
    void QuerySpace(uint64_t* total, uint64_t* used, uint64_t* freeBytes) const;

    std::string m_strRoot;
    uint64_t m_ullUsedBytes = 0;
    uint64_t m_ullTotalBytes = 0;
    uint64_t m_ullFreeBytes = 0;
};

}  // namespace qv
