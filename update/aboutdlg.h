// The About box: product name and version on a gradient caption, a copyright line, two links and
// the "UpdateCheck" button that runs one self-update and reports its outcome.
#pragma once

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QRect>
#include <string>

#include "update/autoupdater.h"
#include "update/resource.h"

class QPushButton;

namespace qv {

class CGradientStatic;
class CLinkStatic;

// The size in pixels of a dialog unit's base: a quarter of the font's average character width
// across, an eighth of its height down.
struct DialogBaseUnits {
    int x = 0;
    int y = 0;
};
DialogBaseUnits BaseUnitsOf(const QFont& font);
// A rectangle in dialog units (left, top, width, height) in pixels; the edges are rounded
// separately, so neighbouring controls never overlap by a rounding.
QRect DialogUnitsToPixels(const QRect& dlu, DialogBaseUnits base);

class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

    // Where and how "UpdateCheck" runs the update; the defaults are the installed program's.
    // The About box supplies the question itself.
    void SetUpdateBase(const std::string& baseUrl) { m_strUpdateBase = baseUrl; }
    void SetUpdaterOptions(CAutoUpdater::Options options) { m_updaterOptions = std::move(options); }

    // The dialog's font: the template's 11-point bold face.
    static QFont DialogFont();

  public slots:
    void OnUpdateCheck();

  private:
    CGradientStatic* m_stcTitle;
    CLinkStatic* m_lnkHome;
    CLinkStatic* m_lnkBonus;
    QPushButton* m_btnUpdateCheck;
    std::string m_strUpdateBase;
    CAutoUpdater::Options m_updaterOptions;
};

// Icon 128, the application icon.
QIcon LoadAppIcon();
// What the main window's "バージョン情報" item (command IDM_ABOUTBOX, also on F1) calls:
// opens the About box modally over parent and returns when it has closed.
void ShowAboutBox(QWidget* parent);

}  // namespace qv
