// udisks2 on the system bus, through sd-bus from libsystemd loaded the first time a volume is
// unmounted. Unmounting through the service that mounted a volume tells the desktop the volume
// was let go, so that it does not mount it again behind us.
#pragma once

#include <sys/types.h>

#include <string>

#include "engine/device/result.h"

struct sd_bus;

namespace qv::dev {

// A connection to the system bus for the length of one unmount; without the bus or libsystemd
// it answers that udisks2 does not run.
class UdisksClient {
  public:
    UdisksClient();
    ~UdisksClient();
    UdisksClient(const UdisksClient&) = delete;
    UdisksClient& operator=(const UdisksClient&) = delete;

    // Whether udisks2's service has its name on the bus right now.
    bool Runs();

    // Asks udisks2 to unmount the file system on devno once (its most recent mount): true when it
    // did, false when the service has no object for the device (or not this device under its
    // name), an error with the service's reason when it refused.
    Result<bool> Unmount(dev_t devno);

  private:
    bool HasOwner(const char* name);
    sd_bus* m_bus = nullptr;
};

// Whether udisks2's service has its name on the system bus right now.
bool UdisksRuns();

}  // namespace qv::dev
