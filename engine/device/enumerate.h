// The machine's physical drives, as the drive list shows them: a model text and a device path each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::dev {

// Fills models and deviceIds, entry i of one describing entry i of the other: every whole disk
// (sd, nvme, mmcblk, vd, hd, xvd, and loop devices with a backing file; never ram, zram,
// partitions or device-mapper), then each image file given. The model comes from the udev
// database where it has one, else from the sysfs vendor and model attributes, else the device's
// name and size; an image file is "Disk image (name)". Returns 0, or 1 with the failure's text in
// *error (both lists then empty).
int EnumeratePhysicalDrives(const std::vector<std::string>& imageFiles, std::vector<std::string>* models,
                            std::vector<std::string>* deviceIds, std::string* error);

// One drive as a listing shows it.
struct DriveListing {
    std::string path;   // the device node, or the image file
    std::string model;  // as EnumeratePhysicalDrives gives it
    uint64_t sizeBytes = 0;
    bool removable = false;
    std::string transport;  // "usb", "sata", "nvme", "mmc", "virtio", "loop", "file", ...; "" unknown
};

// The same drives with their size, whether they are removable, and how they are attached.
int EnumerateDrives(const std::vector<std::string>& imageFiles, std::vector<DriveListing>* drives,
                    std::string* error);

// The model text of one drive (a whole disk's node or an image file), as the list shows it.
std::string ModelOfDrive(const std::string& path);

}  // namespace qv::dev
