/*
 * Builds a stable, file-name-safe identity string for whatever a descriptor opened. An image file,
 * or a loop device whose backing is a regular file, is named by that file's device, inode, offset
 * and length. Any other block device is named by a serial from udev's database or sysfs, passed
 * through FileNameSafe, or else by its device number. Every form ends with the length.
 */
#include "engine/device/driveid.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/device/inuse.h"
#include "engine/device/sysfs.h"

namespace qv::dev {

namespace {

namespace fs = std::filesystem;

std::string ReadSmallFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    // Trailing newlines and spaces are stripped. A missing or unreadable file yields an empty
    // string, which callers take as "not found".
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string Hex(uint64_t v) {
    char buf[24];
    // Lowercase hex with no prefix, e.g. 2051 gives "803".
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// What names a block device for good: udev's record of it where udev runs, else what its driver
// puts in sysfs (a SCSI disk's WWID, an MMC card's or NVMe namespace's serial, a USB stick's
// serial on its USB device further up the tree).
std::string SerialOfBlock(dev_t devno) {
    const std::string number = std::to_string(major(devno)) + ":" + std::to_string(minor(devno));
    std::string serial = SerialFromUdevData(ReadSmallFile("/run/udev/data/b" + number));
    if (!serial.empty()) return serial;
    std::error_code ec;
    fs::path device = fs::canonical("/sys/dev/block/" + number + "/device", ec);
    if (ec) return {};
    for (const char* attribute : {"wwid", "serial"}) {
        serial = ReadSmallFile(device / attribute);
        if (!serial.empty()) return serial;
    }
    // Climbs at most 8 parents and stops at /sys/devices. The first ancestor with a serial wins,
    // e.g. the USB device above a stick's disk.
    for (int up = 0; up < 8 && device.has_parent_path() && device != "/sys/devices"; ++up) {
        device = device.parent_path();
        serial = ReadSmallFile(device / "serial");
        if (!serial.empty()) return serial;
    }
    return {};
}

std::string FileIdentity(dev_t dev, ino_t ino, uint64_t offsetBytes, uint64_t lengthBytes) {
    return "file-" + Hex(dev) + "-" + Hex(ino) + "-" + std::to_string(offsetBytes) + "-" +
           std::to_string(lengthBytes);
}

}  // namespace

std::string SerialFromUdevData(const std::string& text) {
    std::string wwn, serial;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 is a prefix test; 9 and 12 are the prefix lengths. A later matching
        // line overwrites an earlier one.
        if (line.rfind("E:ID_WWN=", 0) == 0) wwn = line.substr(9);
        if (line.rfind("E:ID_SERIAL=", 0) == 0) serial = line.substr(12);
    }
    return wwn.empty() ? serial : wwn;
}

std::string FileNameSafe(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-';
        out += keep ? c : '_';
        // Stops once the output reaches 96 characters; the rest of the input is dropped.
        if (out.size() == 96) break;
    }
    // "." and ".." name folders, not files.
    if (out.find_first_not_of('.') == std::string::npos) out = "_" + out;
    return out;
}

std::string DriveIdentityOf(const struct stat& opened, uint64_t lengthBytes) {
    if (S_ISREG(opened.st_mode)) return FileIdentity(opened.st_dev, opened.st_ino, 0, lengthBytes);
    const std::string name = BlockNameOf(opened.st_rdev);
    struct stat backing {};
    uint64_t offset = 0;
    // A loop over a block device, or one with no backing, falls through to the serial and
    // device-number forms.
    if (BackingOfLoop(name, &backing, &offset) && S_ISREG(backing.st_mode))
        return FileIdentity(backing.st_dev, backing.st_ino, offset, lengthBytes);
    const std::string serial = SerialOfBlock(opened.st_rdev);
    if (!serial.empty()) return "serial-" + FileNameSafe(serial) + "-" + std::to_string(lengthBytes);
    // E.g. device 8:16, 1000 bytes long, gives "devno-8-16-1000".
    return "devno-" + std::to_string(major(opened.st_rdev)) + "-" + std::to_string(minor(opened.st_rdev)) +
           "-" + std::to_string(lengthBytes);
}

}  // namespace qv::dev
