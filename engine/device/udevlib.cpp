/*
 * Loads libudev at run time on first use and resolves the functions it needs into one table of
 * pointers, which callers reach through Udev(). The table is built once, in a function-local
 * static, so later calls return the same pointer without loading again. If the library or any one
 * lookup fails, Udev() returns null, and so does NewUdev().
 */
#include "engine/device/udevlib.h"

#include "engine/device/runtimelib.h"

namespace qv::dev {

const LibUdev* Udev() {
    static const LibUdev* const lib = []() -> const LibUdev* {
        static LibUdev u;
        // Stays loaded for the life of the process.
        void* handle = dlopen("libudev.so.1", RTLD_NOW | RTLD_LOCAL);
        // Without a handle, all starts false, so the table is refused whatever the lookups report.
        bool all = handle != nullptr;
        // Resolve comes first in the &&, so every name is still looked up after an earlier one
        // fails.
        const auto get = [&](auto& fn, const char* name) { all = Resolve(handle, fn, name) && all; };
        get(u.new_udev, "udev_new");
        get(u.unref, "udev_unref");
        get(u.device_new_from_subsystem_sysname, "udev_device_new_from_subsystem_sysname");
        get(u.device_unref, "udev_device_unref");
        get(u.device_get_property_value, "udev_device_get_property_value");
        get(u.device_get_subsystem, "udev_device_get_subsystem");
        get(u.device_get_devtype, "udev_device_get_devtype");
        get(u.device_get_action, "udev_device_get_action");
        get(u.device_get_devnode, "udev_device_get_devnode");
        get(u.device_get_sysname, "udev_device_get_sysname");
        get(u.enumerate_new, "udev_enumerate_new");
        get(u.enumerate_unref, "udev_enumerate_unref");
        get(u.enumerate_add_match_subsystem, "udev_enumerate_add_match_subsystem");
        get(u.enumerate_add_match_property, "udev_enumerate_add_match_property");
        get(u.enumerate_scan_devices, "udev_enumerate_scan_devices");
        get(u.enumerate_get_list_entry, "udev_enumerate_get_list_entry");
        get(u.list_entry_get_next, "udev_list_entry_get_next");
        get(u.list_entry_get_name, "udev_list_entry_get_name");
        get(u.monitor_new_from_netlink, "udev_monitor_new_from_netlink");
        get(u.monitor_unref, "udev_monitor_unref");
        get(u.monitor_filter_add_match_subsystem_devtype, "udev_monitor_filter_add_match_subsystem_devtype");
        get(u.monitor_enable_receiving, "udev_monitor_enable_receiving");
        get(u.monitor_get_fd, "udev_monitor_get_fd");
        get(u.monitor_receive_device, "udev_monitor_receive_device");
        // A partial table is never returned: one failed lookup makes the whole library count as
        // absent.
        return all ? &u : nullptr;
    }();
    return lib;
}

udev* NewUdev() {
    // After the first call, each Udev() call only returns the cached pointer, so calling it twice
    // costs nothing.
    return Udev() ? Udev()->new_udev() : nullptr;
}

}  // namespace qv::dev
