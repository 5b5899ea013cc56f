#include "engine/device/hotplug.h"

#include <unistd.h>

#include <cstring>

#include "engine/device/udevlib.h"

namespace qv::dev {

namespace {

std::string Text(const char* s) {
    return s ? std::string(s) : std::string();
}

}  // namespace

DriveMonitor::~DriveMonitor() {
    if (m_monitor) Udev()->monitor_unref(m_monitor);
    if (m_udev) Udev()->unref(m_udev);
}

bool DriveMonitor::Open() {
    if (m_monitor) return true;
    m_udev = NewUdev();
    if (!m_udev) return false;
    // udev's daemon leaves its control socket here while it runs; its events then carry what it
    // learned of the device. Without it only the kernel's events come.
    const char* source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    m_monitor = Udev()->monitor_new_from_netlink(m_udev, source);
    if (!m_monitor || Udev()->monitor_filter_add_match_subsystem_devtype(m_monitor, "block", "disk") < 0 ||
        Udev()->monitor_enable_receiving(m_monitor) < 0) {
        if (m_monitor) Udev()->monitor_unref(m_monitor);
        m_monitor = nullptr;
        return false;
    }
    return true;
}

int DriveMonitor::Fd() const {
    return m_monitor ? Udev()->monitor_get_fd(m_monitor) : -1;
}

std::vector<DriveEvent> DriveMonitor::ReadEvents() {
    std::vector<DriveEvent> events;
    if (!m_monitor) return events;
    // The monitor's socket does not block: receiving ends when nothing more has arrived.
    while (udev_device* d = Udev()->monitor_receive_device(m_monitor)) {
        // The filter runs in the kernel for udev's events only; the kernel's own are checked here.
        const std::string subsystem = Text(Udev()->device_get_subsystem(d));
        const std::string devtype = Text(Udev()->device_get_devtype(d));
        if (subsystem == "block" && devtype == "disk") {
            DriveEvent e;
            e.action = Text(Udev()->device_get_action(d));
            e.devnode = Text(Udev()->device_get_devnode(d));
            if (e.devnode.empty()) {
                const std::string name = Text(Udev()->device_get_sysname(d));
                if (!name.empty()) e.devnode = "/dev/" + name;
            }
            e.mediaChange = Text(Udev()->device_get_property_value(d, "DISK_MEDIA_CHANGE")) == "1";
            events.push_back(std::move(e));
        }
        Udev()->device_unref(d);
    }
    return events;
}

}  // namespace qv::dev
