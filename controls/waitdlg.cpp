#include "controls/waitdlg.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QWindow>
#include <algorithm>

#include "controls/dialogunits.h"
#include "controls/gdi.h"
#include "controls/qtr.h"

namespace qv {

namespace {

// Template 130, in dialog units.
constexpr QSize kDialogSize(90, 49);
constexpr QRect kTextRect(21, 20, 45, 8);

QRect DluToPixels(const QRect& r, QSize base) {
    return QRect(r.x() * base.width() / 4, r.y() * base.height() / 8, r.width() * base.width() / 4,
                 r.height() * base.height() / 8);
}

}  // namespace

CWaitDlg::CWaitDlg(QWidget* pParent)
    // A caption but no system menu, so no close button.
    : QDialog(pParent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setWindowTitle(QTr("Please wait..."));
    QFont f;
    f.setFamilies(UiGothicFamilies());
    f.setPointSize(9);
    f.setWeight(QFont::Bold);
    setFont(f);
    setModal(false);

    const QSize base = BaseUnits();
    m_pText = new QLabel(QTr("Updating..."), this);
    m_pText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // The template's text box is sized for the original face; let it grow sideways about its centre
    // if this face is wider, so the text is never cut.
    QRect text = DluToPixels(kTextRect, base);
    const int need = m_pText->sizeHint().width();
    if (need > text.width()) text.adjust(-(need - text.width() + 1) / 2, 0, (need - text.width() + 1) / 2, 0);
    text.setHeight(std::max(text.height(), m_pText->sizeHint().height()));
    // The template's width cuts the caption on a window manager's title bar ("Plea… ait…"): the
    // box widens for it, the text staying centred.
    const int templateWidth = kDialogSize.width() * base.width() / 4;
    const int width = std::max(templateWidth, TitleWidth());
    text.translate((width - templateWidth) / 2, 0);
    m_pText->setGeometry(text);
    setFixedSize(width, kDialogSize.height() * base.height() / 8);
}

int CWaitDlg::TitleWidth() const {
    // The title bar's font is the window manager's; most draw the desktop's font, some in bold.
    // Beside the caption go the window's icon, the buttons' place and the bar's margins: about
    // three bar heights.
    QFont title = QGuiApplication::font();
    title.setWeight(QFont::Bold);
    const int bar = std::max(style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this),
                             QFontMetrics(title).height() + 8);
    return QFontMetrics(title).horizontalAdvance(windowTitle()) + 3 * bar;
}

QSize CWaitDlg::BaseUnits() const {
    const DialogBaseUnits base = BaseUnitsOf(font());
    return QSize(base.x, base.y);
}

void CWaitDlg::AddProgress(const QString& text, std::function<void()> onStop) {
    if (m_pProgress) return;
    if (!text.isEmpty()) m_pText->setText(text);
    // Below the template's text, in its units: a bar across the box and the button under it. The
    // box widens for a text longer than the template's.
    const QSize base = BaseUnits();
    const auto px = [&](int x, int y, int w, int h) {
        return QRect(x * base.width() / 4, y * base.height() / 8, w * base.width() / 4,
                     h * base.height() / 8);
    };
    const int wide = std::max({90, m_pText->sizeHint().width() * 4 / base.width() + 14,
                               (TitleWidth() * 4 + base.width() - 1) / base.width()});
    setFixedSize(wide * base.width() / 4, 80 * base.height() / 8);
    QRect label = m_pText->geometry();
    label.setWidth(std::max(label.width(), m_pText->sizeHint().width()));
    label.moveLeft((width() - label.width()) / 2);
    m_pText->setGeometry(label);
    m_pProgress = new QProgressBar(this);
    m_pProgress->setRange(0, 1000);
    m_pProgress->setTextVisible(false);
    m_pProgress->setGeometry(px(7, 34, wide - 14, 9));
    m_pStop = new QPushButton(QTr("Stop"), this);
    QFont plain = font();
    plain.setWeight(QFont::Normal);
    m_pStop->setFont(plain);
    QRect button = px(0, 53, 50, 14);
    button.setWidth(std::max(button.width(), m_pStop->sizeHint().width()));
    button.moveLeft((width() - button.width()) / 2);
    m_pStop->setGeometry(button);
    connect(m_pStop, &QPushButton::clicked, this, [this, onStop] {
        m_pStop->setEnabled(false);
        if (onStop) onStop();
    });
    setWindowModality(Qt::ApplicationModal);
}

void CWaitDlg::SetProgress(int permille) {
    if (m_pProgress) m_pProgress->setValue(std::clamp(permille, 0, 1000));
}

bool CWaitDlg::Create(int nIDTemplate, QWidget* pParentWnd) {
    if (nIDTemplate != IDD) return false;
    if (pParentWnd) setParent(pParentWnd, windowFlags());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    // The operation that follows blocks the thread, so the box must reach the screen now: wait for
    // the window system to expose it (briefly, without taking user input), then paint and flush.
    QElapsedTimer timer;
    timer.start();
    while (windowHandle() && !windowHandle()->isExposed() && timer.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return true;
}

void CWaitDlg::DestroyWindow() {
    m_bDestroying = true;
    hide();
}

void CWaitDlg::closeEvent(QCloseEvent* event) {
    // The operator cannot close the box; only its owner takes it away.
    if (m_bDestroying)
        event->accept();
    else
        event->ignore();
}

void CWaitDlg::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    m_bPainted = true;
}

}  // namespace qv
