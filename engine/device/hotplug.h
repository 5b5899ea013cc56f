// Drives coming and going: the block-device events of the kernel, or of udev where its daemon runs.
#pragma once

#include <string>
#include <vector>

struct udev;
struct udev_monitor;

namespace qv::dev {

// One event of a whole disk (partitions are left to the scan).
struct DriveEvent {
    std::string action;        // "add", "remove", "change"
    std::string devnode;       // "/dev/sdb"
    bool mediaChange = false;  // the change is a medium put in or taken out (DISK_MEDIA_CHANGE=1)
};

// Listens for disks being added, removed or changed (a card put into a reader, a loop device
// given a file or freed). Open once, then wait for Fd() to become readable (a QSocketNotifier on
// the window's thread) and take what arrived with ReadEvents, which never blocks.
//
// With udev's daemon running its events are taken, which come after the daemon has made the
// device's node and recorded its properties; without it (containers, these machines) the kernel's
// own events are taken directly.
class DriveMonitor {
  public:
    DriveMonitor() = default;
    ~DriveMonitor();
    DriveMonitor(const DriveMonitor&) = delete;
    DriveMonitor& operator=(const DriveMonitor&) = delete;

    // Starts listening; false when no event source can be opened.
    bool Open();
    // The descriptor to wait on for reading; -1 until Open succeeded.
    int Fd() const;
    // Every whole-disk event that has arrived, in order; empty when none.
    std::vector<DriveEvent> ReadEvents();

  private:
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
};

}  // namespace qv::dev
