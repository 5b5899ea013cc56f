#include "ui/quorvanedlg.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>

#include "controls/balloontip.h"
#include "controls/dialogunits.h"
#include "controls/gdi.h"
#include "controls/qtr.h"
#include "controls/waitdlg.h"
#include "engine/bounds.h"
#include "engine/device/device.h"
#include "engine/device/enumerate.h"
#include "engine/device/error.h"
#include "engine/device/hotplug.h"
#include "engine/device/unmount.h"
#include "engine/dialogstate.h"
#include "engine/fat32.h"
#include "engine/letters.h"
#include "engine/operations.h"
#include "engine/partitionops.h"
#include "ui/capacitycheck.h"
#include "ui/undochange.h"
#include "update/aboutdlg.h"
#include "update/resource.h"
#include "update/updatemessages.h"

namespace qv {

namespace {

// Texts used in more than one place; each is looked up where it is shown.
const char* const kStartCaption = TrNoop("Start");
const char* const kStopCaption = TrNoop("&Stop");
const char* const kStartTip = TrNoop("Start formatting");
const char* const kStopTip = TrNoop("Stop clearing the data area");
const char* const kStopQuestion = TrNoop("The data area has not been fully cleared yet. Stop anyway?");
const char* const kStopping = TrNoop("Stopping clearing the data area");
const char* const kMapTip = TrNoop("Click a region to select it");

// The layout's rectangles in dialog units: left, top, width, height.
const QRect kDialogRect(0, 0, 327, 253);

// The map is placed in client pixels, not dialog units: first below the partition information,
// then a little higher each time the drive changes.
const QRect kMapInitRect(QPoint(20, 100), QPoint(550 - 1, 180 - 1));
const QRect kMapRefreshRect(QPoint(20, 80), QPoint(550 - 1, 160 - 1));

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

namespace {

// The layout was measured in a narrower Japanese face than the one here: a fixed caption that
// would not fit its rectangle is drawn a little smaller instead of being cut off.
void FitText(QWidget* w, int width) {
    QFont f = w->font();
    for (double pt = f.pointSizeF(); w->sizeHint().width() > width && pt > 7.0;) {
        pt -= 0.5;
        f.setPointSizeF(pt);
        w->setFont(f);
    }
}

// The up-down control: only its two arrows, beside the field whose number they step.
// It takes no Tab stop and no focus of its own: the field is where the keys go, and its Up and
// Down step the number as the arrows do.
class CUpDown : public QSpinBox {
  public:
    explicit CUpDown(QWidget* parent) : QSpinBox(parent) {
        setFrame(false);
        setFocusPolicy(Qt::NoFocus);
        if (QLineEdit* edit = findChild<QLineEdit*>()) {
            edit->hide();
            edit->setFocusPolicy(Qt::NoFocus);
        }
    }
};

// The drive list: each entry names the drive and its device path, so that two sticks of one model,
// or two loop devices over files of one name, read differently. A text wider than the box keeps
// the name whole and shortens the path from its start, which keeps the folder nearest the file;
// the whole text is the entry's tip (the box's own balloon shows it in place of its hint).
class CDriveList : public QComboBox, public CToolTipSource {
  public:
    explicit CDriveList(QWidget* parent) : QComboBox(parent) {}

    static constexpr int kNameRole = Qt::UserRole;
    static constexpr int kPathRole = Qt::UserRole + 1;
    // The text of an entry: its name, then its path.
    static QString EntryText(const QString& name, const QString& path) {
        return name + QStringLiteral("  ") + path;
    }

    QString ToolTipTextAt(const QPoint&) const override {
        return Elided() != currentText() ? currentText() : QString();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        // QComboBox's own painting, with the shortened text.
        QStylePainter painter(this);
        painter.setPen(palette().color(QPalette::Text));
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        option.currentText = Elided();
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }

  private:
    QString Elided() const {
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
        const int pathRoom = room - fm.horizontalAdvance(EntryText(name, QString()));
        if (pathRoom >= fm.horizontalAdvance(QStringLiteral("\u2026/") + path.section(QLatin1Char('/'), -1)))
            return EntryText(name, fm.elidedText(path, Qt::ElideLeft, pathRoom));
        return fm.elidedText(whole, Qt::ElideMiddle, room);
    }
};

// Marks the window busy for as long as a command or a rebuild of the map runs: a change of the
// drive list waits until then, since the command works on the drive the list shows.
class CBusy {
  public:
    explicit CBusy(int& depth) : m_depth(depth) { ++m_depth; }
    ~CBusy() { --m_depth; }
    CBusy(const CBusy&) = delete;
    CBusy& operator=(const CBusy&) = delete;

  private:
    int& m_depth;
};

QLabel* MakeStatic(QWidget* parent, const QString& text, const QRect& dlu, DialogBaseUnits base,
                   Qt::Alignment align = Qt::AlignLeft | Qt::AlignTop) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(align);
    const QRect r = DialogUnitsToPixels(dlu, base);
    FitText(label, r.width());
    label->setGeometry(r);
    return label;
}

}  // namespace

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
}

CQuorvaneDlg::~CQuorvaneDlg() {
    // The window is closed only after the worker has ended; should it be torn down another way,
    // stop the format and wait, since the worker uses this object.
    if (m_hFormatThread.joinable()) {
        m_create->Cancel();
        m_hFormatThread.join();
    }
}

void CQuorvaneDlg::BuildControls() {
    setWindowTitle(QStringLiteral("Quorvane"));
    // Caption, system menu and a modal frame: no minimise or maximise box, no resizing.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    QFont font;
    font.setFamilies(UiGothicFamilies());
    font.setPointSize(9);
    setFont(font);
    const DialogBaseUnits base = BaseUnitsOf(font);
    setFixedSize(DialogUnitsToPixels(kDialogRect, base).size());

    MakeStatic(this, QTr("Drive"), QRect(31, 19, 35, 8), base);
    m_cmbDrive = new CDriveList(this);
    SetDlgCtrlID(m_cmbDrive, IDC_DRIVE);
    // The list reaches to the map's right edge: an entry carries its device path beside its name.
    m_cmbDrive->setGeometry(DialogUnitsToPixels(QRect(77, 16, 237, 13), base));
    m_cmbDrive->setMaxVisibleItems(8);
    // A drive the user picks is shown and, when the desktop has mounted it, offered for unmounting;
    // a drive the list moves to on its own (the shown one went) is only shown.
    connect(m_cmbDrive, &QComboBox::activated, this, [this](int) {
        RefreshDriveMap();
        OfferUnmount();
    });

    MakeStatic(this, QTr("Partition info"), QRect(21, 38, 56, 8), base);
    m_stcPartitionInfo = MakeStatic(this, QString(), QRect(89, 37, 89, 8), base);
    m_stcPartitionInfo->setGeometry(m_stcPartitionInfo->geometry().adjusted(0, 0, 120, 2));
    SetDlgCtrlID(m_stcPartitionInfo, IDC_PARTITION_INFO);

    m_btnRefresh = new QPushButton(QTr("Refresh"), this);
    SetDlgCtrlID(m_btnRefresh, IDC_REFRESH);
    m_btnRefresh->setGeometry(DialogUnitsToPixels(QRect(22, 129, 54, 14), base));
    connect(m_btnRefresh, &QPushButton::clicked, this, &CQuorvaneDlg::OnRefresh);
    m_btnDelete = new QPushButton(QTr("Delete partition"), this);
    SetDlgCtrlID(m_btnDelete, IDC_DELETE);
    m_btnDelete->setGeometry(DialogUnitsToPixels(QRect(80, 129, 68, 14), base));
    m_btnDelete->setEnabled(false);
    connect(m_btnDelete, &QPushButton::clicked, this, &CQuorvaneDlg::OnDeletePartition);
    m_btnInitDrive = new QPushButton(QTr("Initialise drive"), this);
    SetDlgCtrlID(m_btnInitDrive, IDC_INITDRIVE);
    m_btnInitDrive->setGeometry(DialogUnitsToPixels(QRect(150, 129, 65, 14), base));
    connect(m_btnInitDrive, &QPushButton::clicked, this, &CQuorvaneDlg::OnInitializeDrive);
    for (QPushButton* b : {m_btnRefresh, m_btnDelete, m_btnInitDrive}) b->setAutoDefault(false);

    m_grpFormat = new CXPGroupBox(QTr("FAT32 format"), this);
    SetDlgCtrlID(m_grpFormat, IDC_FORMATGROUP);
    m_grpFormat->setGeometry(DialogUnitsToPixels(QRect(20, 148, 196, 90), base));
    m_grpFormat->lower();

    // The bounds take up to eight digits and their unit ("16777215 MB" on a 16 TiB drive with
    // 4096-byte sectors): the labels reach to the volume label's column.
    MakeStatic(this, QTr("Max size"), QRect(30, 162, 31, 8), base);
    m_stcMaxSize = MakeStatic(this, QString(), QRect(82, 162, 70, 8), base);
    SetDlgCtrlID(m_stcMaxSize, IDC_MAXSIZE);
    MakeStatic(this, QTr("Min size"), QRect(30, 174, 31, 8), base);
    m_stcMinSize = MakeStatic(this, QString(), QRect(82, 173, 70, 8), base);
    SetDlgCtrlID(m_stcMinSize, IDC_MINSIZE);
    MakeStatic(this, QTr("Size (MB)"), QRect(30, 189, 46, 8), base);

    m_edtSize = new QLineEdit(this);
    SetDlgCtrlID(m_edtSize, IDC_SIZE);
    m_edtSize->setGeometry(DialogUnitsToPixels(QRect(78, 186, 40, 14), base));
    // Digits only while typing; the data exchange still checks whatever the field holds.
    m_edtSize->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_edtSize));
    m_edtSize->setEnabled(false);

    // The up-down against the size field's right edge, as an attached up-down sits: its arrows
    // step the number the field shows.
    m_spinSize = new CUpDown(this);
    SetDlgCtrlID(m_spinSize, IDC_SPIN);
    m_spinSize->setGeometry(DialogUnitsToPixels(QRect(118, 185, 10, 14), base));
    m_spinSize->setGroupSeparatorShown(false);
    m_spinSize->setRange(0, 0);
    m_spinSize->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    connect(m_spinSize, &QSpinBox::valueChanged, this, [this](int v) {
        if (m_spinSize->hasFocus() || m_spinSize->underMouse()) m_edtSize->setText(QString::number(v));
    });
    m_edtSize->installEventFilter(this);
    connect(m_edtSize, &QLineEdit::textEdited, this, [this](const QString& t) {
        bool ok = false;
        const int v = t.toInt(&ok);
        if (ok) {
            const QSignalBlocker block(m_spinSize);
            m_spinSize->setValue(v);
        }
    });

    MakeStatic(this, QTr("Volume label"), QRect(158, 162, 43, 8), base);
    m_edtVolumeLabel = new QLineEdit(this);
    SetDlgCtrlID(m_edtVolumeLabel, IDC_VOLUMELABEL);
    m_edtVolumeLabel->setGeometry(DialogUnitsToPixels(QRect(158, 171, 50, 14), base));
    m_edtVolumeLabel->setMaxLength(11);
    m_edtVolumeLabel->setEnabled(false);
    m_chkQuickFormat = new QCheckBox(QTr("Quick format"), this);
    SetDlgCtrlID(m_chkQuickFormat, IDC_QUICKFORMAT);
    // The box follows the up-down, where the field's row has room for its caption in this face,
    // and ends a pixel inside the group's right frame line (the group's last pixel but one).
    QRect quick = DialogUnitsToPixels(QRect(131, 189, 59, 10), base);
    quick.setRight(m_grpFormat->geometry().right() - 3);
    FitText(m_chkQuickFormat, quick.width());
    m_chkQuickFormat->setGeometry(quick);
    m_chkQuickFormat->setEnabled(false);

    m_pProgress = new QProgressBar(this);
    SetDlgCtrlID(m_pProgress, IDC_PROGRESS);
    m_pProgress->setGeometry(DialogUnitsToPixels(QRect(27, 204, 129, 14), base));
    m_pProgress->setRange(0, 100);
    m_pProgress->setValue(0);
    m_pProgress->setTextVisible(false);

    m_btnStart = new QPushButton(QTr(kStartCaption), this);
    SetDlgCtrlID(m_btnStart, IDC_START);
    m_btnStart->setGeometry(DialogUnitsToPixels(QRect(159, 202, 51, 31), base));
    m_btnStart->setDefault(true);
    m_btnStart->setEnabled(false);
    connect(m_btnStart, &QPushButton::clicked, this, &CQuorvaneDlg::OnStart);

    // Two lines below the progress bar, as wide as it, inside the group's frame: a reason wraps
    // there rather than running past the Start button.
    m_stcStatus = MakeStatic(this, QString(), QRect(27, 219, 129, 17), base);
    m_stcStatus->setWordWrap(true);
    SetDlgCtrlID(m_stcStatus, IDC_STATUS);

    m_driveInfo = new CDriveInfo(this);
    SetDlgCtrlID(m_driveInfo, IDC_DRIVEINFO);
    // The chart reaches to the map's right edge: the captions of a 2 TiB volume need the room.
    m_driveInfo->setGeometry(DialogUnitsToPixels(QRect(223, 133, 91, 98), base));

    m_wndMap.setParent(this);
    SetDlgCtrlID(&m_wndMap, IDC_MAP);
    m_wndMap.setFrameStyle(QFrame::Box | QFrame::Plain);
    m_wndMap.hide();
    // A direct connection: the handler runs inside the click, as a sent message would.
    connect(
        &m_wndMap, &CPercentageCtrl::SelectChanged, this,
        [this](CPercentageCtrl* ctrl, int index) { OnSelectChanged(ctrl, index); }, Qt::DirectConnection);

    m_progressSink = std::make_unique<CQueuedProgress>(this, m_pProgress, &m_workerProgressHook);
    m_statusSink = std::make_unique<CQueuedStatus>([this](QString t) { SetStatusLine(t, QString()); }, this);
    m_dialogStatus = std::make_unique<CDialogStatus>(this);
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
    std::string encoded, why;
    if (!EncodeVolumeLabel(label.toStdString(), &encoded, &why)) {
        m_pMessages->ShowMessage(MsgIcon::Warning, why);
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

void CQuorvaneDlg::CreateMap(const QRect& pixels) {
    m_wndMap.setGeometry(pixels);
    m_wndMap.SetUnitFactor(0.01);
    m_wndMap.SetStyle(PCS_SELECT | PCS_CLIPTEXT | PCS_ELLIPSIS);
    m_wndMap.show();
}

void CQuorvaneDlg::AddErrorEntry(const std::string& error, uint32_t size) {
    m_wndMap.AddItem(size, -1, QString::fromStdString(error), kColorError);
    m_regions.push_back(ErrorRegion(error, size, m_scanFailure));
}

std::string CQuorvaneDlg::SelectedDevicePath() const {
    const int i = m_cmbDrive->currentIndex();
    if (i < 0 || i >= m_arrDeviceIds.size()) return {};
    return m_arrDeviceIds[i].toStdString();
}

int CQuorvaneDlg::ScanDrive(int nDrive, std::string& strError) {
    m_regions.clear();
    // A list whose paths could not be read has no drive to open.
    m_scanFailure = ScanFailure::None;
    if (nDrive < 0 || nDrive >= m_arrDeviceIds.size()) {
        strError = "Unable to open ";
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
    DriveScan scan = ScanDriveMap(m_arrDeviceIds[nDrive].toStdString(), scanOptions, *m_pMessages);
    m_scanFailure = scan.failure;
    if (!scan.Scanned()) {
        strError = scan.error;
        return 1;
    }
    std::vector<MapRegion> regions = std::move(scan.regions);
    for (const MapRegion& r : regions) {
        const int i = m_wndMap.AddItem(r.size, r.MapData(), QString::fromStdString(r.label), r.color);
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

    CreateMap(kMapInitRect);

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
    if (!scanned) AddErrorEntry(strError, 10000);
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

bool CQuorvaneDlg::ReadDriveList(std::vector<DriveEntry>* drives, std::string* error) const {
    drives->clear();
    std::vector<std::string> models, ids;
    if (dev::EnumeratePhysicalDrives(m_options.imageFiles, &models, &ids, error) != 0) return false;
    for (size_t i = 0; i < ids.size(); ++i) {
        const bool image = std::find(m_options.imageFiles.begin(), m_options.imageFiles.end(), ids[i]) !=
                           m_options.imageFiles.end();
        if (!image && (!m_options.machineDisks || (m_options.driveFilter && !m_options.driveFilter(ids[i]))))
            continue;
        const QString path = QString::fromStdString(ids[i]);
        const QString name = QString::fromStdString(models[i]);
        drives->push_back({CDriveList::EntryText(name, path), name, path});
    }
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

void CQuorvaneDlg::RefreshDriveMap() {
    const CBusy busy(m_nBusy);
    m_wndMap.RemoveAllItems();
    m_regions.clear();
    CreateMap(kMapRefreshRect);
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
    if (!scanned) AddErrorEntry(strError, 0);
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

void CQuorvaneDlg::EndCommandWait(bool enable) {
    m_cmbDrive->setEnabled(enable);
    m_btnRefresh->setEnabled(enable);
    if (!enable) {
        m_btnStart->setEnabled(false);
        m_btnDelete->setEnabled(false);
        m_btnInitDrive->setEnabled(false);
    }
}

void CQuorvaneDlg::OnStart() {
    const CBusy busy(m_nBusy);
    if (!m_bFormatting) {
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
        if (!m_create->Open(SelectedDevicePath())) return;
        if (!UpdateData(true)) return;
        // Only a free region that can take a partition ever enables Start; a stale button must not
        // reach the table either.
        const int selected = m_wndMap.GetSelectedIndex();
        if (selected < 0 || size_t(selected) >= m_regions.size() ||
            m_regions[size_t(selected)].kind != RegionKind::Free || !m_regions[size_t(selected)].creatable ||
            m_bDriveMounted) {
            m_btnStart->setEnabled(false);
            return;
        }
        const MapRegion& region = m_regions[size_t(selected)];
        if (!m_create->CheckSize(region, m_nSizeMB)) return;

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
            return;
        }
        m_strVolumePath = m_create->VolumeName();
        m_bCreating = false;
        EndCommandWait(true);
        m_cmbDrive->setEnabled(false);
    }

    if (m_btnStart->text() == QTr(kStartCaption)) {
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
        return;
    }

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

bool CQuorvaneDlg::ClickRegion(int index) {
    const int n = m_wndMap.GetItemCount();
    if (index < 0 || index >= n) return false;
    std::vector<uint32_t> sizes;
    for (int i = 0; i < n; ++i) sizes.push_back(m_wndMap.GetItemSize(i));
    const std::vector<double> fractions = pctmap::Fractions(sizes);
    const int width = m_wndMap.ClientSize().width();
    const std::vector<int> edges = pctmap::PaintedEdges(fractions, width);
    const int left = index == 0 ? 0 : edges[size_t(index) - 1];
    const int right = edges[size_t(index)];
    if (right - left < 3) return false;
    const QPoint client((left + right) / 2, m_wndMap.ClientSize().height() / 2);
    const QPointF pos = QPointF(client + m_wndMap.contentsRect().topLeft());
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
        if (!m_pMessages->AskOkCancel(Tr(kStopQuestion))) return;
        m_create->Cancel();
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
