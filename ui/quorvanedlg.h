// The main window: the drive list, the partition map, the format controls and the usage chart,
// with the commands that change a drive and the worker thread that formats a new partition. Its
// parts live in files by job: the window's state and selection (quorvanedlg.cpp), building the
// controls (dialoglayout.cpp), the drive list (drivelist.cpp), the commands (commands.cpp) and
// the format worker (formatworker.cpp).
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controls/percentagectrl.h"
#include "controls/usagechart.h"
#include "controls/xpgroupbox.h"
#include "engine/device/hotplug.h"
#include "engine/dialogstate.h"
#include "engine/operations.h"
#include "engine/physicaldisk.h"
#include "engine/scan.h"
#include "engine/timeleft.h"
#include "ui/dialogsinks.h"
#include "ui/resource.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QSpinBox;
class QTimer;

namespace qv {

// How the window is started: the disk images listed after the machine's drives, and where its
// message boxes go.
struct DialogOptions {
    std::vector<std::string> imageFiles;
    uint32_t imageSectorBytes = 512;
    // false: the drive list holds the image files only (tests keep the host's disks out).
    bool machineDisks = true;
    // When set, only the machine's drives it accepts (by device path) are listed; image files
    // always are. Tests keep the list to the loop devices they made themselves.
    std::function<bool(const std::string& devicePath)> driveFilter;
    // null: real message boxes.
    MessageSink* messages = nullptr;
};

class CQuorvaneDlg : public QDialog {
    Q_OBJECT
  public:
    enum { IDD = IDD_QUORVANE_DIALOG };

    explicit CQuorvaneDlg(const DialogOptions& options = {}, QWidget* pParent = nullptr);
    ~CQuorvaneDlg() override;

    // Writes the members to the controls (false) or reads and validates them (true). A size that
    // is not a whole number, or a label the volume cannot hold, fails with a message and false.
    bool DoDataExchange(bool bSaveAndValidate);
    bool UpdateData(bool bSaveAndValidate = true) { return DoDataExchange(bSaveAndValidate); }

    bool OnInitDialog();
    void RefreshDriveMap();
    int OnSelectChanged(CPercentageCtrl* wParam, int lParam);

    void OnStart();
    void OnDeletePartition();
    void OnInitializeDrive();
    void OnRefresh();
    // The right-click menu's "Check capacity": the check of the shown drive (ui/capacitycheck.h).
    void OnCheckCapacity();

    // The drive list's entry that is shown, and the device path behind it ("" when none).
    std::string SelectedDevicePath() const;
    // Whether the format worker is still running (what the thread's exit code told).
    bool IsWorkerActive() const { return m_bWorkerActive.load(); }
    // Whether Stop (or closing the window) asked the running or last format to stop.
    bool FormatStopRequested() const;
    // The regions of the map, in map order, with the byte extents the scan found.
    const std::vector<MapRegion>& Regions() const { return m_regions; }

    // Clicks the middle of a map region with the mouse, as the operator does; false when the region
    // is too narrow to hit.
    bool ClickRegion(int index);

    // Members, as the window's data exchange knows them.
    CPercentageCtrl m_wndMap;
    QIcon m_hIcon;
    QStringList m_arrDeviceIds;
    bool m_bWin2000 = false;
    QComboBox* m_cmbDrive = nullptr;
    QString m_strPartitionInfo;
    QPushButton* m_btnStart = nullptr;
    QPushButton* m_btnDelete = nullptr;
    QString m_strVolumeLabel;
    uint32_t m_nSizeMB = 0;
    uint32_t m_nMaxSizeMB = 0;
    uint32_t m_nMinSizeMB = 0;
    bool m_bQuickFormat = false;
    QLineEdit* m_edtVolumeLabel = nullptr;
    QLineEdit* m_edtSize = nullptr;
    QCheckBox* m_chkQuickFormat = nullptr;
    CPhysicalDisk m_disk;
    std::string m_strVolumePath;
    QProgressBar* m_pProgress = nullptr;
    bool m_bFormatting = false;
    QString m_strMaxSize;
    QString m_strMinSize;
    QSpinBox* m_spinSize = nullptr;
    CDriveInfo* m_driveInfo = nullptr;
    CXPGroupBox* m_grpFormat = nullptr;
    QString m_strStatus;
    QPushButton* m_btnInitDrive = nullptr;
    QPushButton* m_btnRefresh = nullptr;

    // Called on the worker thread at each progress step of the data area, before the window hears
    // of it. Tests hold the worker there to act while a format is certainly running.
    std::function<void()> m_workerProgressHook;

  signals:
    // Every text the status line (control 1017) shows, in order.
    void StatusShown(const QString& text);
    // The drive list was read again after drives came, went or changed.
    void DriveListRead();
    // The worker has ended and the window is restored.
    void FormatFinished(int result);

  public:
    // Escape and the close box: waits for a running format to stop first.
    void reject() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    // One entry of the drive list: the text shown ("model  /dev/sdb") and the device path.
    struct DriveEntry {
        QString text;
        QString name;
        QString size;  // "14.91 GB"; empty where unknown
        QString path;
    };
    // The drives to list, the machine's first, then the image files; false with the failure's text
    // when the list cannot be read.
    bool ReadDriveList(std::vector<DriveEntry>* drives, std::string* error) const;
    // Shows the entries, keeping the drive shown selected while it is among them (the first entry
    // otherwise). True when the drive shown is no longer the one that was: its map must be read.
    bool ApplyDriveList(const std::vector<DriveEntry>& drives);
    void OnDriveEvents();
    void OnDrivesChanged();
    // Mounts and unmounts made outside the window: the shown drive's commands follow them.
    void WatchMounts();
    void OnMountsChanged();

    // Builds the controls where the layout places them (ui/dialoglayout.cpp).
    void BuildControls();
    // The sinks through which the format worker reaches the window (ui/formatworker.cpp).
    void MakeWorkerSinks();
    void CreateMap(const QRect& pixels);
    void AddErrorEntry(const std::string& error);
    int ScanDrive(int nDrive, std::string& strError);
    // Shows a status text; detail (the reason in full) becomes its tip.
    void SetStatusLine(const QString& text, const QString& detail);
    // Steps the size field by whole MB as the up-down's arrows do.
    void StepSize(int steps);
    void SetStartTip(const QString& text);
    void UpdateDriveInUse();
    // The shown drive's status as the dialog state is decided from, and the state applied.
    DriveStatus CurrentDriveStatus() const;
    void ApplyDialogState(const DialogState& state);
    // Offers to unmount the shown drive's mounted volumes (never those the system needs), once
    // until another drive is shown; after an answer of yes the drive is shown afresh.
    void OfferUnmount();
    // Start: writes the new partition and finds its volume (ui/commands.cpp); false when nothing
    // is to be formatted.
    bool CreatePartitionToFormat();
    // Starts the worker that formats the new volume, and the button becomes Stop.
    void StartFormat();
    // Stop: asks, then stops the running format.
    void AskToStopFormat();
    // Asks the Stop question with the worker held before its next write, so nothing more is
    // written while the user decides; on OK the format is told to stop before the worker goes on.
    bool AskStopWithWorkerHeld();
    // Called by the worker between two writes: waits while the Stop question is open.
    void WaitWhileHeld();
    void FormatThreadProc();
    // The progress bar's figures while a format runs: the percentage, and the time left once the
    // rate is known.
    void ShowProgressFigures(int value);
    void OnFormatDone(int result);
    void EndCommandWait(bool enable);

    DialogOptions m_options;
    std::unique_ptr<CBoxMessages> m_boxes;
    MessageSink* m_pMessages;
    std::unique_ptr<CThreadMessages> m_threadMessages;
    std::unique_ptr<dev::SystemDeviceProvider> m_provider;
    std::unique_ptr<dev::DriveMonitor> m_monitor;
    QSocketNotifier* m_monitorNotifier = nullptr;
    // Reads the list once a burst of events has settled, and again later while the window is busy.
    QTimer* m_driveListTimer = nullptr;
    // Checks the shown drive's mounts again once a burst of mount-table changes has settled.
    QTimer* m_mountsTimer = nullptr;
    // The shown drive's medium changed: its map is read again with the list.
    bool m_bSelectedMediaChanged = false;
    // Commands and map rebuilds running (nested through their message boxes and wait box).
    int m_nBusy = 0;
    std::vector<MapRegion> m_regions;
    // Why the last scan failed, for its error entry.
    ScanFailure m_scanFailure = ScanFailure::None;
    // The drive the last scan opened, also when its table could not be read.
    dev::DriveKey m_scanDrive;
    std::string m_strScanPath;
    // Of a drive the last scan could not read: its size where the system knows it (hundredths of
    // a GB, 0 when it does not), and the system's reason ("Operation not permitted").
    uint32_t m_scanErrorSize = 0;
    std::string m_strScanCause;
    bool m_bInitialised = false;
    bool m_bCreating = false;
    // A file system on the shown drive is mounted: its partition table cannot be changed now.
    bool m_bDriveMounted = false;
    // The status line's reason in full, its tooltip; empty when the line says all.
    QString m_strStatusDetail;
    std::string m_strUnmountAsked;  // the drive whose volumes the user was last asked about
    char m_chSystemDrive = 'C';
    QLabel* m_stcPartitionInfo = nullptr;
    QLabel* m_stcMaxSize = nullptr;
    QLabel* m_stcMinSize = nullptr;
    QLabel* m_stcStatus = nullptr;

    std::thread m_hFormatThread;
    std::atomic<bool> m_bWorkerActive{false};
    // Set while the Stop question is open: the worker waits in WaitWhileHeld.
    std::mutex m_holdMutex;
    std::condition_variable m_holdCv;
    bool m_bHoldWorker = false;
    // The time the running format has left, from the progress the worker reports.
    CTimeLeft m_timeLeft;
    QElapsedTimer m_formatClock;
    // The create and format that Start runs; its worker runs the format step.
    std::unique_ptr<CCreateAndFormat> m_create;
    // The worker's progress bar and status line, reached through queued calls.
    std::unique_ptr<ProgressSink> m_progressSink;
    std::unique_ptr<StatusSink> m_statusSink;
    // The status line as the window's own thread sets it.
    class CDialogStatus;
    std::unique_ptr<StatusSink> m_dialogStatus;
};

}  // namespace qv
