// A drive's identity: the same name each time the same medium is opened, whatever path reached it,
// for the files the program keeps about a drive (blocks a capacity check saved, what it found).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace qv::dev {

// The identity of what a descriptor opened (opened: its fstat), lengthBytes long. Safe as a file
// name: letters, digits, '.', '_' and '-' only.
// - A block device: its serial or WWN where udev's database or sysfs gives one ("serial-..."),
//   else its device number ("devno-..."), which a re-plugged drive may not keep; with its length.
// - A loop device over a file: that file's device and inode, the loop's offset and length.
// - An image file: its device and inode, offset 0 and its length; so an image and a loop device
//   over all of it are one drive, as they are one medium.
std::string DriveIdentityOf(const struct stat& opened, uint64_t lengthBytes);

// The serial in the text of a udev database entry (/run/udev/data/b8:16): its E:ID_WWN when it
// has one, else E:ID_SERIAL; empty when it names neither.
std::string SerialFromUdevData(const std::string& text);

// text with every character other than a letter, a digit, '.', '_' or '-' turned into '_', and
// at most 96 characters long.
std::string FileNameSafe(const std::string& text);

}  // namespace qv::dev
