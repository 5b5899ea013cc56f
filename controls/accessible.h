// What a screen reader learns of the custom controls: the partition map as a list whose items are
// its regions, and the usage chart with its two figures. Qt's widgets speak for themselves; these
// controls paint everything they show, so without an interface of their own they read as empty.
#pragma once

namespace qv {

// Installs the factory that gives the map and the chart their interfaces; the controls call it
// when the first of them is made, and calling it again does nothing.
void InstallControlAccessibility();

}  // namespace qv
