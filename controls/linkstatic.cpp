#include "linkstatic.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPalette>
#include <QUrl>

#include "controls/linkopen.h"
#include "controls/qtr.h"

namespace qv {

namespace {
const char* const kBonusPage = "https://bonus.quorvane.example/";
// Shown above the address when the window cannot open it for the user (see linkopen.h).
const char* const kOpenItYourself = TrNoop("Open this address in your browser:");

bool IsWebAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

}  // namespace

CLinkStatic::CLinkStatic(QWidget* parent) : CLinkStatic(QString(), parent) {}

CLinkStatic::CLinkStatic(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // A link is always blue on the face colour taken when it is made; there is no visited or
    // hover colour.
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, QColor(0, 0, 255));
    pal.setColor(QPalette::Window, QGuiApplication::palette().color(QPalette::Active, QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);
    // Only the underline is set here: family, size and weight still come from the dialog.
    QFont underlined;
    underlined.setUnderline(true);
    setFont(underlined);
    setCursor(Qt::PointingHandCursor);
    setTextFormat(Qt::PlainText);
}

CLinkStatic::~CLinkStatic() = default;

QString CLinkStatic::BonusPageAddress() {
    return QString::fromUtf8(kBonusPage);
}

QString CLinkStatic::LinkTarget(const QString& text) {
    return text == QTr(kBonusLinkText) ? BonusPageAddress() : text;
}

void CLinkStatic::OpenAddress(const QString& address, QWidget* parent) {
    const LinkOpenEnvironment environment = LinkOpenEnvironmentInUse();
    const LinkOpenPlan plan = PlanLinkOpen(environment, LookupLinkUser);
    if (plan.kind == LinkOpenKind::Here) {
        // A failure to open it is not reported, as a browser that does not start never was.
        QDesktopServices::openUrl(QUrl(address, QUrl::TolerantMode));
        return;
    }
    // Only a web address goes to the launcher, which would open a file as readily.
    if (plan.kind == LinkOpenKind::AsUser && IsWebAddress(address) &&
        OpenLinkAsUser(plan.user, environment.launcher, address.toStdString()))
        return;
    QMessageBox box(QMessageBox::Information, parent ? parent->window()->windowTitle() : QString(),
                    QTr(kOpenItYourself) + QLatin1Char('\n') + address, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("linkAddressBox"));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
}

void CLinkStatic::mousePressEvent(QMouseEvent* event) {
    // Every press opens the address again.
    if (event->button() == Qt::LeftButton) OpenAddress(LinkTarget(text()), this);
    QLabel::mousePressEvent(event);
}

}  // namespace qv
