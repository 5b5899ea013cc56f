#include "ui/quorvanedlg.h"

#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "controls/balloontip.h"
#include "controls/gdi.h"
#include "controls/qtr.h"
#include "controls/waitdlg.h"
#include "engine/device/device.h"
#include "engine/device/error.h"
#include "engine/device/hotplug.h"
#include "engine/device/sysfs.h"
#include "engine/dialogstate.h"
#include "engine/fat32.h"
#include "engine/letters.h"
#include "engine/present.h"
#include "ui/dialogparts.h"
#include "ui/drivelist.h"
#include "ui/regionlook.h"
#include "update/aboutdlg.h"

namespace qv {

CQuorvaneDlg::CQuorvaneDlg(const DialogOptions& options, QWidget* pParent)
    : QDialog(pParent), m_wndMap(nullptr), m_options(options) {
    m_boxes = std::make_unique<CBoxMessages>(this);
    m_pMessages = m_options.messages ? m_options.messages : m_boxes.get();
    m_threadMessages = std::make_unique<CThreadMessages>(this, m_pMessages);
    dev::OpenOptions deviceOptions;
    deviceOptions.imageSectorBytes = m_options.imageSectorBytes;
    m_provider = std::make_unique<dev::SystemDeviceProvider>(deviceOptions);
    m_disk.SetDeviceProvider(m_provider.get());
    m_disk.SetMessageSink(m_threadMessages.get());
    m_disk.SetJournal(true);
    m_hIcon = LoadAppIcon();
    BuildControls();
    MakeWorkerSinks();
}

static bool StatusTextFits(const QLabel* line, const QString& text) {
    const QRect room = line->contentsRect();
    const QRect need = line->fontMetrics().boundingRect(QRect(0, 0, room.width(), INT_MAX / 2),
                                                        Qt::TextWordWrap | line->alignment(), text);
    return need.width() <= room.width() && need.height() <= room.height();
}

void CQuorvaneDlg::SetStatusLine(const QString& text, const QString& detail) {
    // The line wraps within the group; its tip holds the reason in full: the detail with its
    // figures, or the text itself where even two lines cannot hold it.
    m_stcStatus->setToolTip(!detail.isEmpty()                   ? detail
                            : StatusTextFits(m_stcStatus, text) ? QString()
                                                                : text);
    if (m_stcStatus->text() == text) return;
    m_stcStatus->setText(text);
    emit StatusShown(text);
}

bool CQuorvaneDlg::DoDataExchange(bool bSaveAndValidate) {
    if (!bSaveAndValidate) {
        m_stcPartitionInfo->setText(m_strPartitionInfo);
        m_edtVolumeLabel->setText(m_strVolumeLabel.left(11));
        m_edtSize->setText(QString::number(m_nSizeMB));
        m_chkQuickFormat->setChecked(m_bQuickFormat);
        m_stcMaxSize->setText(m_strMaxSize);
        m_stcMinSize->setText(m_strMinSize);
        SetStatusLine(m_strStatus, m_strStatusDetail);
        return true;
    }
    m_strPartitionInfo = m_stcPartitionInfo->text();
    const QString label = m_edtVolumeLabel->text();
    if (label.size() > 11) {
        m_pMessages->ShowMessage(MsgIcon::Warning, Tr("Enter no more than 11 characters."));
        m_edtVolumeLabel->setFocus();
        return false;
    }
    // The label must be one the volume can hold; finding out after the partition was written
    // would leave an unformatted partition behind.
    if (const auto encoded = EncodeVolumeLabel(label.toStdString()); !encoded) {
        m_pMessages->ShowMessage(MsgIcon::Warning, encoded.error().Message());
        m_edtVolumeLabel->setFocus();
        return false;
    }
    m_strVolumeLabel = label;
    // A whole number that fits 32 bits unsigned, nothing else: no sign, no blanks, not empty.
    const QString sizeText = m_edtSize->text();
    bool ok = !sizeText.isEmpty();
    for (QChar c : sizeText) ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const qulonglong size = ok ? sizeText.toULongLong(&ok) : 0;
    if (!ok || size > 0xFFFFFFFFull) {
        m_pMessages->ShowMessage(MsgIcon::Warning, Tr("Enter a positive whole number."));
        m_edtSize->setFocus();
        m_edtSize->selectAll();
        return false;
    }
    m_nSizeMB = uint32_t(size);
    m_bQuickFormat = m_chkQuickFormat->isChecked();
    m_strMaxSize = m_stcMaxSize->text();
    m_strMinSize = m_stcMinSize->text();
    m_strStatus = m_stcStatus->text();
    return true;
}

void CQuorvaneDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!m_bInitialised) {
        m_bInitialised = true;
        OnInitDialog();
    }
}

namespace {

// The size of a drive that could not be opened, as the system knows it without opening it: a
// block device's from sysfs, an image file's from the file; 0 when neither tells.
uint64_t SizeWithoutOpening(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return uint64_t(st.st_size);
    if (!S_ISBLK(st.st_mode)) return 0;
    const std::string sectors = dev::BlockAttribute(dev::BlockNameOf(st.st_rdev), "size");
    // sysfs counts a block device's size in 512-byte units, whatever its sector size.
    return sectors.empty() ? 0 : std::strtoull(sectors.c_str(), nullptr, 10) * 512;
}

}  // namespace

void CQuorvaneDlg::AddErrorEntry(const std::string& error) {
    const uint32_t size = m_scanErrorSize;
    MapRegion region = ErrorRegion(error, size, m_scanFailure);
    m_wndMap.AddItem(size, -1, QString::fromStdString(RegionLabel(region)), RegionColor(region));
    region.cause = m_strScanCause;
    // A table that cannot be read is initialised on the drive that was read, and no other.
    region.drive = m_scanDrive;
    if (m_scanDrive.Known()) region.drivePath = m_strScanPath;
    m_regions.push_back(region);
}

int CQuorvaneDlg::ScanDrive(int nDrive, std::string& strError) {
    m_regions.clear();
    // A list whose paths could not be read has no drive to open.
    m_scanFailure = ScanFailure::None;
    m_scanDrive = dev::DriveKey{};
    m_scanErrorSize = 0;
    m_strScanCause.clear();
    if (nDrive < 0 || nDrive >= m_arrDeviceIds.size()) {
        strError = Format(Tr("Unable to open %1"), "");
        m_scanFailure = ScanFailure::CannotOpen;
        return 1;
    }
    dev::OpenOptions options;
    options.imageSectorBytes = m_options.imageSectorBytes;
    // Looking needs no write access; the commands open the drive for writing themselves.
    options.readOnly = true;
    ScanOptions scanOptions;
    scanOptions.open = options;
    // The questions name each volume by its label too.
    scanOptions.probeVolumes = true;
    auto scan = ScanDriveMap(m_arrDeviceIds[nDrive].toStdString(), scanOptions, *m_pMessages);
    m_strScanPath = m_arrDeviceIds[nDrive].toStdString();
    if (!scan) {
        m_scanFailure = scan.error().failure;
        m_scanDrive = scan.error().drive;
        strError = scan.error().Message();
        if (m_scanFailure == ScanFailure::CannotOpen && scan.error().code != 0)
            m_strScanCause = dev::SystemErrorText(scan.error().code);
        const uint64_t bytes = SizeWithoutOpening(m_strScanPath);
        m_scanErrorSize =
            uint32_t(std::min<double>(UINT32_MAX, double(bytes) / double(1u << 30) * 100 + 0.5));
        return 1;
    }
    std::vector<MapRegion> regions = std::move(scan).value();
    if (!regions.empty()) m_scanDrive = regions.front().drive;
    for (const MapRegion& r : regions) {
        const int i =
            m_wndMap.AddItem(r.size, r.MapData(), QString::fromStdString(RegionLabel(r)), RegionColor(r));
        if (r.kind == RegionKind::Free) m_wndMap.SetItemUnallocated(i);
    }
    m_regions = std::move(regions);
    return 0;
}

void CQuorvaneDlg::UpdateDriveInUse() {
    m_bDriveMounted = false;
    const std::string path = SelectedDevicePath();
    if (path.empty()) return;
    dev::OpenOptions options;
    options.imageSectorBytes = m_options.imageSectorBytes;
    options.readOnly = true;
    std::unique_ptr<dev::Drive> drive = dev::OpenDriveDevice(path, options);
    m_bDriveMounted = drive && drive->HasMountedFilesystem();
}

DriveStatus CQuorvaneDlg::CurrentDriveStatus() const {
    DriveStatus d;
    d.devicePath = SelectedDevicePath();
    d.mounted = m_bDriveMounted;
    d.formatting = m_bFormatting;
    d.systemLetter = m_chSystemDrive;
    return d;
}

void CQuorvaneDlg::ApplyDialogState(const DialogState& s) {
    m_btnStart->setEnabled(s.start);
    m_btnDelete->setEnabled(s.del);
    m_btnInitDrive->setEnabled(s.init);
    if (!s.applyFormatGroup) {
        DoDataExchange(false);
        return;
    }
    m_grpFormat->SetBackgroundColor(s.band ? RGB(255, 255, 0) : GetSysColor(COLOR_BTNFACE),
                                    GetSysColor(COLOR_BTNFACE));
    m_nMaxSizeMB = s.maxSizeMB;
    m_nMinSizeMB = s.minSizeMB;
    m_strMaxSize = QString::fromStdString(s.maxText);
    m_strMinSize = QString::fromStdString(s.minText);
    if (s.band) {
        m_spinSize->setRange(int(std::min<uint32_t>(s.minSizeMB, INT32_MAX)),
                             int(std::min<uint32_t>(s.maxSizeMB, INT32_MAX)));
        m_spinSize->setValue(int(std::min<uint32_t>(s.sizeMB, INT32_MAX)));
    } else {
        m_spinSize->setRange(0, 0);
    }
    m_nSizeMB = s.sizeMB;
    m_edtVolumeLabel->setEnabled(s.fields);
    m_edtSize->setEnabled(s.fields);
    m_chkQuickFormat->setEnabled(s.fields);
    m_strPartitionInfo = QString::fromStdString(s.info);
    if (s.chartFormattable) {
        m_driveInfo->setWindowTitle(QTr("Ready to format"));
        // Free space has no usage to show; the chart shows nothing rather than the figures of the
        // region selected before (which a count still running would otherwise bring in later).
        m_driveInfo->SetRootPath(std::string());
    } else {
        m_driveInfo->SetVolume(s.chartVolume, s.chartRoot);
    }
    m_strStatus = QString::fromStdString(s.status);
    m_strStatusDetail = QString::fromStdString(s.statusDetail);
    DoDataExchange(false);
}

bool CQuorvaneDlg::OnInitDialog() {
    DoDataExchange(false);
    setWindowIcon(m_hIcon);

    m_grpFormat->SetGroupStyle(1);
    m_grpFormat->SetBackgroundColor(GetSysColor(COLOR_BTNFACE), GetSysColor(COLOR_BTNFACE));
    m_grpFormat->SetFontBold(true);
    m_grpFormat->SetTitleTextColor(RGB(16, 140, 231)).SetFontBold(true);

    std::vector<DriveEntry> drives;
    std::string error;
    if (!ReadDriveList(&drives, &error)) m_pMessages->ShowMessage(MsgIcon::Warning, error);
    ApplyDriveList(drives);
    if (m_cmbDrive->count() > 0) m_cmbDrive->setCurrentIndex(0);
    // Drives that come and go (a stick plugged in, a card changed, a loop device set up) are
    // followed as they do; without an event source the list is read again on "Refresh" only.
    m_monitor = std::make_unique<dev::DriveMonitor>();
    if (m_monitor->Open()) {
        m_monitorNotifier = new QSocketNotifier(m_monitor->Fd(), QSocketNotifier::Read, this);
        connect(m_monitorNotifier, &QSocketNotifier::activated, this, &CQuorvaneDlg::OnDriveEvents);
        m_driveListTimer = new QTimer(this);
        m_driveListTimer->setSingleShot(true);
        connect(m_driveListTimer, &QTimer::timeout, this, &CQuorvaneDlg::OnDrivesChanged);
    }

    WatchMounts();

    CreateMap(kMapRect);

    AddControlToolTip(this, QTr("Choose the drive to format"), IDC_DRIVE, true, false);
    AddControlToolTip(this, QTr("Enter a size within the range above"), IDC_SIZE, true, false);
    AddControlToolTip(this, QTr("May be left blank"), IDC_VOLUMELABEL, true, false);
    AddControlToolTip(this, QTr("Finishes at once: the data area is not cleared"), IDC_QUICKFORMAT, true,
                      false);
    AddControlToolTip(this, QTr("Use only when the drive's partition table is broken"), IDC_INITDRIVE, true,
                      false);
    AddControlToolTip(this, QTr(kMapTip), IDC_MAP, true, false);

    std::string strError;
    const bool scanned = ScanDrive(0, strError) == 0;
    if (!scanned) AddErrorEntry(strError);
    m_wndMap.update();

    UpdateDriveInUse();
    ApplyDialogState(DecideDialogState(m_regions, -1, CurrentDriveStatus()));
    // The drive shown first is the one the user starts with: offered for unmounting like a drive
    // they pick, once the window is up.
    QTimer::singleShot(0, this, [this] {
        if (m_nBusy == 0 && !m_bFormatting && !m_bCreating) OfferUnmount();
    });
    return true;
}

void CQuorvaneDlg::RefreshDriveMap() {
    const CBusy busy(m_nBusy);
    m_wndMap.RemoveAllItems();
    m_regions.clear();
    CreateMap(kMapRect);
    // The map widget lives on across rebuilds, and its tooltip with it; its selection goes with
    // the old map, as it would with a window made anew.
    m_wndMap.ClearSelection();

    CWaitDlg* wait = nullptr;
    if (!m_bFormatting) {
        wait = new CWaitDlg;
        wait->Create();
    }
    std::string strError;
    const bool scanned = ScanDrive(m_cmbDrive->currentIndex(), strError) == 0;
    if (!scanned) AddErrorEntry(strError);
    m_wndMap.update();

    // While our own worker formats, its exclusive hold on the volume would read as another
    // program's; what was found before the format still holds.
    if (!m_bFormatting) UpdateDriveInUse();
    if (wait) {
        wait->DestroyWindow();
        delete wait;
    }
    // Nothing is selected in the new map: the group, the information line and the chart show
    // that, not what the old map had.
    ApplyDialogState(DecideDialogState(m_regions, -1, CurrentDriveStatus()));
}

int CQuorvaneDlg::OnSelectChanged(CPercentageCtrl* wParam, int lParam) {
    if (wParam != &m_wndMap || m_bFormatting || m_bCreating) return 0;

    const DialogState state = DecideDialogState(m_regions, lParam, CurrentDriveStatus());
    if (state.band) SetStartTip(QTr(kStartTip));
    ApplyDialogState(state);
    // The size field shows 0 beside a partition; what Start would take is the maximum.
    m_nSizeMB = m_nMaxSizeMB;
    return 0;
}

void CQuorvaneDlg::SetStartTip(const QString& text) {
    RemoveControlToolTip(this, IDC_START);
    AddControlToolTip(this, text, IDC_START, true, true);
}

bool CQuorvaneDlg::ClickRegion(int index) {
    const int n = m_wndMap.GetItemCount();
    if (index < 0 || index >= n) return false;
    // The middle of the region as drawn.
    const QRect drawn = m_wndMap.ItemRect(index);
    if (drawn.width() < 3) return false;
    const QPointF pos = QPointF(drawn.center());
    const QPointF global = m_wndMap.mapToGlobal(pos);
    QMouseEvent press(QEvent::MouseButtonPress, pos, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&m_wndMap, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, pos, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(&m_wndMap, &release);
    return m_wndMap.GetSelectedIndex() == index;
}

void CQuorvaneDlg::reject() {
    const CBusy busy(m_nBusy);
    // Closing waits for anything that is writing to the drive.
    if (m_bCreating) return;
    if (m_bFormatting && m_bWorkerActive.load()) {
        if (!AskStopWithWorkerHeld()) return;
        m_strStatus = QTr(kStopping);
        m_strStatusDetail.clear();
        DoDataExchange(false);
        // The worker stops before its next chunk and restores the window; wait for that without
        // blocking the window, then close.
        QEventLoop loop;
        connect(this, &CQuorvaneDlg::FormatFinished, &loop, &QEventLoop::quit);
        if (m_bFormatting) loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (m_hFormatThread.joinable()) m_hFormatThread.join();
    // An About box still open goes first, and with it an update check it may be running.
    for (CAboutDlg* about : findChildren<CAboutDlg*>()) about->reject();
    QDialog::reject();
}

bool CQuorvaneDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_edtSize && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            StepSize(key == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CQuorvaneDlg::StepSize(int steps) {
    // As an attached up-down steps its field: from the number the field shows (the up-down's own
    // position when it shows none), kept within the range, then written back.
    bool ok = false;
    const qlonglong shown = m_edtSize->text().toLongLong(&ok);
    const int from = ok ? int(std::clamp<qlonglong>(shown, m_spinSize->minimum(), m_spinSize->maximum()))
                        : m_spinSize->value();
    {
        const QSignalBlocker block(m_spinSize);
        m_spinSize->setValue(from);
        m_spinSize->stepBy(steps);
    }
    m_edtSize->setText(QString::number(m_spinSize->value()));
}

void CQuorvaneDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1) {
        ShowAboutBox(this);
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace qv
