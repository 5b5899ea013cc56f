// How drives and volumes are named to the user, the same in the window and on the command line:
// the questions before a change name what it destroys by these texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/device/mbr.h"
#include "engine/scan.h"

namespace qv {

// What a region is, in the language shown: its file system or partition type ("FAT32",
// "Unformatted", "Linux swap", "Type 0x42"), "Unallocated", "GPT", "Written with 4096-byte
// sectors", or for the error entry why the drive could not be scanned.
std::string RegionTypeName(const MapRegion& region);

// A region as the map, the information line and the command line's listing name it: the type
// name after the drive letter when there is one ("E: FAT32").
std::string RegionLabel(const MapRegion& region);

// The name the map gives a partition type it does not manage ("Linux", "Linux swap", ...).
std::string OtherTypeName(uint8_t type);

// A size as the map shows it: "28.60 GB" (a GB being 2^30 bytes).
std::string GbText(uint64_t bytes);

// A drive by its model, its node or image file, and its size: "SanDisk Cruzer Blade /dev/sdb
// (29.82 GB)".
std::string DriveDescription(const std::string& drivePath);

// A partition by its name (letter, node, or its number on an image), what it holds, its volume
// label and its size: "E: /dev/sdb1, FAT32 "PHOTOS", 28.60 GB".
std::string VolumeDescription(const MapRegion& region);

// The partitions of a map that a change of the whole table destroys, one description each.
std::vector<std::string> PartitionsOnMap(const std::vector<MapRegion>& regions);

// What a table write would change, as a dry run says it: one line for each partition that goes
// or comes, then one for each sector (or run of sectors) in the order it would be written.
// before: the table as it stands, null when it could not be read.
std::vector<std::string> DescribeLayoutChange(const dev::DriveLayoutInformation* before,
                                              const dev::DriveLayoutInformation& after,
                                              const std::vector<dev::SectorWrite>& writes,
                                              uint32_t sectorBytes);

}  // namespace qv
