// Never installed and never run: a program that links the libraries the engine loads at run time
// (libsystemd's sd-bus in engine/device/udisks.cpp, libblkid in engine/device/probe.cpp, libudev
// in engine/device/udevlib.cpp) and
// refers to the functions it takes from them, so that dpkg-shlibdeps computes the packages and
// versions they need from these symbols, as it does for every linked library
// (packaging/cpack-config.cmake.in). The engine itself keeps loading them when first needed:
// linked, they would cost every start of every command the loader's time for them and the
// libraries they pull in.
#include <blkid.h>
#include <libudev.h>
#include <systemd/sd-bus.h>

int main() {
    const void* const functions[] = {
        reinterpret_cast<const void*>(&sd_bus_open_system),
        reinterpret_cast<const void*>(&sd_bus_flush_close_unref),
        reinterpret_cast<const void*>(&sd_bus_call_method),
        reinterpret_cast<const void*>(&sd_bus_message_read),
        reinterpret_cast<const void*>(&sd_bus_message_unref),
        reinterpret_cast<const void*>(&sd_bus_error_free),
        reinterpret_cast<const void*>(&sd_bus_get_property_trivial),
        reinterpret_cast<const void*>(&sd_bus_message_new_method_call),
        reinterpret_cast<const void*>(&sd_bus_message_append),
        reinterpret_cast<const void*>(&sd_bus_call),
        reinterpret_cast<const void*>(&sd_bus_error_has_name),
        reinterpret_cast<const void*>(&blkid_new_probe),
        reinterpret_cast<const void*>(&blkid_free_probe),
        reinterpret_cast<const void*>(&blkid_probe_set_device),
        reinterpret_cast<const void*>(&blkid_probe_set_sectorsize),
        reinterpret_cast<const void*>(&blkid_probe_enable_superblocks),
        reinterpret_cast<const void*>(&blkid_probe_set_superblocks_flags),
        reinterpret_cast<const void*>(&blkid_probe_enable_partitions),
        reinterpret_cast<const void*>(&blkid_probe_lookup_value),
        reinterpret_cast<const void*>(&blkid_do_probe),
        reinterpret_cast<const void*>(&blkid_do_safeprobe),
        reinterpret_cast<const void*>(&blkid_do_wipe),
        reinterpret_cast<const void*>(&udev_new),
        reinterpret_cast<const void*>(&udev_unref),
        reinterpret_cast<const void*>(&udev_device_new_from_subsystem_sysname),
        reinterpret_cast<const void*>(&udev_device_unref),
        reinterpret_cast<const void*>(&udev_device_get_property_value),
        reinterpret_cast<const void*>(&udev_device_get_subsystem),
        reinterpret_cast<const void*>(&udev_device_get_devtype),
        reinterpret_cast<const void*>(&udev_device_get_action),
        reinterpret_cast<const void*>(&udev_device_get_devnode),
        reinterpret_cast<const void*>(&udev_device_get_sysname),
        reinterpret_cast<const void*>(&udev_enumerate_new),
        reinterpret_cast<const void*>(&udev_enumerate_unref),
        reinterpret_cast<const void*>(&udev_enumerate_add_match_subsystem),
        reinterpret_cast<const void*>(&udev_enumerate_add_match_property),
        reinterpret_cast<const void*>(&udev_enumerate_scan_devices),
        reinterpret_cast<const void*>(&udev_enumerate_get_list_entry),
        reinterpret_cast<const void*>(&udev_list_entry_get_next),
        reinterpret_cast<const void*>(&udev_list_entry_get_name),
        reinterpret_cast<const void*>(&udev_monitor_new_from_netlink),
        reinterpret_cast<const void*>(&udev_monitor_unref),
        reinterpret_cast<const void*>(&udev_monitor_filter_add_match_subsystem_devtype),
        reinterpret_cast<const void*>(&udev_monitor_enable_receiving),
        reinterpret_cast<const void*>(&udev_monitor_get_fd),
        reinterpret_cast<const void*>(&udev_monitor_receive_device),
    };
    int missing = 0;
    for (const void* f : functions) missing += f == nullptr;
    return missing;
}
