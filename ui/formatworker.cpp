// The main window's format worker: the thread that formats a new partition, the sinks through
// which it reaches the progress bar and the status line, and Stop.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>
#include <cstdint>

#include "controls/qtr.h"
#include "engine/present.h"
#include "ui/dialogparts.h"
#include "ui/quorvanedlg.h"

namespace qv {

namespace {

// The progress bar, reached from the worker through queued calls only.
class CQueuedProgress : public ProgressSink {
  public:
    CQueuedProgress(QObject* window, QProgressBar* bar, const std::function<void()>* hook,
                    std::function<void()> holdPoint)
        : m_window(window), m_bar(bar), m_hook(hook), m_holdPoint(std::move(holdPoint)) {}
    void SetRange32(int lower, int upper) override {
        QPointer<QProgressBar> bar(m_bar);
        PostToWindow(m_window, [bar, lower, upper] {
            if (bar) bar->setRange(lower, upper);
        });
    }
    void SetStep(int) override {}
    void SetPos(int pos) override {
        if (*m_hook) (*m_hook)();
        // The writer reports each piece when it is done, before it sends the next.
        m_holdPoint();
        QPointer<QProgressBar> bar(m_bar);
        PostToWindow(m_window, [bar, pos] {
            if (bar) bar->setValue(pos);
        });
    }

  private:
    QObject* m_window;
    QProgressBar* m_bar;
    const std::function<void()>* m_hook;
    std::function<void()> m_holdPoint;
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
    m_progressSink = std::make_unique<CQueuedProgress>(this, m_pProgress, &m_workerProgressHook,
                                                       [this] { WaitWhileHeld(); });
    // The worker's status goes into the member the data exchange shows too, so a refresh while
    // the format runs shows it again rather than an older one.
    m_statusSink = std::make_unique<CQueuedStatus>(
        [this](QString t) {
            m_strStatus = t;
            m_strStatusDetail.clear();
            SetStatusLine(t, QString());
        },
        this);
    connect(m_pProgress, &QProgressBar::valueChanged, this, [this](int value) {
        if (m_bFormatting) ShowProgressFigures(value);
    });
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
    // Where the new partition starts: once the map is read again, the information line names the
    // volume being formatted rather than the free space it was made in.
    const int selected = m_wndMap.GetSelectedIndex();
    const uint64_t madeFrom = selected >= 0 && size_t(selected) < m_regions.size()
                                  ? m_regions[size_t(selected)].startBytes
                                  : UINT64_MAX;
    const uint64_t madeTo =
        selected >= 0 && size_t(selected) < m_regions.size() ? m_regions[size_t(selected)].endBytes : 0;
    m_pProgress->setRange(0, 100);
    m_pProgress->setValue(0);
    m_timeLeft.Start(100, 0.0);
    m_formatClock.start();
    m_pProgress->setFormat(QStringLiteral("%p%"));
    m_pProgress->setTextVisible(true);
    // What the format was started with stays as it was, and looks it: nothing there can change it.
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_edtSize, m_spinSize, m_edtVolumeLabel, m_chkQuickFormat})
        w->setEnabled(false);
    if (m_hFormatThread.joinable()) m_hFormatThread.join();
    m_bWorkerActive.store(true);
    m_hFormatThread = std::thread(&CQuorvaneDlg::FormatThreadProc, this);
    m_btnStart->setText(QTr(kStopCaption));
    m_btnStart->setEnabled(true);
    SetStartTip(QTr(kStopTip));
    m_bFormatting = true;
    RefreshDriveMap();
    for (const MapRegion& r : m_regions) {
        if (r.kind == RegionKind::Partition && r.startBytes >= madeFrom && r.startBytes < madeTo) {
            m_strPartitionInfo =
                QString::fromStdString(RegionLabel(r)) + QString::asprintf("  %0.2f GB", r.size * 0.01);
            DoDataExchange(false);
            break;
        }
    }
}

void CQuorvaneDlg::ShowProgressFigures(int value) {
    const int lower = m_pProgress->minimum(), upper = m_pProgress->maximum();
    if (upper <= lower) return;
    const double now = double(m_formatClock.elapsed()) / 1000.0;
    // A new run of the bar (another range, or back at its start) starts the estimate afresh.
    if (m_timeLeft.Total() != uint64_t(upper - lower) || value == lower)
        m_timeLeft.Start(uint64_t(upper - lower), now);
    m_timeLeft.Update(uint64_t(std::max(0, value - lower)), now);
    const int left = m_timeLeft.SecondsLeft(now);
    QString text = QStringLiteral("%p%");
    if (left >= 0 && value < upper) {
        const QString clock = left >= 3600
                                  ? QString::asprintf("%d:%02d:%02d", left / 3600, left / 60 % 60, left % 60)
                                  : QString::asprintf("%d:%02d", left / 60, left % 60);
        text += QStringLiteral("  ") + QString::fromStdString(Format(Tr("%1 left"), clock.toStdString()));
    }
    m_pProgress->setFormat(text);
}

bool CQuorvaneDlg::AskStopWithWorkerHeld() {
    {
        const std::lock_guard lock(m_holdMutex);
        m_bHoldWorker = true;
    }
    const bool stop = m_pMessages->AskOkCancel(Tr(kStopQuestion));
    // The flag is set before the worker is let go, so the piece it would write next is not written.
    if (stop) m_create->Cancel();
    {
        const std::lock_guard lock(m_holdMutex);
        m_bHoldWorker = false;
    }
    m_holdCv.notify_all();
    return stop;
}

void CQuorvaneDlg::WaitWhileHeld() {
    std::unique_lock lock(m_holdMutex);
    m_holdCv.wait(lock, [this] { return !m_bHoldWorker; });
}

void CQuorvaneDlg::AskToStopFormat() {
    if (!AskStopWithWorkerHeld()) return;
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
    m_pProgress->setTextVisible(false);
    SetStartTip(QTr(kStartTip));
    // The map as the format left it: the new volume with its file system, nothing selected.
    RefreshDriveMap();
    // Queued behind any failure messages the worker sent before it ended, so the chain stays in order.
    m_create->ReportOutcome(result);
    emit FormatFinished(result);
}

}  // namespace qv
