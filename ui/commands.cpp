// The main window's commands: Start (the new partition it formats), Delete, Initialise, Refresh,
// the offer to unmount, and the right-click menu with the capacity check.
#include <QComboBox>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

#include "controls/qtr.h"
#include "controls/waitdlg.h"
#include "engine/device/unmount.h"
#include "ui/capacitycheck.h"
#include "ui/dialogparts.h"
#include "ui/quorvanedlg.h"
#include "ui/undochange.h"
#include "update/aboutdlg.h"
#include "update/resource.h"
#include "update/updatemessages.h"

namespace qv {

void CQuorvaneDlg::OnStart() {
    const CBusy busy(m_nBusy);
    // What the button does follows from the window's state, never from what it reads: while a
    // format runs it is Stop.
    if (m_bFormatting) {
        AskToStopFormat();
        return;
    }
    if (CreatePartitionToFormat()) StartFormat();
}

bool CQuorvaneDlg::CreatePartitionToFormat() {
    // What a previous format left: its worker has ended and been collected by now.
    if (m_hFormatThread.joinable()) m_hFormatThread.join();
    m_create = std::make_unique<CCreateAndFormat>(m_disk, *m_threadMessages, *m_dialogStatus);
    // The system may take a moment to give the new volume its letter; the window repaints and
    // keeps its events flowing while the operation looks for it.
    m_create->SetPause([](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    });
    if (!m_create->Open(SelectedDevicePath())) return false;
    if (!UpdateData(true)) return false;
    // Only a free region that can take a partition ever enables Start; a stale button must not
    // reach the table either.
    const int selected = m_wndMap.GetSelectedIndex();
    if (selected < 0 || size_t(selected) >= m_regions.size() ||
        m_regions[size_t(selected)].kind != RegionKind::Free || !m_regions[size_t(selected)].creatable ||
        m_bDriveMounted) {
        m_btnStart->setEnabled(false);
        return false;
    }
    const MapRegion& region = m_regions[size_t(selected)];
    if (!m_create->CheckSize(region, m_nSizeMB)) return false;

    // No other command while the table is written and the new volume awaited.
    m_bCreating = true;
    const bool initWasEnabled = m_btnInitDrive->isEnabled();
    EndCommandWait(false);
    CCreateAndFormat::Request request;
    request.region = region;
    request.sizeMB = m_nSizeMB;
    request.label = m_strVolumeLabel.toStdString();
    request.quick = m_bQuickFormat;
    const CCreateAndFormat::Created created = m_create->Create(request);
    if (created != CCreateAndFormat::Created::Yes) {
        m_bCreating = false;
        EndCommandWait(true);
        m_btnInitDrive->setEnabled(initWasEnabled);
        // Where the partition may exist unformatted, the region is no longer free: Start would
        // refuse it.
        m_btnStart->setEnabled(created == CCreateAndFormat::Created::No);
        m_strStatusDetail.clear();
        // A table that changed shows as it now is, with nothing selected.
        if (m_disk.TableWritten()) RefreshDriveMap();
        return false;
    }
    m_strVolumePath = m_create->VolumeName();
    m_bCreating = false;
    EndCommandWait(true);
    m_cmbDrive->setEnabled(false);
    return true;
}

void CQuorvaneDlg::OnDeletePartition() {
    const CBusy busy(m_nBusy);
    CDeletePartition remove(m_disk, *m_threadMessages);
    if (!remove.Open(SelectedDevicePath())) return;
    if (!remove.Check(m_regions, m_wndMap.GetSelectedIndex())) return;
    if (!remove.Confirm()) {
        m_disk.CloseDrive();
        return;
    }
    auto* wait = new CWaitDlg;
    wait->Create();
    remove.Run();
    wait->DestroyWindow();
    delete wait;
    RefreshDriveMap();
}

void CQuorvaneDlg::OnInitializeDrive() {
    const CBusy busy(m_nBusy);
    CInitializeDrive initialise(m_disk, *m_threadMessages);
    if (!initialise.Confirm(SelectedDevicePath(), m_regions)) return;
    if (!initialise.Open(SelectedDevicePath())) return;
    auto* wait = new CWaitDlg;
    wait->Create();
    initialise.Run();
    wait->DestroyWindow();
    delete wait;
    RefreshDriveMap();
}

void CQuorvaneDlg::OnRefresh() {
    // The list too: a drive may have come or gone since it was read.
    std::vector<DriveEntry> drives;
    std::string error;
    if (ReadDriveList(&drives, &error)) ApplyDriveList(drives);
    m_bSelectedMediaChanged = false;
    RefreshDriveMap();
    OfferUnmount();
}

void CQuorvaneDlg::OfferUnmount() {
    if (m_bFormatting || m_bCreating) return;
    const std::string path = SelectedDevicePath();
    if (path != m_strUnmountAsked) m_strUnmountAsked.clear();
    if (!m_bDriveMounted || path.empty() || path == m_strUnmountAsked) return;
    const std::vector<dev::MountedVolume> volumes = dev::MountedVolumesOn(path);
    const bool system = std::any_of(volumes.begin(), volumes.end(),
                                    [](const dev::MountedVolume& v) { return !v.systemUse.empty(); });
    if (volumes.empty() || system) return;
    // Asked once: a refresh or a drive event does not ask again until another drive was shown.
    m_strUnmountAsked = path;
    if (!m_pMessages->AskOkCancel(Format(Tr("Unmount %1?"), dev::DescribeMounts(volumes)))) return;
    const dev::UnmountResult result = dev::UnmountVolumes(volumes);
    if (!result.ok) m_pMessages->ShowMessage(MsgIcon::Warning, result.failure);
    RefreshDriveMap();
}

void CQuorvaneDlg::EndCommandWait(bool enable) {
    m_cmbDrive->setEnabled(enable);
    m_btnRefresh->setEnabled(enable);
    if (!enable) {
        m_btnStart->setEnabled(false);
        m_btnDelete->setEnabled(false);
        m_btnInitDrive->setEnabled(false);
    }
}

void CQuorvaneDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* about = menu.addAction(QString::fromStdString(LoadResString(IDS_ABOUTBOX)));
    QAction* capacity = menu.addAction(QTr("Check capacity..."));
    capacity->setEnabled(m_nBusy == 0 && !m_bFormatting && !m_bCreating && !SelectedDevicePath().empty());
    // Named by what it gives back; greyed, with the reason, when there is nothing.
    const bool idle = m_nBusy == 0 && !m_bFormatting && !m_bCreating;
    std::string whyNot;
    const std::string offer =
        idle ? UndoOffer(SelectedDevicePath(), m_provider->Options(), &whyNot) : std::string();
    QAction* undo = menu.addAction(QTr("Undo last change..."));
    undo->setEnabled(!offer.empty());
    undo->setToolTip(QString::fromStdString(offer.empty() ? whyNot : offer));
    menu.setToolTipsVisible(true);
    QAction* chosen = menu.exec(event->globalPos());
    if (chosen == about) ShowAboutBox(this);
    if (chosen == capacity) OnCheckCapacity();
    if (chosen == undo && idle &&
        RunUndo(this, SelectedDevicePath(), m_provider->Options(), *m_threadMessages))
        RefreshDriveMap();
}

void CQuorvaneDlg::OnCheckCapacity() {
    if (m_nBusy > 0 || m_bFormatting || m_bCreating) return;
    {
        const CBusy busy(m_nBusy);
        dev::OpenOptions options;
        options.imageSectorBytes = m_options.imageSectorBytes;
        if (!RunCapacityCheck(this, SelectedDevicePath(), options, *m_threadMessages)) return;
    }
    RefreshDriveMap();
}

}  // namespace qv
