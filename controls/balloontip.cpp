#include "controls/balloontip.h"

#include <QApplication>
#include <QEvent>
#include <QHelpEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <algorithm>

#include "controls/gdi.h"

namespace qv {

namespace {

const char kCtrlIdProperty[] = "qvCtrlId";

// One tip window with at most one tool. It watches the tool's events itself (an event filter), so
// the dialog relays nothing, and it swallows the tool's own tooltip request so Qt's plain tooltip
// does not show beside it.
class CToolTipWindow : public QWidget {
  public:
    CToolTipWindow(QWidget* owner, bool balloon)
        : QWidget(owner, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
          m_bBalloon(balloon) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        QFont f = font();
        f.setFamilies(UiGothicFamilies());
        f.setPointSize(9);
        setFont(f);
    }

    void Activate(bool on) { m_bActive = on; }

    bool AddTool(QWidget* control, const QString& text) {
        if (!control || m_tool) return false;
        m_tool = control;
        m_text = text;
        setProperty("qvTipText", text);
        control->installEventFilter(this);
        return true;
    }

    bool DelTool(const QWidget* control) {
        if (!m_tool || m_tool != control) return false;
        m_tool->removeEventFilter(this);
        m_tool = nullptr;
        hide();
        return true;
    }

    const QWidget* Tool() const { return m_tool; }
    const QString& Text() const { return m_text; }
    // What the window shows while it is on the screen.
    const QString& Shown() const { return m_shown; }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched != m_tool) return false;
        switch (e->type()) {
            case QEvent::ToolTip:
                if (m_bActive) {
                    const auto* help = static_cast<QHelpEvent*>(e);
                    ShowAt(help->globalPos(), TextAt(help->pos()));
                }
                return true;
            case QEvent::MouseMove:
                // A control whose tip depends on the place: moving to where it reads otherwise
                // takes the tip away, until the mouse rests again.
                if (isVisible() && TextAt(static_cast<QMouseEvent*>(e)->position().toPoint()) != m_shown)
                    hide();
                break;
            case QEvent::Leave:
            case QEvent::Hide:
            case QEvent::MouseButtonPress:
            case QEvent::Wheel:
            case QEvent::KeyPress:
                hide();
                break;
            default:
                break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(palette().color(QPalette::ToolTipText), 1));
        p.setBrush(palette().color(QPalette::ToolTipBase));
        p.drawPath(Outline(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5)));
        p.setPen(palette().color(QPalette::ToolTipText));
        const QRect body = BodyRect().adjusted(kPadding, kPadding, -kPadding, -kPadding);
        p.drawText(body, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_shown);
    }

  private:
    static constexpr int kPadding = 6;
    static constexpr int kStem = 12;    // height of the balloon's stem
    static constexpr int kStemAt = 16;  // the stem's tip, from the balloon's left

    QRect BodyRect() const { return m_bBalloon ? rect().adjusted(0, kStem, 0, 0) : rect(); }

    // The balloon: a rounded body with a stem rising at its upper left to the pointer.
    QPainterPath Outline(const QRectF& r) const {
        QPainterPath path;
        if (!m_bBalloon) {
            path.addRect(r);
            return path;
        }
        const QRectF body = r.adjusted(0, kStem, 0, 0);
        path.addRoundedRect(body, 8, 8);
        QPainterPath stem;
        stem.moveTo(r.left() + kStemAt, r.top());
        stem.lineTo(r.left() + kStemAt, body.top() + 1);
        stem.lineTo(r.left() + kStemAt + kStem, body.top() + 1);
        stem.closeSubpath();
        return path.united(stem);
    }

    // The text for a point of the tool: its own, unless the tool says otherwise there.
    QString TextAt(const QPoint& pos) const {
        if (const auto* source = dynamic_cast<const CToolTipSource*>(m_tool.data())) {
            const QString text = source->ToolTipTextAt(pos);
            if (!text.isEmpty()) return text;
        }
        return m_text;
    }

    void ShowAt(QPoint pointer, const QString& text) {
        m_shown = text;
        const QFontMetrics fm(font());
        // No maximum width: a tip stays on one line.
        const QSize body(fm.horizontalAdvance(m_shown) + 2 * kPadding, fm.height() + 2 * kPadding);
        resize(body.width(), body.height() + (m_bBalloon ? kStem : 0));
        setMask(QRegion(Outline(QRectF(rect())).toFillPolygon().toPolygon()));
        QPoint at = m_bBalloon ? pointer + QPoint(-kStemAt, 2) : pointer + QPoint(2, 18);
        if (const QScreen* screen = QGuiApplication::screenAt(pointer)) {
            const QRect avail = screen->availableGeometry();
            at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() - width())));
            at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() - height())));
        }
        move(at);
        show();
        raise();
        update();
    }

    QPointer<QWidget> m_tool;
    QString m_text;
    QString m_shown;
    bool m_bBalloon;
    bool m_bActive = false;
};

// The remembered tip window; replaced by each remembering call, never destroyed here.
QPointer<CToolTipWindow> g_hRememberedToolTip;

std::function<void(const QString&, const QString&)>& FailureReporter() {
    static std::function<void(const QString&, const QString&)> reporter;
    return reporter;
}

void ReportFailure(const QString& text, const QString& caption) {
    if (FailureReporter()) {
        FailureReporter()(text, caption);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
    box.exec();
}

}  // namespace

void SetDlgCtrlID(QWidget* control, int nCtrlId) {
    control->setProperty(kCtrlIdProperty, nCtrlId);
}

int GetDlgCtrlID(const QWidget* control) {
    const QVariant v = control ? control->property(kCtrlIdProperty) : QVariant();
    return v.isValid() ? v.toInt() : 0;
}

QWidget* GetDlgItem(const QWidget* dialog, int nCtrlId) {
    if (!dialog) return nullptr;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        const QVariant v = w->property(kCtrlIdProperty);
        if (v.isValid() && v.toInt() == nCtrlId) return w;
    }
    return nullptr;
}

bool AddControlToolTip(QWidget* hWndDlg, const QString& text, int nCtrlId, bool bBalloon, bool bRemember) {
    if (hWndDlg) {
        auto* tip = new CToolTipWindow(hWndDlg, bBalloon);
        if (bRemember) g_hRememberedToolTip = tip;
        tip->Activate(true);
        // Tips show also while the dialog is not the active window.
        hWndDlg->window()->setAttribute(Qt::WA_AlwaysShowToolTips);
        if (tip->AddTool(GetDlgItem(hWndDlg, nCtrlId), text)) return true;
    }
    ReportFailure(QStringLiteral("Couldn't create the ToolTip control."), QStringLiteral("Error"));
    return false;
}

int RemoveControlToolTip(QWidget* hWndDlg, int nCtrlId) {
    if (!g_hRememberedToolTip) return 0;
    return g_hRememberedToolTip->DelTool(GetDlgItem(hWndDlg, nCtrlId)) ? 1 : 0;
}

QStringList ControlToolTipTexts(const QWidget* control) {
    QStringList texts;
    if (!control) return texts;
    const QWidget* dialog = control->window();
    for (const QWidget* w : dialog->findChildren<QWidget*>()) {
        if (const auto* tip = dynamic_cast<const CToolTipWindow*>(w); tip && tip->Tool() == control)
            texts << tip->Text();
    }
    return texts;
}

QStringList VisibleToolTipTexts(const QWidget* control) {
    QStringList texts;
    if (!control) return texts;
    for (const QWidget* w : control->window()->findChildren<QWidget*>()) {
        if (const auto* tip = dynamic_cast<const CToolTipWindow*>(w);
            tip && tip->Tool() == control && tip->isVisible())
            texts << tip->Shown();
    }
    return texts;
}

void SetToolTipFailureReporter(std::function<void(const QString&, const QString&)> reporter) {
    FailureReporter() = std::move(reporter);
}

}  // namespace qv
