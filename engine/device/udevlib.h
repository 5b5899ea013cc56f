// libudev, loaded the first time a drive list, a drive's model or the drive monitor asks it: a
// scan, a format and most other commands never do, and linked it would be loaded and relocated
// at every start of every one of them.
#pragma once

#include <libudev.h>

namespace qv::dev {

struct LibUdev {
    decltype(&udev_new) new_udev = nullptr;
    decltype(&udev_unref) unref = nullptr;
    decltype(&udev_device_new_from_subsystem_sysname) device_new_from_subsystem_sysname = nullptr;
    decltype(&udev_device_unref) device_unref = nullptr;
    decltype(&udev_device_get_property_value) device_get_property_value = nullptr;
    decltype(&udev_device_get_subsystem) device_get_subsystem = nullptr;
    decltype(&udev_device_get_devtype) device_get_devtype = nullptr;
    decltype(&udev_device_get_action) device_get_action = nullptr;
    decltype(&udev_device_get_devnode) device_get_devnode = nullptr;
    decltype(&udev_device_get_sysname) device_get_sysname = nullptr;
    decltype(&udev_enumerate_new) enumerate_new = nullptr;
    decltype(&udev_enumerate_unref) enumerate_unref = nullptr;
    decltype(&udev_enumerate_add_match_subsystem) enumerate_add_match_subsystem = nullptr;
    decltype(&udev_enumerate_add_match_property) enumerate_add_match_property = nullptr;
    decltype(&udev_enumerate_scan_devices) enumerate_scan_devices = nullptr;
    decltype(&udev_enumerate_get_list_entry) enumerate_get_list_entry = nullptr;
    decltype(&udev_list_entry_get_next) list_entry_get_next = nullptr;
    decltype(&udev_list_entry_get_name) list_entry_get_name = nullptr;
    decltype(&udev_monitor_new_from_netlink) monitor_new_from_netlink = nullptr;
    decltype(&udev_monitor_unref) monitor_unref = nullptr;
    decltype(&udev_monitor_filter_add_match_subsystem_devtype) monitor_filter_add_match_subsystem_devtype =
        nullptr;
    decltype(&udev_monitor_enable_receiving) monitor_enable_receiving = nullptr;
    decltype(&udev_monitor_get_fd) monitor_get_fd = nullptr;
    decltype(&udev_monitor_receive_device) monitor_receive_device = nullptr;
};

// The library's functions; null when it cannot be loaded, which its users take as they take a
// udev_new that fails (the drive list and the models then come from sysfs, and no monitor runs).
const LibUdev* Udev();

// A udev context, or null when there is none (no library, or udev_new failed).
udev* NewUdev();

// Deleters for the library's objects; each is only ever given an object the library made.
struct UdevUnref {
    void operator()(udev* u) const { Udev()->unref(u); }
    void operator()(udev_device* d) const { Udev()->device_unref(d); }
    void operator()(udev_enumerate* e) const { Udev()->enumerate_unref(e); }
};

}  // namespace qv::dev
