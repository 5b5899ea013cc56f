// The map's colours, from regions as a real scan of a table gives them.
#include "ui/regionlook.h"

#include <gtest/gtest.h>

#include "tests/partitions/layouts.h"

using namespace qvtest;

namespace {

// Scans a layout of the shared test disk the way a real table scan would and returns the first
// region it yields; .at(0) throws if the scan gives no region, so such a case fails instead of
// reading past the end.
qv::MapRegion Only(qv::dev::DriveLayoutInformation l) {
    qv::ScanInput in;
    in.disk = kDisk;
    in.layout = l;
    return qv::ScanLayout(in).regions.at(0);
}

}  // namespace

TEST(RegionColor, EachKindOfRegionHasItsColour) {
    qv::dev::DriveLayoutInformation gpt = Layout({});
    gpt.Kind = qv::dev::LayoutKind::Gpt;
    // A table read at the wrong sector size, with 4096 recorded as the bytes per sector it was
    // written with; like a GPT disk, it is expected in the foreign colour.
    qv::dev::DriveLayoutInformation misread = Layout({});
    misread.Kind = qv::dev::LayoutKind::WrongSectorSize;
    misread.WrittenSectorBytes = 4096;
    const struct {
        const char* name;
        qv::MapRegion region;
        uint32_t color;
    } cases[] = {
        {"free space", Only(Layout({})), 0xB4B4B4},
        {"unformatted", Only(Layout({{0, MiB, GiB, 0x06}})), 0x00FFFF},
        {"NTFS", Only(Layout({{0, MiB, GiB, 0x07}})), 0xFFFFC8},
        {"FAT16", Only(Layout({{0, MiB, GiB, 0x04}})), 0xFFFFC8},
        {"FAT32", Only(Layout({{0, MiB, GiB, 0x0C}})), 0xFFFFC8},
        {"another type", Only(Layout({{0, MiB, GiB, 0x83}})), qv::kColorOther},
        {"a GPT disk", Only(gpt), qv::kColorForeign},
        {"read at the wrong sector size", Only(misread), qv::kColorForeign},
        {"the error entry", qv::ErrorRegion("Unable to open /dev/sdz", 0, qv::ScanFailure::CannotOpen),
         0x0000FA},
    };
    // The case name goes into the failure message, so a wrong colour points at its row.
    for (const auto& c : cases) EXPECT_EQ(qv::RegionColor(c.region), c.color) << c.name;
}
