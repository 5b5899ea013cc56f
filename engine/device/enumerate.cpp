/*
 * Lists the machine's whole disks and then any given image files, each with a model text, and can
 * add size, removable flag and transport on top. Disk names come from libudev's enumeration when
 * it runs, else from sysfs, and only names whose /dev node is a block device are kept. One udev
 * handle is made per call and passed to ModelOf, which falls back from udev properties to sysfs
 * vendor and model, then to a loop device's backing file name, then to name and size. A null
 * handle just skips the udev step. ModelOfDrive gives one drive's text by the same rules.
 */
#include "engine/device/enumerate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "engine/device/sysfs.h"
#include "engine/device/udevlib.h"
#include "engine/text/tr.h"

namespace qv::dev {

namespace {

// Prefix match on the sysfs name; a loop device counts only while sysfs reports a backing file, so
// unbound loop devices are left out.
bool IsWholeDiskName(const std::string& n) {
    const bool loop = n.rfind("loop", 0) == 0;
    const bool disk = n.rfind("sd", 0) == 0 || n.rfind("nvme", 0) == 0 || n.rfind("mmcblk", 0) == 0 ||
                      n.rfind("vd", 0) == 0 || n.rfind("hd", 0) == 0 || n.rfind("xvd", 0) == 0;
    if (loop) return !BlockAttribute(n, "loop/backing_file").empty();
    return disk;
}

// Trailing space, tab and newline are stripped, leading space and tab only.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

std::string SizeText(uint64_t bytes) {
    char buf[32];
    // Divides by 2^30, so 16000000000 bytes shows as "14.9 GB".
    std::snprintf(buf, sizeof buf, "%.1f GB", double(bytes) / 1073741824.0);
    return buf;
}

// The model text of a whole disk by its sysfs name, from what udev recorded when it has.
std::string ModelOf(const std::string& name, udev* u) {
    std::string model;
    if (u != nullptr) {
        std::unique_ptr<udev_device, UdevUnref> d(
            Udev()->device_new_from_subsystem_sysname(u, "block", name.c_str()));
        if (d) {
            // The database model is preferred over the device's own; underscores become spaces.
            const char* m = Udev()->device_get_property_value(d.get(), "ID_MODEL_FROM_DATABASE");
            if (m == nullptr) m = Udev()->device_get_property_value(d.get(), "ID_MODEL");
            if (m != nullptr) {
                model = Trim(m);
                std::replace(model.begin(), model.end(), '_', ' ');
                const char* v = Udev()->device_get_property_value(d.get(), "ID_VENDOR");
                // The vendor is prefixed only when the model does not already start with it:
                // vendor "Kingston", model "Kingston DataTraveler" stays as it is.
                if (v != nullptr && !Trim(v).empty() && model.rfind(Trim(v), 0) != 0)
                    model = Trim(v) + " " + model;
            }
        }
    }
    if (model.empty()) {
        const std::string vendor = Trim(BlockAttribute(name, "device/vendor"));
        const std::string m = Trim(BlockAttribute(name, "device/model"));
        // A bus's numeric vendor id alone (virtio's "0x1af4") names no model.
        if (!m.empty()) model = vendor.empty() || vendor.rfind("0x", 0) == 0 ? m : vendor + " " + m;
    }
    if (model.empty() && name.rfind("loop", 0) == 0) {
        const std::string backing = BlockAttribute(name, "loop/backing_file");
        model = Format(Tr("Loop device (%1)"), std::filesystem::path(backing).filename().string());
    }
    if (model.empty()) {
        // The sysfs size counts 512-byte sectors; an unreadable attribute parses as 0 and shows
        // "0.0 GB".
        const uint64_t sectors = std::strtoull(BlockAttribute(name, "size").c_str(), nullptr, 10);
        model = name + " (" + SizeText(sectors * 512) + ")";
    }
    return model;
}

// Whole disks through libudev's enumeration, which walks sysfs itself; empty when it cannot run.
bool UdevDisks(udev* u, std::vector<std::string>* names) {
    if (u == nullptr) return false;
    std::unique_ptr<udev_enumerate, UdevUnref> e(Udev()->enumerate_new(u));
    // Any failed step returns false so the caller falls back to sysfs rather than using a partial
    // list.
    if (!e || Udev()->enumerate_add_match_subsystem(e.get(), "block") < 0 ||
        Udev()->enumerate_add_match_property(e.get(), "DEVTYPE", "disk") < 0 ||
        Udev()->enumerate_scan_devices(e.get()) < 0)
        return false;
    for (udev_list_entry* l = Udev()->enumerate_get_list_entry(e.get()); l != nullptr;
         l = Udev()->list_entry_get_next(l)) {
        const std::string syspath = Udev()->list_entry_get_name(l);
        // The last component of the sysfs path is the name the rest of this file uses.
        const std::string name = std::filesystem::path(syspath).filename().string();
        if (IsWholeDiskName(name)) names->push_back(name);
    }
    // Sorted so the list order does not depend on udev's walk.
    std::sort(names->begin(), names->end());
    return true;
}

}  // namespace

Result<std::vector<DriveListing>> EnumeratePhysicalDrives(const std::vector<std::string>& imageFiles) {
    std::vector<DriveListing> drives;
    std::unique_ptr<udev, UdevUnref> u(NewUdev());
    std::vector<std::string> names;
    if (!UdevDisks(u.get(), &names)) {
        // Without libudev's enumeration, sysfs itself; a machine without either has no list.
        names.clear();
        std::error_code ec;
        if (!std::filesystem::is_directory("/sys/block", ec)) return Error(ENOENT, "Query for Model failed");
        // Drops the five characters of "/dev/" from each node to get the sysfs name.
        for (const std::string& node : WholeDiskNodes()) names.push_back(node.substr(5));
    }
    for (const std::string& name : names) {
        struct stat st {};
        // A name with no block node in /dev yet is skipped silently, unlike a missing image file,
        // which fails the whole listing.
        if (stat(("/dev/" + name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        DriveListing d;
        d.path = "/dev/" + name;
        d.model = ModelOf(name, u.get());
        drives.push_back(std::move(d));
    }
    for (const std::string& image : imageFiles) {
        struct stat st {};
        if (stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return Error(ENOENT, "Unable to open " + image);
        }
        DriveListing d;
        d.path = image;
        d.model = Format(Tr("Disk image (%1)"), std::filesystem::path(image).filename().string());
        drives.push_back(std::move(d));
    }
    return drives;
}

namespace {

// How a whole disk is attached, from where the kernel placed it among its buses.
std::string TransportOf(const std::string& name) {
    // Buses known by name prefix need no sysfs lookup.
    if (name.rfind("loop", 0) == 0) return "loop";
    if (name.rfind("nvme", 0) == 0) return "nvme";
    if (name.rfind("mmcblk", 0) == 0) return "mmc";
    if (name.rfind("vd", 0) == 0) return "virtio";
    if (name.rfind("xvd", 0) == 0) return "xen";
    std::error_code ec;
    // Anything else is placed by its resolved sysfs device path; usb is tested before ata so a
    // disk behind a USB bridge reads as usb, and an unresolvable path gives "".
    const std::string real = std::filesystem::canonical("/sys/block/" + name, ec).string();
    if (ec) return {};
    if (real.find("/usb") != std::string::npos) return "usb";
    if (real.find("/ata") != std::string::npos) return "sata";
    return "scsi";
}

}  // namespace

Result<std::vector<DriveListing>> EnumerateDrives(const std::vector<std::string>& imageFiles) {
    Result<std::vector<DriveListing>> listed = EnumeratePhysicalDrives(imageFiles);
    if (!listed) return listed;
    for (DriveListing& d : *listed) {
        const std::string name = BlockName(d.path);
        // No block name means an image file: its size is the file's, left 0 when stat fails.
        if (name.empty()) {
            struct stat st {};
            if (stat(d.path.c_str(), &st) == 0) d.sizeBytes = uint64_t(st.st_size);
            d.transport = "file";
        } else {
            // Sectors of 512 bytes, as in ModelOf.
            d.sizeBytes = std::strtoull(BlockAttribute(name, "size").c_str(), nullptr, 10) * 512;
            d.removable = BlockAttribute(name, "removable") == "1";
            d.transport = TransportOf(name);
        }
    }
    return listed;
}

std::string ModelOfDrive(const std::string& path) {
    const std::string name = BlockName(path);
    // A non-block path is labelled as an image without checking that it exists.
    if (name.empty()) return Format(Tr("Disk image (%1)"), std::filesystem::path(path).filename().string());
    std::unique_ptr<udev, UdevUnref> u(NewUdev());
    return ModelOf(name, u.get());
}

}  // namespace qv::dev
