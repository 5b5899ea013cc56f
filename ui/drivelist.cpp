// The main window's drive list: reading the drives, showing them, and following drives that come,
// go or change their medium.
#include "ui/drivelist.h"

#include <QAbstractItemView>
#include <QFile>
#include <QSocketNotifier>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>
#include <algorithm>

#include "engine/device/enumerate.h"
#include "engine/device/hotplug.h"
#include "engine/dialogstate.h"
#include "ui/dialogparts.h"
#include "ui/quorvanedlg.h"

namespace qv {

void CDriveList::paintEvent(QPaintEvent*) {
    // QComboBox's own painting, with the shortened text.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    option.currentText = Elided();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

QString CDriveList::Elided() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // The style draws the label a pixel inside the field on either side.
    const int room = field.width() - 2;
    const QFontMetrics fm = fontMetrics();
    const QString whole = currentText();
    if (fm.horizontalAdvance(whole) <= room) return whole;
    const QString name = currentData(kNameRole).toString(), path = currentData(kPathRole).toString();
    const QString size = currentData(kSizeRole).toString();
    const int pathRoom = room - fm.horizontalAdvance(EntryText(name, size, QString()));
    const QString file = QStringLiteral("\u2026/") + path.section(QLatin1Char('/'), -1);
    if (pathRoom >= fm.horizontalAdvance(file))
        return EntryText(name, size, fm.elidedText(path, Qt::ElideLeft, pathRoom));
    // Too narrow for the name and the file's own name: the file's name and the size stay whole,
    // the drive's name gives way (the tip has it all).
    const int nameRoom = room - fm.horizontalAdvance(EntryText(QString(), size, file));
    return EntryText(fm.elidedText(name, Qt::ElideRight, nameRoom), size, file);
}

bool CDriveList::PathBefore(const QString& a, const QString& b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit()) ++ei;
            while (ej < b.size() && b[ej].isDigit()) ++ej;
            // Without leading zeros the longer run is the larger number.
            const QStringView x = QStringView(a).mid(i, ei - i), y = QStringView(b).mid(j, ej - j);
            qsizetype zx = 0, zy = 0;
            while (zx + 1 < x.size() && x[zx] == u'0') ++zx;
            while (zy + 1 < y.size() && y[zy] == u'0') ++zy;
            const QStringView nx = x.mid(zx), ny = y.mid(zy);
            if (nx.size() != ny.size()) return nx.size() < ny.size();
            if (const int c = nx.compare(ny); c != 0) return c < 0;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

std::string CQuorvaneDlg::SelectedDevicePath() const {
    const int i = m_cmbDrive->currentIndex();
    if (i < 0 || i >= m_arrDeviceIds.size()) return {};
    return m_arrDeviceIds[i].toStdString();
}

bool CQuorvaneDlg::ReadDriveList(std::vector<DriveEntry>* drives, std::string* error) const {
    drives->clear();
    const auto listed = dev::EnumerateDrives(m_options.imageFiles);
    if (!listed) {
        *error = listed.error().Message();
        return false;
    }
    for (const dev::DriveListing& d : *listed) {
        const bool image = std::find(m_options.imageFiles.begin(), m_options.imageFiles.end(), d.path) !=
                           m_options.imageFiles.end();
        if (!image && (!m_options.machineDisks || (m_options.driveFilter && !m_options.driveFilter(d.path))))
            continue;
        const QString path = QString::fromStdString(d.path);
        // The size in the figures the map and the information line use, so that a drive reads the
        // same in the list as once chosen.
        const QString name = QString::fromStdString(d.model);
        const QString size =
            d.sizeBytes ? QString::asprintf("%0.2f GB", double(d.sizeBytes) / (1u << 30)) : QString();
        drives->push_back({CDriveList::EntryText(name, size, path), name, size, path});
    }
    // The machine's drives by their paths as a person counts (loop2 before loop10), the image
    // files after them in the order they were given.
    const auto firstImage =
        std::stable_partition(drives->begin(), drives->end(), [this](const DriveEntry& d) {
            return std::find(m_options.imageFiles.begin(), m_options.imageFiles.end(),
                             d.path.toStdString()) == m_options.imageFiles.end();
        });
    std::stable_sort(drives->begin(), firstImage, [](const DriveEntry& a, const DriveEntry& b) {
        return CDriveList::PathBefore(a.path, b.path);
    });
    return true;
}

bool CQuorvaneDlg::ApplyDriveList(const std::vector<DriveEntry>& drives) {
    const int current = m_cmbDrive->currentIndex();
    const QString selectedPath =
        current >= 0 && current < m_arrDeviceIds.size() ? m_arrDeviceIds[current] : QString();
    const QString selectedText = m_cmbDrive->currentText();
    bool same = int(drives.size()) == m_cmbDrive->count();
    for (int i = 0; same && i < m_cmbDrive->count(); ++i)
        same =
            drives[size_t(i)].text == m_cmbDrive->itemText(i) && drives[size_t(i)].path == m_arrDeviceIds[i];
    if (same) return false;

    int index = -1;
    {
        // The list is rebuilt by the program, not chosen by the operator: no selection signal.
        const QSignalBlocker block(m_cmbDrive);
        m_cmbDrive->clear();
        m_arrDeviceIds.clear();
        int widest = 0;
        for (size_t i = 0; i < drives.size(); ++i) {
            m_cmbDrive->addItem(drives[i].text);
            m_cmbDrive->setItemData(int(i), drives[i].text, Qt::ToolTipRole);
            m_cmbDrive->setItemData(int(i), drives[i].name, CDriveList::kNameRole);
            m_cmbDrive->setItemData(int(i), drives[i].path, CDriveList::kPathRole);
            m_cmbDrive->setItemData(int(i), drives[i].size, CDriveList::kSizeRole);
            m_arrDeviceIds.append(drives[i].path);
            if (drives[i].path == selectedPath) index = int(i);
            widest = std::max(widest, m_cmbDrive->fontMetrics().horizontalAdvance(drives[i].text));
        }
        // The open list is as wide as its widest entry, so that every path reads whole there.
        m_cmbDrive->view()->setMinimumWidth(widest +
                                            2 * m_cmbDrive->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
        // The drive shown stays selected while it is there; a drive that went leaves the first,
        // and so does a list that had none.
        const bool stays = index >= 0 && drives[size_t(index)].text == selectedText;
        m_cmbDrive->setCurrentIndex(index >= 0 ? index : (drives.empty() ? -1 : 0));
        return !stays;
    }
}

void CQuorvaneDlg::OnDriveEvents() {
    const std::string selected = SelectedDevicePath();
    const std::vector<dev::DriveEvent> events = m_monitor->ReadEvents();
    for (const dev::DriveEvent& e : events)
        if (e.mediaChange && e.devnode == selected) m_bSelectedMediaChanged = true;
    // Events come in bursts (a loop device set up sends several): read the list once they settle.
    if (!events.empty()) m_driveListTimer->start(150);
}

void CQuorvaneDlg::OnDrivesChanged() {
    // A command in progress works on the drive the list shows; the list changes after it.
    if (m_nBusy > 0 || m_bFormatting || m_bCreating) {
        m_driveListTimer->start(300);
        return;
    }
    std::vector<DriveEntry> drives;
    std::string error;
    // A list that cannot be read now (an image file gone) stays as it is until "Refresh".
    const bool rescan = ReadDriveList(&drives, &error) && ApplyDriveList(drives);
    if (rescan || m_bSelectedMediaChanged) RefreshDriveMap();
    m_bSelectedMediaChanged = false;
    emit DriveListRead();
}

void CQuorvaneDlg::WatchMounts() {
    // The kernel marks its mount table with POLLPRI whenever anything is mounted or unmounted in
    // this process's namespace: a read-only handle on it is all the watching takes, and the
    // QFile, a child of the window, closes it with the window.
    auto* table = new QFile(QStringLiteral("/proc/self/mountinfo"), this);
    if (!table->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return;
    auto* notifier = new QSocketNotifier(table->handle(), QSocketNotifier::Exception, this);
    m_mountsTimer = new QTimer(this);
    m_mountsTimer->setSingleShot(true);
    connect(m_mountsTimer, &QTimer::timeout, this, &CQuorvaneDlg::OnMountsChanged);
    connect(notifier, &QSocketNotifier::activated, this, [this] { m_mountsTimer->start(100); });
}

void CQuorvaneDlg::OnMountsChanged() {
    // A command in progress decides with what it found; its own unmounting is followed by its own
    // look at the drive. While our worker formats, its hold on the volume is no mount.
    if (m_nBusy > 0 || m_bFormatting || m_bCreating) {
        m_mountsTimer->start(300);
        return;
    }
    const bool was = m_bDriveMounted;
    UpdateDriveInUse();
    if (m_bDriveMounted == was) return;
    // The commands and the status line as a click on the selected region would leave them.
    ApplyDialogState(DecideDialogState(m_regions, m_wndMap.GetSelectedIndex(), CurrentDriveStatus()));
}

}  // namespace qv
