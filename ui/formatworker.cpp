// The main window's format worker: the thread that formats a new partition, the sinks through
// which it reaches the progress bar and the status line, and Stop.
#include <QComboBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "controls/qtr.h"
#include "ui/dialogparts.h"
#include "ui/quorvanedlg.h"

namespace qv {

namespace {

// The progress bar, reached from the worker through queued calls only.
class CQueuedProgress : public ProgressSink {
  public:
    CQueuedProgress(QObject* window, QProgressBar* bar, const std::function<void()>* hook)
        : m_window(window), m_bar(bar), m_hook(hook) {}
    void SetRange32(int lower, int upper) override {
        QPointer<QProgressBar> bar(m_bar);
        PostToWindow(m_window, [bar, lower, upper] {
            if (bar) bar->setRange(lower, upper);
        });
    }
    void SetStep(int) override {}
    void SetPos(int pos) override {
        if (*m_hook) (*m_hook)();
        QPointer<QProgressBar> bar(m_bar);
        PostToWindow(m_window, [bar, pos] {
            if (bar) bar->setValue(pos);
        });
    }

  private:
    QObject* m_window;
    QProgressBar* m_bar;
    const std::function<void()>* m_hook;
};

// The status line, reached from the worker through queued calls only.
class CQueuedStatus : public StatusSink {
  public:
    explicit CQueuedStatus(std::function<void(QString)> show, QObject* window)
        : m_show(std::move(show)), m_window(window) {}
    void SetStatusText(const std::string& text) override {
        auto show = m_show;
        const QString t = QString::fromStdString(text);
        PostToWindow(m_window, [show, t] { show(t); });
    }

  private:
    std::function<void(QString)> m_show;
    QObject* m_window;
};

}  // namespace

// The status line as the window's own thread sets it: through the member and the data exchange,
// like every other text of the window.
class CQuorvaneDlg::CDialogStatus : public StatusSink {
  public:
    explicit CDialogStatus(CQuorvaneDlg* dlg) : m_dlg(dlg) {}
    void SetStatusText(const std::string& text) override {
        m_dlg->m_strStatus = QString::fromStdString(text);
        m_dlg->m_strStatusDetail.clear();
        m_dlg->DoDataExchange(false);
    }

  private:
    CQuorvaneDlg* m_dlg;
};

void CQuorvaneDlg::MakeWorkerSinks() {
    m_progressSink = std::make_unique<CQueuedProgress>(this, m_pProgress, &m_workerProgressHook);
    m_statusSink = std::make_unique<CQueuedStatus>([this](QString t) { SetStatusLine(t, QString()); }, this);
    m_dialogStatus = std::make_unique<CDialogStatus>(this);
}

CQuorvaneDlg::~CQuorvaneDlg() {
    // The window is closed only after the worker has ended; should it be torn down another way,
    // stop the format and wait, since the worker uses this object.
    if (m_hFormatThread.joinable()) {
        m_create->Cancel();
        m_hFormatThread.join();
    }
}

void CQuorvaneDlg::StartFormat() {
    m_strStatusDetail.clear();
    m_create->BeginFormat();
    m_pProgress->setRange(0, 100);
    m_pProgress->setValue(0);
    if (m_hFormatThread.joinable()) m_hFormatThread.join();
    m_bWorkerActive.store(true);
    m_hFormatThread = std::thread(&CQuorvaneDlg::FormatThreadProc, this);
    m_btnStart->setText(QTr(kStopCaption));
    m_btnStart->setEnabled(true);
    SetStartTip(QTr(kStopTip));
    m_bFormatting = true;
    RefreshDriveMap();
}

void CQuorvaneDlg::AskToStopFormat() {
    if (!m_pMessages->AskOkCancel(Tr(kStopQuestion))) return;
    m_create->Cancel();
    if (m_bWorkerActive.load()) {
        m_strStatus = QTr(kStopping);
        m_strStatusDetail.clear();
        DoDataExchange(false);
        return;
    }
    // The worker ended while the question was open.
    m_strStatus.clear();
    m_strStatusDetail.clear();
    DoDataExchange(false);
    m_btnStart->setText(QTr(kStartCaption));
    if (m_hFormatThread.joinable()) m_hFormatThread.join();
    m_bFormatting = false;
}

bool CQuorvaneDlg::FormatStopRequested() const {
    return m_create && m_create->CancelRequested();
}

void CQuorvaneDlg::FormatThreadProc() {
    // The operation was settled before the worker started, and nothing changes it while the
    // worker runs: the map may be rebuilt meanwhile.
    const int rc = m_create->Format(m_progressSink.get(), m_statusSink.get());
    // The window restores itself on its own thread; this thread only tells it and ends.
    PostToWindow(this, [this, rc] { OnFormatDone(rc); });
    m_bWorkerActive.store(false);
}

void CQuorvaneDlg::OnFormatDone(int result) {
    // The worker posted this as its last act; joining only collects a thread that has returned.
    if (m_hFormatThread.joinable()) m_hFormatThread.join();
    SetStatusLine(QString(), QString());
    m_strStatus.clear();
    m_strStatusDetail.clear();
    m_btnStart->setText(QTr(kStartCaption));
    m_btnStart->setEnabled(false);
    m_cmbDrive->setEnabled(true);
    m_bFormatting = false;
    SetStartTip(QTr(kStartTip));
    // The map as the format left it: the new volume with its file system, nothing selected.
    RefreshDriveMap();
    // Queued behind any failure messages the worker sent before it ended, so the chain stays in order.
    m_create->ReportOutcome(result);
    emit FormatFinished(result);
}

}  // namespace qv
