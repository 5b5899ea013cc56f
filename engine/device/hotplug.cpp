#include "engine/device/hotplug.h"

#include <libudev.h>
#include <unistd.h>

#include <cstring>

namespace qv::dev {

namespace {

std::string Text(const char* s) {
    return s ? std::string(s) : std::string();
}

}  // namespace

DriveMonitor::~DriveMonitor() {
    if (m_monitor) udev_monitor_unref(m_monitor);
    if (m_udev) udev_unref(m_udev);
}

bool DriveMonitor::Open() {
    if (m_monitor) return true;
    m_udev = udev_new();
    if (!m_udev) return false;
    // udev's daemon leaves its control socket here while it runs; its events then carry what it
    // learned of the device. Without it only the kernel's events come.
    const char* source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    m_monitor = udev_monitor_new_from_netlink(m_udev, source);
    if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", "disk") < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0) {
        if (m_monitor) udev_monitor_unref(m_monitor);
        m_monitor = nullptr;
        return false;
    }
    return true;
}

int DriveMonitor::Fd() const {
    return m_monitor ? udev_monitor_get_fd(m_monitor) : -1;
}

std::vector<DriveEvent> DriveMonitor::ReadEvents() {
    std::vector<DriveEvent> events;
    if (!m_monitor) return events;
    // The monitor's socket does not block: receiving ends when nothing more has arrived.
    while (udev_device* d = udev_monitor_receive_device(m_monitor)) {
        // The filter runs in the kernel for udev's events only; the kernel's own are checked here.
        const std::string subsystem = Text(udev_device_get_subsystem(d));
        const std::string devtype = Text(udev_device_get_devtype(d));
        if (subsystem == "block" && devtype == "disk") {
            DriveEvent e;
            e.action = Text(udev_device_get_action(d));
            e.devnode = Text(udev_device_get_devnode(d));
            if (e.devnode.empty()) {
                const std::string name = Text(udev_device_get_sysname(d));
                if (!name.empty()) e.devnode = "/dev/" + name;
            }
            e.mediaChange = Text(udev_device_get_property_value(d, "DISK_MEDIA_CHANGE")) == "1";
            events.push_back(std::move(e));
        }
        udev_device_unref(d);
    }
    return events;
}

}  // namespace qv::dev
