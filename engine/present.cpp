#include "engine/present.h"

#include <sys/stat.h>

#include <cstdio>

#include "engine/device/enumerate.h"
#include "engine/device/sysfs.h"
#include "engine/text/tr.h"

namespace qv {

std::string GbText(uint64_t bytes) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%0.2f GB", double(bytes) / 1073741824.0);
    return buf;
}

std::string DriveDescription(const std::string& drivePath) {
    uint64_t size = 0;
    const std::string name = dev::BlockName(drivePath);
    if (!name.empty()) {
        size = std::strtoull(dev::BlockAttribute(name, "size").c_str(), nullptr, 10) * 512;
    } else {
        struct stat st {};
        if (stat(drivePath.c_str(), &st) == 0) size = uint64_t(st.st_size);
    }
    return Format(Tr("%1 %2 (%3)"), dev::ModelOfDrive(drivePath), drivePath, GbText(size));
}

std::string VolumeDescription(const MapRegion& r) {
    // The name: the letter while there is one, and the node, which does not move; a partition of
    // an image file has no node and goes by its number.
    std::string name;
    if (r.letter) name = std::string(1, r.letter) + ":";
    std::string where = r.node;
    if (where.empty() && r.number > 0) where = Format(Tr("partition %1"), r.number);
    if (!where.empty()) name += (name.empty() ? "" : " ") + where;
    // What it is: the map's name of its type (the label without its letter).
    std::string type = r.label;
    if (r.letter && type.size() > 3 && type[1] == ':' && type[2] == ' ') type = type.substr(3);
    std::string text = name.empty() ? type : Format(Tr("%1, %2"), name, type);
    if (!r.fsLabel.empty()) text += " \"" + r.fsLabel + "\"";
    return Format(Tr("%1, %2"), text, GbText(r.endBytes - r.startBytes));
}

std::vector<std::string> PartitionsOnMap(const std::vector<MapRegion>& regions) {
    std::vector<std::string> out;
    for (const MapRegion& r : regions)
        if (r.kind == RegionKind::Partition || r.kind == RegionKind::Other)
            out.push_back(VolumeDescription(r));
    return out;
}

}  // namespace qv
