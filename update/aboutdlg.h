// The About box: product name and version on a gradient caption, a copyright line, two links and
// the "UpdateCheck" button that runs one self-update and reports its outcome. A build without the
// update client (QV_SELF_UPDATE undefined: the distribution's package) has no button; the box
// says that the package manager brings updates.
#pragma once

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QPointer>
#include <QRect>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "controls/dialogunits.h"
#ifdef QV_SELF_UPDATE
#include "update/autoupdater.h"
#endif
#include "update/resource.h"

class QMessageBox;
class QPushButton;

namespace qv {

class CGradientStatic;
class CLinkStatic;
class CWaitDlg;

class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

    // The dialog's font: the template's 11-point bold face.
    static QFont DialogFont();

#ifdef QV_SELF_UPDATE
    // Where and how "UpdateCheck" runs the update; the defaults are the installed program's.
    // The About box supplies the question itself.
    void SetUpdateBase(const std::string& baseUrl) {
        m_strUpdateBase = baseUrl;
    }
    void SetUpdaterOptions(CAutoUpdater::Options options) {
        m_updaterOptions = std::move(options);
    }

    // Whether an update check started by "UpdateCheck" is still under way.
    bool IsUpdateRunning() const {
        return m_hUpdateThread.joinable();
    }

    // Closing the box (Escape, the close button, or its owner) ends a running check first:
    // the transfer stops, the worker is joined, and no message follows.
    void reject() override;
#endif

#ifdef QV_SELF_UPDATE
  signals:
    // A check has ended and its message, if any, has been shown and answered.
    void UpdateCheckFinished(int result);

  public slots:
    // Starts one update on a worker thread, with the wait box shown; the box and the window
    // behind it keep repainting and reacting. The result's message comes when it ends.
    void OnUpdateCheck();
#endif

  private:
#ifdef QV_SELF_UPDATE
    // Ends a running check without a word and waits for its thread.
    void StopUpdateCheck();
    // The worker's end, back on the box's thread; run is the check it belongs to.
    void OnUpdateFinished(unsigned run, int result);
    // The run's question, asked on the box's thread while the worker waits for the answer.
    bool AskUpdateQuestion(const std::string& text);
    void ShowWaitBox();
    void HideWaitBox();
#endif

    CGradientStatic* m_stcTitle;
    CLinkStatic* m_lnkHome;
    CLinkStatic* m_lnkBonus;
#ifdef QV_SELF_UPDATE
    QPushButton* m_btnUpdateCheck;
    std::string m_strUpdateBase;
    CAutoUpdater::Options m_updaterOptions;

    std::unique_ptr<CAutoUpdater> m_pUpdater;  // the running check's client; lives until joined
    std::thread m_hUpdateThread;
    std::atomic<bool> m_bStopping{false};  // read by the worker while it waits for an answer
    unsigned m_nRun = 0;                   // counts checks, so a late report of an old one is dropped
    CWaitDlg* m_pWait = nullptr;
    QPointer<QMessageBox> m_pOpenBox;  // the question or the result's box while it is open
#endif
};

// What the box says in a build without the update client (TrNoop).
extern const char* const kPackageManagerUpdatesText;

// Icon 128, the application icon.
QIcon LoadAppIcon();
// What the main window's "About Quorvane" item (command IDM_ABOUTBOX, also on F1) calls:
// opens the About box modally over parent and returns when it has closed.
void ShowAboutBox(QWidget* parent);

}  // namespace qv
