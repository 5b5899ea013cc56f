// Code page 932 on its way in: the bytes FAT volume labels hold. This program writes labels in
// code page 932 (engine/fat32.h EncodeVolumeLabel), as do the systems whose code page it is;
// libblkid hands a FAT label over as those bytes, which are not UTF-8.
#pragma once

#include <string>

namespace qv {

// The UTF-8 of CP932 bytes (glibc iconv's "CP932", not "SHIFT_JIS", whose table differs in the
// characters Windows added); false when the bytes are not valid CP932.
bool DecodeCp932(const std::string& cp932, std::string* utf8);

// A volume label as libblkid reports it (with the signature's type, "vfat", "ext4", ...), as text
// to show: a FAT label decoded from code page 932; any other type's label, which libblkid already
// gives as UTF-8, and a FAT label that is no valid CP932, as it stands (whoever prints it escapes
// what is not text).
std::string LabelForDisplay(const std::string& type, const std::string& label);

}  // namespace qv
