#include "linkstatic.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPalette>
#include <QUrl>

#include "controls/qtr.h"

namespace qv {

namespace {
const char* const kBonusPage = "https://bonus.quorvane.example/";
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

void CLinkStatic::mousePressEvent(QMouseEvent* event) {
    // Every press opens the address again; a failure to open it is not reported.
    if (event->button() == Qt::LeftButton)
        QDesktopServices::openUrl(QUrl(LinkTarget(text()), QUrl::TolerantMode));
    QLabel::mousePressEvent(event);
}

}  // namespace qv
