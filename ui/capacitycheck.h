// The window's capacity check of the drive it shows: the question, the check on a worker behind the
// wait box with its progress and Stop, and the finding in a box.
#pragma once

#include <QWidget>
#include <string>

#include "engine/device/device.h"
#include "engine/sinks.h"

namespace qv {

// Runs the whole check of drivePath. messages must be safe to call from a worker thread (the
// window's queued sink); questions are asked on the window's thread. True when the check ran to its
// end (found something or was stopped), so that the drive's map is read again: the largest size it
// offers may have changed.
bool RunCapacityCheck(QWidget* parent, const std::string& drivePath, const dev::OpenOptions& options,
                      MessageSink& messages);

}  // namespace qv
