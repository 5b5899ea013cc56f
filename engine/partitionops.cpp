// Placeholder until the partition-table commands land.
#include "engine/physicaldisk.h"

namespace qv {
int CPhysicalDisk::CreatePartition(int, unsigned int) { Warn("not yet"); return 1; }
int CPhysicalDisk::DeletePartition(int) { Warn("not yet"); return 1; }
int CPhysicalDisk::InitializeDrive() { Warn("not yet"); return 1; }
}  // namespace qv
