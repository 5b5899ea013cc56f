// Hover help for the controls of a dialog, in balloon tips, and the control ids that name them.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

namespace qv {

// A dialog's controls are named by integer ids, as in the dialog's layout: each control carries its
// id in the dynamic property "qvCtrlId". SetDlgCtrlID sets it; GetDlgItem finds the first
// descendant of the dialog that carries the id (null when none does).
void SetDlgCtrlID(QWidget* control, int nCtrlId);
int GetDlgCtrlID(const QWidget* control);  // 0 when the widget carries none
QWidget* GetDlgItem(const QWidget* dialog, int nCtrlId);

// A control whose tip depends on where the mouse rests. A text it gives for a point is shown there
// instead of the tip's own; an empty one leaves the tip's own text.
class CToolTipSource {
  public:
    virtual ~CToolTipSource() = default;
    // pos: in the control's coordinates.
    virtual QString ToolTipTextAt(const QPoint& pos) const = 0;
};

// Makes one more tip window, owned by the dialog (destroyed with it, nothing else destroys it), with
// one tool: the control with id nCtrlId. The tip shows the text as typed (an ampersand is shown, no
// rich text) when the mouse rests over the control, also while the dialog is not the active window.
// bBalloon gives it the balloon look; bRemember makes it the remembered tip window, the only one
// RemoveControlToolTip works on (a later remembering call replaces it; the earlier window stays).
// Returns true when the tool was added; otherwise reports "Couldn't create the ToolTip control." in a
// box captioned "Error" and returns false. There is no module instance argument: a Qt widget needs
// none to make a window.
bool AddControlToolTip(QWidget* hWndDlg, const QString& text, int nCtrlId, bool bBalloon, bool bRemember);

// Removes the tool of control nCtrlId from the remembered tip window; the window stays, empty.
// Returns 1 when a tool was removed, 0 otherwise (also when no window is remembered).
int RemoveControlToolTip(QWidget* hWndDlg, int nCtrlId);

// The texts of every tip window that holds a tool for this control, in creation order: what hovering
// the control shows.
QStringList ControlToolTipTexts(const QWidget* control);
// The texts of the tip windows of this control that are on the screen now, with what each shows.
QStringList VisibleToolTipTexts(const QWidget* control);

// Where AddControlToolTip reports a refused tool (text, caption); the default shows a message box.
// Tests replace it; an empty function restores the default.
void SetToolTipFailureReporter(std::function<void(const QString& text, const QString& caption)> reporter);

}  // namespace qv
