// Never installed and never run: a program that links the libraries the engine loads at run time
// (libmount in engine/device/sysfs.cpp, libsystemd's sd-bus in engine/device/unmount.cpp) and
// refers to the functions it takes from them, so that dpkg-shlibdeps computes the packages and
// versions they need from these symbols, as it does for every linked library
// (packaging/cpack-config.cmake.in). The engine itself keeps loading them when first needed:
// linked, they would cost every start of every command the loader's time for them and the
// libraries they pull in.
#include <libmount.h>
#include <systemd/sd-bus.h>

int main() {
    const void* const functions[] = {
        reinterpret_cast<const void*>(&mnt_new_table),
        reinterpret_cast<const void*>(&mnt_table_parse_file),
        reinterpret_cast<const void*>(&mnt_new_iter),
        reinterpret_cast<const void*>(&mnt_free_iter),
        reinterpret_cast<const void*>(&mnt_table_next_fs),
        reinterpret_cast<const void*>(&mnt_table_find_devno),
        reinterpret_cast<const void*>(&mnt_unref_table),
        reinterpret_cast<const void*>(&mnt_fs_get_devno),
        reinterpret_cast<const void*>(&mnt_fs_get_target),
        reinterpret_cast<const void*>(&mnt_fs_get_id),
        reinterpret_cast<const void*>(&mnt_fs_get_parent_id),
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
    };
    int missing = 0;
    for (const void* f : functions) missing += f == nullptr;
    return missing;
}
