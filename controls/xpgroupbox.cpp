#include "controls/xpgroupbox.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

namespace qv {

namespace {

// The rectangle whose outline, drawn with a 1-pixel pen, covers exactly the edge pixels of r.
QRectF OnPixelCentres(const GdiRect& r) {
    return QRectF(r.left + 0.5, r.top + 0.5, r.Width() - 1, r.Height() - 1);
}

}  // namespace

CXPGroupBox::CXPGroupBox(QWidget* parent) : CXPGroupBox(QString(), parent) {}

CXPGroupBox::CXPGroupBox(const QString& title, QWidget* parent)
    : QGroupBox(title, parent),
      m_crBorder(GetSysColor(COLOR_BTNSHADOW)),
      m_crTitleBack(GetSysColor(COLOR_BTNFACE)),
      m_crClientBack(GetSysColor(COLOR_BTNFACE)),
      m_crTitleText(GetSysColor(COLOR_WINDOWTEXT)) {}

bool CXPGroupBox::event(QEvent* e) {
    // Polishing is when the widget has the font its dialog gives it: the moment to describe it.
    if (e->type() == QEvent::Polish) Attach();
    return QGroupBox::event(e);
}

void CXPGroupBox::Attach() {
    if (m_bAttached) return;
    m_bAttached = true;
    m_lfTitle = font();
    ReconstructFont();
}

void CXPGroupBox::ReconstructFont() {
    m_fontTitle = m_lfTitle;
}

void CXPGroupBox::UpdateSurface() {
    repaint();
    // The frame is not opaque: whatever the parent draws beneath it is painted again too.
    if (QWidget* parent = parentWidget()) parent->repaint(geometry());
}

CXPGroupBox& CXPGroupBox::SetBorderColor(COLORREF crBorder) {
    m_crBorder = crBorder;
    UpdateSurface();
    return *this;
}

CXPGroupBox& CXPGroupBox::SetTitleTextColor(COLORREF crText) {
    m_crTitleText = crText;
    UpdateSurface();
    return *this;
}

CXPGroupBox& CXPGroupBox::SetBackgroundColor(COLORREF crTitle, COLORREF crClient) {
    m_crTitleBack = crTitle;
    m_crClientBack = crClient;
    UpdateSurface();
    return *this;
}

CXPGroupBox& CXPGroupBox::SetBackgroundColor(COLORREF crBack) {
    return SetBackgroundColor(crBack, crBack);
}

CXPGroupBox& CXPGroupBox::SetGroupStyle(int nStyle) {
    m_nGroupStyle = nStyle;
    UpdateSurface();
    return *this;
}

CXPGroupBox& CXPGroupBox::SetTitle(const QString& strTitle) {
    m_strTitle = QLatin1Char(' ') + strTitle + QLatin1Char(' ');
    UpdateSurface();
    return *this;
}

CXPGroupBox& CXPGroupBox::SetFontBold(bool bBold) {
    Attach();
    m_lfTitle.setWeight(bBold ? QFont::Bold : QFont::Normal);
    ReconstructFont();
    UpdateSurface();
    return *this;
}

CXPGroupBox& CXPGroupBox::SetFontName(const QString& strFont, uint8_t /*byCharSet*/) {
    Attach();
    m_lfTitle.setFamilies({strFont.left(31), QStringLiteral("IPAGothic")});
    ReconstructFont();
    UpdateSurface();
    return *this;
}

CXPGroupBox& CXPGroupBox::SetFontUnderline(bool bUnderline) {
    Attach();
    m_lfTitle.setUnderline(bUnderline);
    ReconstructFont();
    UpdateSurface();
    return *this;
}

CXPGroupBox& CXPGroupBox::SetFontItalic(bool bItalic) {
    Attach();
    m_lfTitle.setItalic(bItalic);
    ReconstructFont();
    UpdateSurface();
    return *this;
}

CXPGroupBox& CXPGroupBox::SetFontSize(int nSize) {
    Attach();
    m_lfTitle.setPointSize(nSize);
    ReconstructFont();
    UpdateSurface();
    return *this;
}

CXPGroupBox& CXPGroupBox::SetTitleFont(const QFont& lf) {
    Attach();
    m_lfTitle = lf;
    ReconstructFont();
    UpdateSurface();
    return *this;
}

CXPGroupBox& CXPGroupBox::SetAlignment(int nAlign) {
    m_nAlignment = (nAlign >= 0 && nAlign <= 2) ? nAlign : 0;
    UpdateSurface();
    return *this;
}

void CXPGroupBox::paintEvent(QPaintEvent*) {
    Attach();
    QPainter dc(this);
    const GdiRect r{1, 1, width() - 1, height() - 1};
    dc.setFont(m_fontTitle);

    if (m_strTitle.isEmpty()) {
        const QString text = title();
        if (!text.isEmpty()) m_strTitle = QLatin1Char(' ') + text + QLatin1Char(' ');
    }
    const QFontMetrics fm(m_fontTitle);
    const int cx = m_strTitle.isEmpty() ? 0 : fm.horizontalAdvance(m_strTitle);
    const int cy = m_strTitle.isEmpty() ? 0 : fm.height();
    // A one-pixel pen (not a hairline) whose strokes run through pixel centres: the line covers whole
    // pixels of the layout, two device pixels at a device pixel ratio of 2, as crisp as at 1.
    const QPen border(ToQColor(m_crBorder), 1);

    GdiRect t;
    if (m_nGroupStyle == 0) {
        int left = r.left + 10;
        if (m_nAlignment == 1) left = r.left + (r.Width() - cx) / 2;
        if (m_nAlignment == 2) left = r.right - 10 - cx;
        t = {left, r.top, left + cx, r.top + cy};
        const GdiRect frame{r.left, r.top + cy / 2, r.right, r.bottom};
        dc.setPen(border);
        dc.setBrush(Qt::NoBrush);
        dc.drawRoundedRect(OnPixelCentres(frame), 5, 5);
        // The title blanks the frame line behind it, and its own text is cut at its rectangle.
        dc.setClipRect(t.FillRect());
        dc.fillRect(t.FillRect(), ToQColor(m_crTitleBack));
    } else {
        const GdiRect band{r.left, r.top, r.right, r.top + cy + 4};
        dc.setPen(border);
        dc.setBrush(ToQColor(m_crTitleBack));
        dc.drawRoundedRect(OnPixelCentres(r), 5, 5);
        // The client part covers the rounded rectangle's lower half: rounded top corners only.
        // Its outline and fill are two fills, whole pixels at any device pixel ratio.
        const GdiRect client{r.left, band.bottom, r.right, r.bottom};
        dc.fillRect(client.FillRect(), ToQColor(m_crBorder));
        dc.fillRect(GdiRect{client.left + 1, client.top + 1, client.right - 1, client.bottom - 1}.FillRect(),
                    ToQColor(m_crClientBack));
        dc.setBrush(Qt::NoBrush);
        int left = band.left + 2;
        if (m_nAlignment == 1) left = band.left + (band.Width() - cx) / 2;
        if (m_nAlignment == 2) left = r.right - 2 - cx;
        t = {left, band.top + 2, left + cx, band.top + 2 + cy};
    }
    if (!m_strTitle.isEmpty()) {
        dc.setPen(ToQColor(m_crTitleText));
        dc.drawText(t.FillRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip,
                    m_strTitle);
    }
}

}  // namespace qv
