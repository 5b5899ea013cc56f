#include "aboutdlg.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "controls/gradientstatic.h"
#include "controls/linkstatic.h"
#include "update/updatemessages.h"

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

int MulDiv(int number, int numerator, int denominator) {
    const long long product = static_cast<long long>(number) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

QMessageBox::Icon BoxIcon(MessageIcon icon) {
    return icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information;
}

}  // namespace

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    // The average width is taken over the 52 Latin letters and rounded to the nearest pixel,
    // as dialog layouts have always measured it.
    const QFontMetrics metrics(font);
    const int width =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(width / 26 + 1) / 2, metrics.height()};
}

QRect DialogUnitsToPixels(const QRect& dlu, DialogBaseUnits base) {
    const int left = MulDiv(dlu.left(), base.x, 4);
    const int top = MulDiv(dlu.top(), base.y, 8);
    const int right = MulDiv(dlu.left() + dlu.width(), base.x, 4);
    const int bottom = MulDiv(dlu.top() + dlu.height(), base.y, 8);
    return QRect(left, top, right - left, bottom - top);
}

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

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), m_strUpdateBase(CAutoUpdater::DefaultBaseUrl()) {
    // A caption with the close button only: the box closes through it or Escape.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromUtf8(kAppTitle));
    setWindowIcon(LoadAppIcon());
    setFont(DialogFont());
    const DialogBaseUnits base = BaseUnitsOf(font());
    setFixedSize(DialogUnitsToPixels(kDialogSize, base).size());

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
    const QString version =
        QString::fromStdString(CAutoUpdater::ProgramVersion()).section(QLatin1Char('.'), 0, 1);
    m_stcTitle->setText(QStringLiteral("Quorvane  version %1").arg(version));
    m_stcTitle->setGeometry(DialogUnitsToPixels(kTitleRect, base));

    auto* copyright = new QLabel(QString::fromUtf8(kCopyright), this);
    copyright->setObjectName(QStringLiteral("copyright"));
    copyright->setGeometry(DialogUnitsToPixels(kCopyrightRect, base));

    m_btnUpdateCheck = new QPushButton(QStringLiteral("UpdateCheck"), this);
    m_btnUpdateCheck->setObjectName(QStringLiteral("updateCheck"));
    m_btnUpdateCheck->setGeometry(DialogUnitsToPixels(kUpdateCheckRect, base));
    // The default button: Enter starts an update check.
    m_btnUpdateCheck->setDefault(true);
    connect(m_btnUpdateCheck, &QPushButton::clicked, this, &CAboutDlg::OnUpdateCheck);

    m_lnkHome = new CLinkStatic(QString::fromUtf8(kHomePage), this);
    m_lnkHome->setObjectName(QStringLiteral("homeLink"));
    m_lnkHome->setGeometry(DialogUnitsToPixels(kHomeRect, base));

    m_lnkBonus = new CLinkStatic(QStringLiteral("おまけ"), this);
    m_lnkBonus->setObjectName(QStringLiteral("bonusLink"));
    m_lnkBonus->setGeometry(DialogUnitsToPixels(kBonusRect, base));

    for (QLabel* label : {icon, static_cast<QLabel*>(m_stcTitle), copyright})
        label->setTextInteractionFlags(Qt::NoTextInteraction);
    m_btnUpdateCheck->setFocus();
}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::OnUpdateCheck() {
    const QString title = QString::fromUtf8(kAppTitle);
    CAutoUpdater::Options options = m_updaterOptions;
    options.question = [this, &title](const std::string& text) {
        return QMessageBox::question(this, title, QString::fromStdString(text),
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::Yes) == QMessageBox::Yes;
    };
    // The run is synchronous: the box waits for it, as the user asked for it just now.
    int result;
    {
        CAutoUpdater updater(std::move(options));
        result = updater.RunUpdate(m_strUpdateBase);
    }
    const UpdateMessage message = UpdateResultMessage(result);
    if (message.icon == MessageIcon::None) return;
    QMessageBox box(BoxIcon(message.icon), title, QString::fromStdString(message.text), QMessageBox::Ok,
                    this);
    box.exec();
}

void ShowAboutBox(QWidget* parent) {
    CAboutDlg dlg(parent);
    dlg.exec();
}

}  // namespace qv
