// What the files of the main window share: the texts and places used in more than one of them,
// and the mark that keeps a change of the drive list waiting while a command runs.
#pragma once

#include <QRect>

#include "engine/text/tr.h"

namespace qv {

// Texts used in more than one place; each is looked up where it is shown.
inline const char* const kStartCaption = TrNoop("Start");
inline const char* const kStopCaption = TrNoop("&Stop");
inline const char* const kStartTip = TrNoop("Start formatting");
inline const char* const kStopTip = TrNoop("Stop clearing the data area");
inline const char* const kStopQuestion = TrNoop("The data area has not been fully cleared yet. Stop anyway?");
inline const char* const kStopping = TrNoop("Stopping clearing the data area");
inline const char* const kMapTip = TrNoop("Click a region to select it");

// The map is placed in client pixels, not dialog units, right below the partition information:
// at start-up where every later reading of a drive puts it, so it does not jump at the first one.
inline const QRect kMapRect(QPoint(20, 80), QPoint(550 - 1, 160 - 1));

// Marks the window busy for as long as a command or a rebuild of the map runs: a change of the
// drive list waits until then, since the command works on the drive the list shows.
class CBusy {
  public:
    explicit CBusy(int& depth) : m_depth(depth) { ++m_depth; }
    ~CBusy() { --m_depth; }
    CBusy(const CBusy&) = delete;
    CBusy& operator=(const CBusy&) = delete;

  private:
    int& m_depth;
};

}  // namespace qv
