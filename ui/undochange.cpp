/*
 * Finds and applies the undo of a drive's last change through CUndo. UndoOffer opens the drive
 * read-only with a quiet message sink, so the menu gets the next undo's text or the reason there
 * is none. RunUndo opens it with the given options, asks the user to confirm, and runs the undo
 * under a wait cursor.
 */
#include "ui/undochange.h"

#include <QApplication>
#include <QCursor>

#include "engine/text/tr.h"
#include "engine/undo.h"

namespace qv {

namespace {

// Quiet: the menu only wants the answer, not a box for each reason.
class SilentMessages : public MessageSink {
  public:
    void ShowMessage(MsgIcon, const std::string& text) override { last = text; }
    std::string last;
};

}  // namespace

std::string UndoOffer(const std::string& drivePath, const dev::OpenOptions& options, std::string* whyNot) {
    whyNot->clear();
    if (drivePath.empty()) {
        *whyNot = Tr("No drive is shown.");
        return {};
    }
    SilentMessages quiet;
    dev::OpenOptions readOnly = options;
    // A read-only copy of the options: asking what could be undone never opens the drive for
    // writing.
    readOnly.readOnly = true;
    dev::SystemDeviceProvider provider(readOnly);
    CUndo undo(quiet);
    undo.SetDeviceProvider(&provider);
    if (!undo.Open(drivePath)) {
        *whyNot = quiet.last;
        return {};
    }
    const std::string next = undo.NextUndo();
    if (next.empty()) *whyNot = undo.WhyNot();
    return next;
}

bool RunUndo(QWidget* parent, const std::string& drivePath, const dev::OpenOptions& options,
             MessageSink& messages) {
    (void)parent;
    dev::SystemDeviceProvider provider(options);
    CUndo undo(messages);
    undo.SetDeviceProvider(&provider);
    if (!undo.Open(drivePath)) return false;
    const std::string next = undo.NextUndo();
    if (next.empty()) {
        messages.ShowMessage(MsgIcon::Warning, undo.WhyNot());
        return false;
    }
    if (!messages.AskOkCancel(Format(Tr("Give back %1?"), next))) return false;
    // Sectors of a table or a file system's structures: moments, not a task to watch.
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    const int rc = undo.Run();
    QApplication::restoreOverrideCursor();
    if (rc == 0) messages.ShowMessage(MsgIcon::Information, Format(Tr("Gave back %1"), next));
    // True once Run was attempted, whatever rc is, so the caller reads the map again either way.
    return true;
}

}  // namespace qv
