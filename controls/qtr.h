// The window's side of the translation catalogue: Tr as a QString, and Qt's own texts (the OK and
// Cancel of a message box) in the language the program speaks.
#pragma once

#include <QString>

#include "engine/text/tr.h"

namespace qv {

// The text for msgid in the language the program speaks (engine/text/tr.h), as a QString.
// Placeholders are filled with QString::arg.
inline QString QTr(const char* msgid) {
    return QString::fromUtf8(Tr(msgid));
}

// Loads Qt's translation of its own texts for the language the program speaks (qtbase_ja.qm for
// Japanese) and removes the one loaded before; English needs none. Call once the application
// object exists, and again after the language was changed. False when Qt has no translation for a
// language that has a catalogue of ours: its buttons then read in English.
bool InstallQtTranslations();

}  // namespace qv
