// The main window's controls, built where the layout places them: positions in dialog units of
// the window's font, captions that keep to their rectangles, and the partition map.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>

#include "controls/balloontip.h"
#include "controls/dialogunits.h"
#include "controls/gdi.h"
#include "controls/qtr.h"
#include "ui/dialogparts.h"
#include "ui/drivelist.h"
#include "ui/quorvanedlg.h"

namespace qv {

namespace {

// Start is the default button, and the style draws a default button much as a focused one: the
// focus gets its own dotted mark inside the frame, so a keyboard user sees where Tab left it.
class CStartButton : public QPushButton {
  public:
    CStartButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

  protected:
    void paintEvent(QPaintEvent* event) override {
        QPushButton::paintEvent(event);
        if (!hasFocus()) return;
        QPainter painter(this);
        const QRect mark = rect().adjusted(4, 4, -5, -5);
        painter.setPen(QPen(palette().color(QPalette::ButtonText), 1, Qt::DotLine));
        painter.drawRect(mark);
    }
};

// The layout's rectangles in dialog units: left, top, width, height.
const QRect kDialogRect(0, 0, 327, 253);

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
    QLabel* sizeCaption = MakeStatic(this, QTr("Size (MB)"), QRect(30, 189, 46, 8), base);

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

    QLabel* labelCaption = MakeStatic(this, QTr("Volume label"), QRect(158, 162, 43, 8), base);
    m_edtVolumeLabel = new QLineEdit(this);
    SetDlgCtrlID(m_edtVolumeLabel, IDC_VOLUMELABEL);
    m_edtVolumeLabel->setGeometry(DialogUnitsToPixels(QRect(158, 171, 50, 14), base));
    m_edtVolumeLabel->setMaxLength(11);
    m_edtVolumeLabel->setEnabled(false);
    // A screen reader names each field by the caption beside it.
    sizeCaption->setBuddy(m_edtSize);
    labelCaption->setBuddy(m_edtVolumeLabel);
    for (QWidget* field : {static_cast<QWidget*>(m_edtSize), static_cast<QWidget*>(m_spinSize)})
        field->setAccessibleName(sizeCaption->text());
    m_edtVolumeLabel->setAccessibleName(labelCaption->text());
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
    m_pProgress->setAccessibleName(QTr("Format progress"));

    m_btnStart = new CStartButton(QTr(kStartCaption), this);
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
    m_driveInfo->setAccessibleName(QTr("Volume usage"));

    m_wndMap.setParent(this);
    SetDlgCtrlID(&m_wndMap, IDC_MAP);
    m_wndMap.setFrameStyle(QFrame::Box | QFrame::Plain);
    m_wndMap.setAccessibleName(QTr("Partition map"));
    m_wndMap.hide();
    // A direct connection: the handler runs inside the click, as a sent message would.
    connect(
        &m_wndMap, &CPercentageCtrl::SelectChanged, this,
        [this](CPercentageCtrl* ctrl, int index) { OnSelectChanged(ctrl, index); }, Qt::DirectConnection);
    // Tab reaches the map where it sits on screen: after the drive list, before the commands under
    // it. The order takes only widgets that accept the focus by then.
    m_wndMap.SetStyle(PCS_SELECT | PCS_CLIPTEXT | PCS_ELLIPSIS);
    QWidget::setTabOrder(m_cmbDrive, &m_wndMap);
    QWidget::setTabOrder(&m_wndMap, m_btnRefresh);
}

void CQuorvaneDlg::CreateMap(const QRect& pixels) {
    m_wndMap.setGeometry(pixels);
    m_wndMap.SetUnitFactor(0.01);
    m_wndMap.SetStyle(PCS_SELECT | PCS_CLIPTEXT | PCS_ELLIPSIS);
    m_wndMap.show();
}

}  // namespace qv
