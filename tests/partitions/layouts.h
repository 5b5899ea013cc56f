// Layouts built in memory for the table tests: a 64 GiB disk and entries given by MiB.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "engine/device/layout.h"
#include "engine/partitionops.h"

namespace qvtest {

// A table plan's outcome as the tests check it: true with the planned layout in *after, or false
// with the refusal in *why.
template <class R>
bool Planned(R planned, qv::dev::DriveLayoutInformation* after, std::string* why) {
    if (!planned) {
        *why = planned.error().Message();
        return false;
    }
    *after = std::move(planned).value();
    return true;
}

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1073741824;
// 64 GiB as the drive reports it, and its geometry size: 8354 cylinders of 255 x 63 sectors.
constexpr uint64_t kDiskBytes = 64 * GiB;
constexpr uint64_t kGeometryBytes = 8354ull * 255 * 63 * 512;
constexpr qv::DiskExtent kDisk{kGeometryBytes, kDiskBytes, 512};

struct E {
    int index;
    uint64_t start, length;  // bytes
    uint8_t type;
};

// A layout with the given entries and PartitionCount; data entries are numbered in layout order
// as the reader numbers them.
inline qv::dev::DriveLayoutInformation Layout(std::initializer_list<E> entries, uint32_t count = 4) {
    qv::dev::DriveLayoutInformation l;
    l.PartitionCount = count;
    l.Signature = 0x12345678;
    for (const E& e : entries) {
        auto& p = l.PartitionEntry[e.index];
        p.StartingOffset = int64_t(e.start);
        p.PartitionLength = int64_t(e.length);
        p.PartitionType = e.type;
        p.RecognizedPartition = !qv::dev::IsContainerType(e.type);
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        auto& p = l.PartitionEntry[i];
        if (!p.IsEmpty() && !qv::dev::IsContainerType(p.PartitionType)) p.PartitionNumber = ++n;
    }
    return l;
}

// Three primaries of 10 GiB from 1 MiB, back to back.
inline qv::dev::DriveLayoutInformation ThreePrimaries() {
    return Layout(
        {{0, MiB, 10 * GiB, 0x0B}, {1, MiB + 10 * GiB, 10 * GiB, 0x0C}, {2, MiB + 20 * GiB, 10 * GiB, 0x0C}});
}

// ThreePrimaries plus an extended partition to the end of the disk with one logical drive.
inline qv::dev::DriveLayoutInformation OneLogical() {
    const uint64_t end = MiB + 30 * GiB;
    return Layout({{0, MiB, 10 * GiB, 0x0B},
                   {1, MiB + 10 * GiB, 10 * GiB, 0x0C},
                   {2, MiB + 20 * GiB, 10 * GiB, 0x0C},
                   {3, end, kGeometryBytes - end, 0x0F},
                   {4, end + MiB, 5 * GiB, 0x0B}},
                  8);
}

}  // namespace qvtest
