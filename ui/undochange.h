// The window's "Undo last change" of the drive it shows: whether there is one to give back (and
// why not), the question that names it, and the undo.
#pragma once

#include <QWidget>
#include <string>

#include "engine/device/device.h"
#include "engine/sinks.h"

namespace qv {

// What the menu offers: the change the command would give back, in words, or (empty) why there
// is none, in *whyNot.
std::string UndoOffer(const std::string& drivePath, const dev::OpenOptions& options, std::string* whyNot);

// Asks, naming what comes back, and gives it back. True when the drive changed, so that its map
// is read again.
bool RunUndo(QWidget* parent, const std::string& drivePath, const dev::OpenOptions& options,
             MessageSink& messages);

}  // namespace qv
