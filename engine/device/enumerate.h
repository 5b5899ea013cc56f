// The machine's physical drives, as the drive list shows them: a model text and a device path each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/device/result.h"

namespace qv::dev {

// One drive as a listing shows it.
struct DriveListing {
    std::string path;   // the device node, or the image file
    std::string model;  // as EnumeratePhysicalDrives gives it
    uint64_t sizeBytes = 0;
    bool removable = false;
    std::string transport;  // "usb", "sata", "nvme", "mmc", "virtio", "loop", "file", ...; "" unknown
};

// Every whole disk (sd, nvme, mmcblk, vd, hd, xvd, and loop devices with a backing file; never
// ram, zram, partitions or device-mapper), then each image file given, by path and model. The
// model comes from the udev database where it has one, else from the sysfs vendor and model
// attributes, else the device's name and size; an image file is "Disk image (name)". Fails when
// the machine's drives cannot be listed or an image file is not there.
Result<std::vector<DriveListing>> EnumeratePhysicalDrives(const std::vector<std::string>& imageFiles);

// The same drives with their size, whether they are removable, and how they are attached.
Result<std::vector<DriveListing>> EnumerateDrives(const std::vector<std::string>& imageFiles);

// The model text of one drive (a whole disk's node or an image file), as the list shows it.
std::string ModelOfDrive(const std::string& path);

}  // namespace qv::dev
