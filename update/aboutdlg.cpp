#include "aboutdlg.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <future>

#include "controls/gradientstatic.h"
#include "controls/linkstatic.h"
#include "controls/qtr.h"
#include "controls/waitdlg.h"
#include "update/buildidentity.h"
#ifdef QV_SELF_UPDATE
#include "update/updatemessages.h"
#endif

// Resources of a static library must be registered by name from outside any namespace.
static void InitIconResource() {
    Q_INIT_RESOURCE(icon);
}

namespace qv {

namespace {

const char* const kAppTitle = "Quorvane";
const char* const kCopyright = "Copyright (C) 2026 Quorvane";
const char* const kHomePage = "https://qv.example/";

// The layout in dialog units, as the box was designed: (left, top, width, height).
const QRect kDialogSize(0, 0, 235, 55);
const QRect kIconRect(11, 17, 20, 20);
const QRect kTitleRect(40, 10, 107, 8);
const QRect kCopyrightRect(40, 25, 146, 8);
const QRect kUpdateCheckRect(178, 7, 50, 16);
const QRect kHomeRect(134, 37, 78, 8);
const QRect kBonusRect(7, 40, 18, 8);

#ifdef QV_SELF_UPDATE
QMessageBox::Icon BoxIcon(MessageIcon icon) {
    return icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information;
}
#else
// Without the update client the box is two lines taller, for the note where updates come from
// (two lines of the smaller face in either language).
const QRect kPackagedDialogSize(0, 0, 235, 74);
const QRect kPackageNoteRect(7, 51, 221, 19);
#endif

}  // namespace

const char* const kPackageManagerUpdatesText =
    TrNoop("Updates of this copy of Quorvane come from the package manager (apt and the like).");

QFont CAboutDlg::DialogFont() {
    QFont font;
    // The dialog face: a Latin face first, then IPAGothic for the Japanese glyphs.
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("IPAGothic")});
    font.setPointSize(11);
    font.setBold(true);
    return font;
}

QIcon LoadAppIcon() {
    InitIconResource();
    return QIcon(QStringLiteral(":/icons/quorvane.png"));
}

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent)
#ifdef QV_SELF_UPDATE
      ,
      m_strUpdateBase(CAutoUpdater::DefaultBaseUrl())
#endif
{
    // A caption with the close button only: the box closes through it or Escape.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromUtf8(kAppTitle));
    setWindowIcon(LoadAppIcon());
    setFont(DialogFont());
    const DialogBaseUnits base = BaseUnitsOf(font());
#ifdef QV_SELF_UPDATE
    setFixedSize(DialogUnitsToPixels(kDialogSize, base).size());
#else
    setFixedSize(DialogUnitsToPixels(kPackagedDialogSize, base).size());
#endif

    auto* icon = new QLabel(this);
    const QRect iconRect = DialogUnitsToPixels(kIconRect, base);
    icon->setGeometry(iconRect);
    const int iconSide = std::min(iconRect.width(), iconRect.height());
    icon->setPixmap(LoadAppIcon().pixmap(iconSide, iconSide));
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_stcTitle = new CGradientStatic(this);
    m_stcTitle->setObjectName(QStringLiteral("title"));
    m_stcTitle->SetStartColor(QColor(255, 0, 255));
    m_stcTitle->SetLabelTextColor(QColor(0, 0, 0));
    const QString version = QString::fromUtf8(BuildVersion()).section(QLatin1Char('.'), 0, 1);
    m_stcTitle->setText(QStringLiteral("Quorvane  version %1").arg(version));
    m_stcTitle->setGeometry(DialogUnitsToPixels(kTitleRect, base));

    auto* copyright = new QLabel(QString::fromUtf8(kCopyright), this);
    copyright->setObjectName(QStringLiteral("copyright"));
    copyright->setGeometry(DialogUnitsToPixels(kCopyrightRect, base));

#ifdef QV_SELF_UPDATE
    // TRANSLATORS: the About box's button that looks for a new version and installs it.
    m_btnUpdateCheck = new QPushButton(QTr("Update"), this);
    m_btnUpdateCheck->setObjectName(QStringLiteral("updateCheck"));
    m_btnUpdateCheck->setGeometry(DialogUnitsToPixels(kUpdateCheckRect, base));
    // The default button: Enter starts an update check.
    m_btnUpdateCheck->setDefault(true);
    connect(m_btnUpdateCheck, &QPushButton::clicked, this, &CAboutDlg::OnUpdateCheck);
#else
    auto* packageNote = new QLabel(QTr(kPackageManagerUpdatesText), this);
    packageNote->setObjectName(QStringLiteral("packageNote"));
    packageNote->setGeometry(DialogUnitsToPixels(kPackageNoteRect, base));
    packageNote->setFont(QFont(font().families(), font().pointSize() - 2));
    packageNote->setWordWrap(true);
    packageNote->setTextInteractionFlags(Qt::NoTextInteraction);
#endif

    m_lnkHome = new CLinkStatic(QString::fromUtf8(kHomePage), this);
    m_lnkHome->setObjectName(QStringLiteral("homeLink"));
    m_lnkHome->setGeometry(DialogUnitsToPixels(kHomeRect, base));

    // The link control knows its bonus page by this text, in whichever language it is shown.
    m_lnkBonus = new CLinkStatic(QTr(kBonusLinkText), this);
    m_lnkBonus->setObjectName(QStringLiteral("bonusLink"));
    // The layout's width holds the Japanese word; a longer word in another language takes the
    // width it needs to the right, where the box is empty.
    QRect bonusRect = DialogUnitsToPixels(kBonusRect, base);
    bonusRect.setWidth(std::max(bonusRect.width(), m_lnkBonus->sizeHint().width()));
    m_lnkBonus->setGeometry(bonusRect);

    for (QLabel* label : {icon, static_cast<QLabel*>(m_stcTitle), copyright})
        label->setTextInteractionFlags(Qt::NoTextInteraction);
#ifdef QV_SELF_UPDATE
    m_btnUpdateCheck->setFocus();
#endif
}

#ifndef QV_SELF_UPDATE
CAboutDlg::~CAboutDlg() = default;
#else
CAboutDlg::~CAboutDlg() {
    // The box can go without being closed (its owner ends): the worker still must not outlive it.
    m_bStopping.store(true);
    if (m_pUpdater) m_pUpdater->Abort();
    if (m_hUpdateThread.joinable()) m_hUpdateThread.join();
}

void CAboutDlg::OnUpdateCheck() {
    // One check at a time; the button is off while one runs, Enter included.
    if (IsUpdateRunning()) return;
    CAutoUpdater::Options options = m_updaterOptions;
    options.question = [this](const std::string& text) {
        // The question is the box's to ask, on its own thread. The worker waits for the answer,
        // but not past the box's closing, which answers No for the user who has gone.
        auto answer = std::make_shared<std::promise<bool> >();
        std::future<bool> answered = answer->get_future();
        QMetaObject::invokeMethod(
            this, [this, text, answer] { answer->set_value(AskUpdateQuestion(text)); }, Qt::QueuedConnection);
        while (answered.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            if (m_bStopping.load()) return false;
        try {
            return answered.get();
        } catch (const std::future_error&) {
            return false;  // the box went before it could ask
        }
    };
    m_bStopping.store(false);
    m_pUpdater = std::make_unique<CAutoUpdater>(std::move(options));
    m_btnUpdateCheck->setEnabled(false);
    ShowWaitBox();
    const unsigned run = ++m_nRun;
    CAutoUpdater* updater = m_pUpdater.get();
    const std::string base = m_strUpdateBase;
    m_hUpdateThread = std::thread([this, updater, base, run] {
        const int result = updater->RunUpdate(base);
        // Posted, never waited for: the box's thread may be joining this thread right now.
        QMetaObject::invokeMethod(
            this, [this, run, result] { OnUpdateFinished(run, result); }, Qt::QueuedConnection);
    });
}

void CAboutDlg::OnUpdateFinished(unsigned run, int result) {
    // A check that StopUpdateCheck ended has been joined and cleared already.
    if (run != m_nRun || !m_hUpdateThread.joinable()) return;
    m_hUpdateThread.join();
    m_pUpdater.reset();
    HideWaitBox();
    m_btnUpdateCheck->setEnabled(true);
    const UpdateMessage message = UpdateResultMessage(result);
    if (message.icon != MessageIcon::None) {
        QMessageBox box(BoxIcon(message.icon), QString::fromUtf8(kAppTitle),
                        QString::fromStdString(message.text), QMessageBox::Ok, this);
        m_pOpenBox = &box;
        box.exec();
        m_pOpenBox = nullptr;
    }
    emit UpdateCheckFinished(result);
}

bool CAboutDlg::AskUpdateQuestion(const std::string& text) {
    if (m_bStopping.load()) return false;
    HideWaitBox();
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(kAppTitle), QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::Yes);
    m_pOpenBox = &box;
    const bool yes = box.exec() == QMessageBox::Yes && !m_bStopping.load();
    m_pOpenBox = nullptr;
    if (yes) ShowWaitBox();
    return yes;
}

void CAboutDlg::StopUpdateCheck() {
    if (!IsUpdateRunning()) return;
    m_bStopping.store(true);
    m_pUpdater->Abort();
    // Short: a transfer stops at once and the worker polls for the question's end. Only a
    // switch of the programs that has begun is finished first.
    m_hUpdateThread.join();
    m_pUpdater.reset();
    HideWaitBox();
    m_btnUpdateCheck->setEnabled(true);
}

void CAboutDlg::reject() {
    StopUpdateCheck();
    // A question or a result still on the screen has nobody left to read it.
    if (m_pOpenBox) m_pOpenBox->reject();
    QDialog::reject();
}

void CAboutDlg::ShowWaitBox() {
    if (!m_pWait) {
        m_pWait = new CWaitDlg(this);
        // The About box keeps the keyboard, so that Escape still closes it.
        m_pWait->setAttribute(Qt::WA_ShowWithoutActivating);
    }
    m_pWait->Create();
}

void CAboutDlg::HideWaitBox() {
    if (!m_pWait) return;
    m_pWait->DestroyWindow();
    m_pWait->deleteLater();
    m_pWait = nullptr;
}

#endif

void ShowAboutBox(QWidget* parent) {
    CAboutDlg dlg(parent);
    dlg.exec();
}

}  // namespace qv
