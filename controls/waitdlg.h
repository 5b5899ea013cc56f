// The small box that asks the operator to wait while a slow drive operation blocks the window.
#pragma once

#include <QDialog>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace qv {

// CWaitDlg is the modeless box of template 130: the caption "Please wait..." and one centred text,
// "Updating...", in a bold 9-point Gothic face (in Japanese "しばしお待ちください・・・" and
// "更新中です"); no close button and no way to cancel. Its owner shows it with Create, runs the slow
// operation on the same thread, then calls DestroyWindow and deletes it:
//     auto* wait = new CWaitDlg;
//     wait->Create();
//     ... the slow operation ...
//     wait->DestroyWindow();
//     delete wait;
// Create returns only after the box has been painted on the screen, since the box neither repaints
// nor reacts while the operation runs. An owner whose operation runs on a worker thread (the About
// box's update check) shows it the same way and keeps its own thread free meanwhile.
class CWaitDlg : public QDialog {
    Q_OBJECT
  public:
    enum { IDD = 130 };

    explicit CWaitDlg(QWidget* pParent = nullptr);

    // Shows the box centred in the screen's working area and paints it; false for another template.
    bool Create(int nIDTemplate = IDD, QWidget* pParentWnd = nullptr);
    // Takes the box off the screen.
    void DestroyWindow();

    // Dialog units of the box's font in pixels, as its template is laid out in them.
    QSize BaseUnits() const;
    // The width the caption needs on a title bar: the box is never narrower.
    int TitleWidth() const;
    bool HasPainted() const { return m_bPainted; }
    QLabel* TextLabel() const { return m_pText; }

    // For an operation that runs on a worker and can be stopped: before Create, grows the box below
    // its text by a progress bar (0 to 1000) and a Stop button that calls onStop once, and makes it
    // modal to the application, so that the window behind takes no commands meanwhile. text, when
    // given, replaces "Updating...".
    void AddProgress(const QString& text, std::function<void()> onStop);
    void SetProgress(int permille);
    QProgressBar* ProgressBar() const { return m_pProgress; }
    QPushButton* StopButton() const { return m_pStop; }

    void reject() override {}  // Escape does not close the box

  protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QLabel* m_pText;
    QProgressBar* m_pProgress = nullptr;
    QPushButton* m_pStop = nullptr;
    bool m_bPainted = false;
    bool m_bDestroying = false;
};

}  // namespace qv
