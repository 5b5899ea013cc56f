#include "ui/capacitycheck.h"

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <thread>

#include "controls/qtr.h"
#include "controls/waitdlg.h"
#include "engine/capacitycheck.h"

namespace qv {

namespace {

// The worker's progress, read by the window's timer: the worker never touches a widget.
class AtomicProgress : public ProgressSink {
  public:
    void SetRange32(int lower, int upper) override {
        m_lower = lower;
        m_upper = upper;
    }
    void SetStep(int) override {}
    void SetPos(int pos) override {
        if (m_upper > m_lower) m_permille.store(1000 * (pos - m_lower) / (m_upper - m_lower));
    }
    int Permille() const { return m_permille.load(); }

  private:
    std::atomic<int> m_lower{0}, m_upper{0}, m_permille{0};
};

}  // namespace

bool RunCapacityCheck(QWidget* parent, const std::string& drivePath, const dev::OpenOptions& options,
                      MessageSink& messages) {
    if (drivePath.empty()) return false;
    CCapacityCheck check(messages);
    if (!check.Open(drivePath, options)) return false;
    if (!messages.AskOkCancel(check.Question())) return false;

    CWaitDlg wait(parent);
    wait.AddProgress(QTr("Checking the capacity..."), [&check] { check.Cancel(); });
    wait.Create();
    AtomicProgress progress;
    std::atomic<bool> done{false};
    int rc = 1;
    std::thread worker([&] {
        rc = check.Run(&progress);
        done.store(true);
    });
    // The window stays drawn and the Stop button answers while the worker runs; the wait box is
    // modal, so nothing else in the window can be started meanwhile.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        wait.SetProgress(progress.Permille());
        if (done.load()) loop.quit();
    });
    poll.start(50);
    loop.exec();
    worker.join();
    wait.DestroyWindow();
    if (rc != 0) return false;
    messages.ShowMessage(
        check.GetResult().finding.verdict == cap::Verdict::Genuine || check.GetResult().stopped
            ? MsgIcon::Information
            : MsgIcon::Warning,
        check.Summary());
    return true;
}

}  // namespace qv
