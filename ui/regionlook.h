// How the window draws a region of the partition map: its colour. What a region is and what it is
// called come from the engine (engine/scan.h, engine/present.h); only the window has colours.
#pragma once

#include <cstdint>

#include "engine/scan.h"

namespace qv {

// Colours of the map, 0x00BBGGRR.
constexpr uint32_t kColorFree = 0xB4B4B4;         // RGB(180,180,180)
constexpr uint32_t kColorFormatted = 0xFFFFC8;    // RGB(200,255,255)
constexpr uint32_t kColorUnformatted = 0x00FFFF;  // RGB(255,255,0)
constexpr uint32_t kColorError = 0x0000FA;        // RGB(250,0,0): the drive that could not be read
constexpr uint32_t kColorForeign = 0xE6D2D2;      // RGB(210,210,230): a table this program does not write
constexpr uint32_t kColorOther = 0xAFD6EE;        // RGB(238,214,175): a partition this map does not manage

uint32_t RegionColor(const MapRegion& region);

}  // namespace qv
