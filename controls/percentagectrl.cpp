#include "controls/percentagectrl.h"

#include <QAccessible>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <new>

#include "controls/accessible.h"
#include "controls/memdc.h"

namespace qv {

PercentageData PercentageData::Build(uint32_t dwSize, int nData, const QString& strText, COLORREF crColor) {
    PercentageData d;
    d.m_crColor = crColor;
    d.m_crText = pctmap::TextColorFor(crColor);
    d.m_dwSize = dwSize;
    d.m_nData = nData;
    d.m_strText = strText;
    return d;
}

CPercentageCtrl::CPercentageCtrl(QWidget* parent) : QFrame(parent) {
    InstallControlAccessibility();
    // The whole client area is painted from the off-screen surface: nothing to erase first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Hover moves drive the cursor rules, so they are needed without a button down.
    setMouseTracking(true);
    QFont f = font();
    f.setFamilies(UiGothicFamilies());
    f.setPixelSize(12);
    setFont(f);
}

int CPercentageCtrl::AddItem(uint32_t dwSize, int nData, const QString& strText, COLORREF crColor) {
    const int index = GetItemCount();
    return InsertItem(dwSize, nData, strText, index, crColor) ? index : -1;
}

bool CPercentageCtrl::InsertItem(uint32_t dwSize, int nData, const QString& strText, int nIndex,
                                 COLORREF crColor) {
    if (nIndex < 0 || nIndex > GetItemCount()) return false;
    const PercentageData record = PercentageData::Build(dwSize, nData, strText, crColor);
    if (nIndex == GetItemCount()) {
        // Appending is the main window's only path; running out of memory there reaches the caller.
        m_arrItems.push_back(record);
    } else {
        try {
            m_arrItems.insert(m_arrItems.begin() + nIndex, record);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    RecalcPercentages();
    return true;
}

bool CPercentageCtrl::SetItem(uint32_t dwSize, int nData, const QString& strText, int nIndex,
                              COLORREF crColor) {
    if (nIndex < 0 || nIndex >= GetItemCount()) return false;
    m_arrItems[nIndex] = PercentageData::Build(dwSize, nData, strText, crColor);
    RecalcPercentages();
    return true;
}

bool CPercentageCtrl::RemoveItem(int nIndex) {
    if (nIndex < 0 || nIndex >= GetItemCount()) return false;
    m_arrItems.erase(m_arrItems.begin() + nIndex);
    update();
    return true;
}

void CPercentageCtrl::RemoveAllItems() {
    m_arrItems.clear();
}

uint32_t CPercentageCtrl::GetItemSize(int nIndex) const {
    return (nIndex < 0 || nIndex >= GetItemCount()) ? 0 : m_arrItems[nIndex].m_dwSize;
}

QString CPercentageCtrl::GetItemText(int nIndex) const {
    return (nIndex < 0 || nIndex >= GetItemCount()) ? QString() : m_arrItems[nIndex].m_strText;
}

double CPercentageCtrl::GetItemPercentage(int nIndex) const {
    return (nIndex < 0 || nIndex >= GetItemCount()) ? -1.0 : m_arrItems[nIndex].m_dPercent;
}

int CPercentageCtrl::GetItemData(int nIndex) const {
    return (nIndex < 0 || nIndex >= GetItemCount()) ? 0 : m_arrItems[nIndex].m_nData;
}

void CPercentageCtrl::SetItemUnallocated(int nIndex) {
    if (nIndex >= 0 && nIndex < GetItemCount()) m_arrItems[nIndex].m_bUnallocated = 1;
}

int CPercentageCtrl::IsItemUnallocated(int nIndex) const {
    return (nIndex < 0 || nIndex >= GetItemCount()) ? -1 : m_arrItems[nIndex].m_bUnallocated;
}

bool CPercentageCtrl::IsItemSelected(int nIndex) const {
    return nIndex >= 0 && nIndex < GetItemCount() && m_arrItems[nIndex].m_bSelected;
}

void CPercentageCtrl::RecalcPercentages() {
    const std::vector<double> fractions = pctmap::Fractions(CurrentSizes());
    for (size_t i = 0; i < m_arrItems.size(); ++i) m_arrItems[i].m_dPercent = fractions[i];
}

std::vector<double> CPercentageCtrl::CurrentFractions() const {
    std::vector<double> out;
    out.reserve(m_arrItems.size());
    for (const auto& item : m_arrItems) out.push_back(item.m_dPercent);
    return out;
}

std::vector<uint32_t> CPercentageCtrl::CurrentSizes() const {
    std::vector<uint32_t> out;
    out.reserve(m_arrItems.size());
    for (const auto& item : m_arrItems) out.push_back(item.m_dwSize);
    return out;
}

QPoint CPercentageCtrl::ToClient(const QPointF& widgetPos) const {
    // Truncation toward negative infinity keeps a press just left of the client at a negative x.
    const QPoint origin = contentsRect().topLeft();
    return QPoint(static_cast<int>(std::floor(widgetPos.x())) - origin.x(),
                  static_cast<int>(std::floor(widgetPos.y())) - origin.y());
}

// ---- painting ----

void CPercentageCtrl::paintEvent(QPaintEvent*) {
    QPainter dc(this);
    // A widget painter starts with the palette's window colour as background; the surface is to
    // start white, as a fresh paint context does.
    dc.setBackground(Qt::white);
    const QRect contents = contentsRect();
    {
        dc.translate(contents.topLeft());
        const QRect client(QPoint(0, 0), contents.size());
        dc.setClipRect(client);
        CMemDC mem(&dc);
        PaintRegions(*mem, client);
    }
    dc.resetTransform();
    dc.setClipping(false);
    drawFrame(&dc);
    if (hasFocus()) PaintFocusMark(dc);
}

void CPercentageCtrl::PaintFocusMark(QPainter& dc) const {
    // A dotted rectangle two pixels inside the selected region (the whole bar while none is
    // selected), in black on white so it shows on every fill, the green of a selection included.
    QRect mark = m_nSelectedIndex >= 0 && m_nSelectedIndex < GetItemCount() ? ItemRect(m_nSelectedIndex)
                                                                            : contentsRect();
    mark = mark.adjusted(2, 2, -3, -3);
    if (mark.width() < 1 || mark.height() < 1) mark = contentsRect().adjusted(1, 1, -2, -2);
    dc.setBrush(Qt::NoBrush);
    dc.setPen(QPen(Qt::white, 1));
    dc.drawRect(mark);
    dc.setPen(QPen(Qt::black, 1, Qt::DotLine));
    dc.drawRect(mark);
}

QFont CPercentageCtrl::TextFont(const QFont& base) const {
    QFont font = base;
    font.setWeight(QFont::DemiBold);  // 600
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

std::vector<GdiRect> CPercentageCtrl::RegionRects(const QSize& client) const {
    const bool vertical = m_dwStyle & PCS_VERTICAL;
    const int extent = vertical ? client.height() : client.width();
    std::vector<GdiRect> rects;
    rects.reserve(m_arrItems.size());
    // A map one selects from draws every region wide enough to click, however small its share:
    // a swap partition on a large drive would otherwise be one pixel that a click cannot aim at.
    const std::vector<int> edges = (m_dwStyle & PCS_SELECT)
                                       ? pctmap::ClickableEdges(CurrentFractions(), extent)
                                       : pctmap::PaintedEdges(CurrentFractions(), extent);
    int prev = 0;
    for (size_t i = 0; i < m_arrItems.size(); ++i) {
        const int edge = edges[i];
        rects.push_back(vertical ? GdiRect{0, prev, client.width(), edge}
                                 : GdiRect{prev, 0, edge, client.height()});
        prev = edge;
    }
    return rects;
}

CPercentageCtrl::RegionText CPercentageCtrl::LayoutText(const PercentageData& item, const GdiRect& region,
                                                        const QFontMetrics& fm) const {
    const bool vertical = m_dwStyle & PCS_VERTICAL;
    const auto textWidth = [&fm](const QString& s) { return fm.horizontalAdvance(s); };
    RegionText t;
    const QString full = pctmap::FormatSizeLine(item.m_dwSize, m_dUnitFactor);
    t.sizeLine = full;
    if ((m_dwStyle & PCS_ELLIPSIS) && !full.isEmpty()) {
        // The room along the bar: the region's width, or its height when the regions are stacked.
        const int along = vertical ? region.Height() : region.Width();
        t.sizeLine = pctmap::ShortenSizeLine(full, along - pctmap::kEllipsisMargin, textWidth);
    }
    t.sizeWidth = textWidth(t.sizeLine);
    t.labelWidth = textWidth(item.m_strText);
    const int h = fm.height();
    const bool verticalText = m_dwStyle & PCS_VERTICALTEXT;
    t.at = pctmap::PlaceText(region, t.sizeWidth, h, t.labelWidth, h, verticalText);
    t.whole = pctmap::ShowsWholeText(region, t.at, !full.isEmpty(), t.sizeLine != full, t.sizeWidth,
                                     t.labelWidth, h, verticalText);
    return t;
}

void CPercentageCtrl::PaintRegions(QPainter& dc, const QRect& client) const {
    dc.setBackgroundMode(Qt::TransparentMode);
    const bool verticalText = m_dwStyle & PCS_VERTICALTEXT;

    const QFont font = TextFont(dc.font());
    dc.setFont(font);
    const QFontMetrics fm(font);
    const QPen outline(Qt::black, 0);
    dc.setPen(outline);

    // Draws text with its top-left (or, rotated, its start point) where a GDI TextOut would put it.
    const auto textOut = [&](int x, int y, const QString& s) {
        if (!verticalText) {
            dc.drawText(x, y + fm.ascent(), s);
        } else {
            dc.save();
            dc.translate(x, y);
            dc.rotate(-90.0);
            dc.drawText(0, fm.ascent(), s);
            dc.restore();
        }
    };

    const std::vector<GdiRect> regions = RegionRects(client.size());
    for (size_t i = 0; i < m_arrItems.size(); ++i) {
        const PercentageData& item = m_arrItems[i];
        const GdiRect& region = regions[i];
        if (region.Width() > 0 && region.Height() > 0) {
            // The one-pixel black outline and the fill inside it, as two fills: whole pixels at any
            // device pixel ratio, where a hairline pen would be one device pixel thin and leave the
            // last device column of the region unpainted.
            dc.fillRect(region.FillRect(), Qt::black);
            const GdiRect inner{region.left + 1, region.top + 1, region.right - 1, region.bottom - 1};
            if (inner.Width() > 0 && inner.Height() > 0)
                dc.fillRect(inner.FillRect(),
                            ToQColor(item.m_bSelected ? item.m_crSelected : item.m_crColor));
        }
        if (item.m_strText.isEmpty()) continue;

        dc.setPen(ToQColor(item.m_crText));
        const RegionText text = LayoutText(item, region, fm);
        const pctmap::TextPlacement& at = text.at;
        if (at.fits) {
            if (!text.sizeLine.isEmpty()) {
                textOut(at.x1, at.y1, item.m_strText);
                // The size line goes one line further along the text's own down direction:
                // below for level text, to the right for text reading upward (a step down the
                // screen would lay it over the label's column).
                if (verticalText)
                    textOut(at.x1 + pctmap::kSizeLineOffset, at.y1, text.sizeLine);
                else
                    textOut(at.x1, at.y1 + pctmap::kSizeLineOffset, text.sizeLine);
            } else {
                textOut(at.x2, at.y2, item.m_strText);
            }
        } else if (m_dwStyle & PCS_CLIPTEXT) {
            dc.save();
            dc.setClipRect(region.FillRect(), Qt::IntersectClip);
            textOut(at.x1, at.y1, text.sizeLine);
            dc.restore();
        }
        dc.setPen(outline);
    }
}

QRect CPercentageCtrl::ItemRect(int nIndex) const {
    if (nIndex < 0 || nIndex >= GetItemCount()) return {};
    return RegionRects(ClientSize())[size_t(nIndex)].FillRect().translated(contentsRect().topLeft());
}

int CPercentageCtrl::IndexAt(const QPoint& pos) const {
    const QPoint p = ToClient(QPointF(pos));
    const std::vector<GdiRect> regions = RegionRects(ClientSize());
    for (size_t i = 0; i < regions.size(); ++i)
        if (regions[i].FillRect().contains(p)) return int(i);
    return -1;
}

QString CPercentageCtrl::ToolTipTextAt(const QPoint& pos) const {
    const int i = IndexAt(pos);
    if (i < 0 || m_arrItems[size_t(i)].m_strText.isEmpty()) return {};
    const PercentageData& item = m_arrItems[size_t(i)];
    const GdiRect region = RegionRects(ClientSize())[size_t(i)];
    if (LayoutText(item, region, QFontMetrics(TextFont(font()))).whole) return {};
    const QString size = pctmap::FormatSizeLine(item.m_dwSize, m_dUnitFactor);
    return size.isEmpty() ? item.m_strText : item.m_strText + QStringLiteral("  ") + size;
}

bool CPercentageCtrl::event(QEvent* e) {
    // Without a registered tip (which takes the request first), the control shows a region's whole
    // text itself.
    if (e->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(e);
        const QString text = ToolTipTextAt(help->pos());
        if (text.isEmpty()) {
            QToolTip::hideText();
            e->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, this, ItemRect(IndexAt(help->pos())));
        }
        return true;
    }
    return QFrame::event(e);
}

// ---- mouse and keys ----

bool CPercentageCtrl::SelectItem(int nIndex) {
    if (nIndex < 0 || nIndex >= GetItemCount()) return false;
    for (auto& item : m_arrItems) item.m_bSelected = 0;
    m_arrItems[size_t(nIndex)].m_bSelected = 1;
    m_nSelectedData.store(m_arrItems[size_t(nIndex)].m_nData, std::memory_order_relaxed);
    m_nSelectedIndex = nIndex;
    update();
    if (QAccessible::isActive()) {
        // A reader says the region now selected, and follows it as the focus where the map has it.
        QAccessibleEvent selection(this, QAccessible::Selection);
        selection.setChild(nIndex);
        QAccessible::updateAccessibility(&selection);
        if (hasFocus()) {
            QAccessibleEvent focus(this, QAccessible::Focus);
            focus.setChild(nIndex);
            QAccessible::updateAccessibility(&focus);
        }
    }
    emit SelectChanged(this, nIndex);
    return true;
}

void CPercentageCtrl::keyPressEvent(QKeyEvent* event) {
    const int count = GetItemCount();
    if (!(m_dwStyle & PCS_SELECT) || count == 0 || event->modifiers() & ~Qt::KeypadModifier) {
        QFrame::keyPressEvent(event);
        return;
    }
    const bool vertical = m_dwStyle & PCS_VERTICAL;
    const int back = vertical ? Qt::Key_Up : Qt::Key_Left;
    const int on = vertical ? Qt::Key_Down : Qt::Key_Right;
    const int current = m_nSelectedIndex;
    int next = -1;
    if (event->key() == Qt::Key_Home) {
        next = 0;
    } else if (event->key() == Qt::Key_End) {
        next = count - 1;
    } else if (event->key() == on) {
        // With nothing selected the first step lands on the first region.
        next = current < 0 ? 0 : std::min(current + 1, count - 1);
    } else if (event->key() == back) {
        next = current < 0 ? count - 1 : std::max(current - 1, 0);
    } else {
        QFrame::keyPressEvent(event);
        return;
    }
    event->accept();
    // A key at either end selects nothing new, as a second click on a selected region would not
    // move it; the owner hears only of real moves.
    if (next != current) SelectItem(next);
}

void CPercentageCtrl::focusInEvent(QFocusEvent* event) {
    update();
    QFrame::focusInEvent(event);
}

void CPercentageCtrl::focusOutEvent(QFocusEvent* event) {
    update();
    QFrame::focusOutEvent(event);
}

void CPercentageCtrl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QFrame::mousePressEvent(event);
        return;
    }
    const QPoint pos = ToClient(event->position());
    const QSize client = ClientSize();
    if (m_dwStyle & PCS_SELECT) {
        // A click selects the region drawn where it lands; one exactly on an edge selects nothing.
        // The hit test runs along x whatever the orientation, as the map always did.
        int hit = -1;
        if (m_dwStyle & PCS_VERTICAL) {
            hit = pctmap::HitTestSelect(CurrentFractions(), client.width(), pos.x());
        } else {
            const std::vector<GdiRect> regions = RegionRects(client);
            for (size_t i = 0; i < regions.size() && hit < 0; ++i)
                if (regions[i].left < pos.x() && pos.x() < regions[i].right) hit = int(i);
        }
        if (hit >= 0) SelectItem(hit);
        return;
    }
    if (m_bDragging) return;
    const bool vertical = m_dwStyle & PCS_VERTICAL;
    const int extent = vertical ? client.height() : client.width();
    // With no extent along the drag axis a move could not be turned into a fraction: no grab.
    if (extent <= 0) return;
    const int p = vertical ? pos.y() : pos.x();
    const int k = pctmap::FindBoundary(CurrentFractions(), CurrentSizes(), extent, p, true);
    if (k < 0) return;
    m_bDragging = true;
    m_drag = {k, m_arrItems[k].m_dwSize, m_arrItems[k].m_dPercent, m_arrItems[k + 1].m_dwSize,
              m_arrItems[k + 1].m_dPercent};
    // The press already holds the mouse for this widget until the button goes up.
    setCursor(vertical ? Qt::SizeVerCursor : Qt::SizeHorCursor);
}

void CPercentageCtrl::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = ToClient(event->position());
    const QSize client = ClientSize();
    const bool vertical = m_dwStyle & PCS_VERTICAL;
    const int extent = vertical ? client.height() : client.width();
    const int p = vertical ? pos.y() : pos.x();

    if (m_bDragging && !(m_dwStyle & PCS_SELECT)) {
        // The button went up where the control could not see it (the grab was taken away): the
        // drag ends as a release would end it.
        if (!(event->buttons() & Qt::LeftButton)) {
            EndDrag();
            return;
        }
        const int k = m_drag.index;
        double before = 0.0;
        uint64_t total = 0;
        for (int i = 0; i < k; ++i) before += m_arrItems[i].m_dPercent;
        for (const auto& item : m_arrItems) total += item.m_dwSize;
        const pctmap::DragPair pair = pctmap::DragStep(m_drag, p, extent, GetItemCount(), before, total);
        m_arrItems[k].m_dPercent = pair.percent1;
        m_arrItems[k].m_dwSize = pair.size1;
        m_arrItems[k + 1].m_dPercent = pair.percent2;
        m_arrItems[k + 1].m_dwSize = pair.size2;
        setCursor(vertical ? Qt::SizeVerCursor : Qt::SizeHorCursor);
        emit PercentageChanged(this, k);
        update();
        return;
    }

    if (!(m_dwStyle & PCS_SELECT) && extent > 0 &&
        pctmap::FindBoundary(CurrentFractions(), CurrentSizes(), extent, p, false) >= 0) {
        setCursor(vertical ? Qt::SizeVerCursor : Qt::SizeHorCursor);
        return;
    }
    if (pos.x() >= 0 && pos.x() <= client.width()) {
        setCursor(Qt::PointingHandCursor);
        return;
    }
    unsetCursor();
    QFrame::mouseMoveEvent(event);
}

void CPercentageCtrl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_bDragging && !(m_dwStyle & PCS_SELECT)) EndDrag();
    QFrame::mouseReleaseEvent(event);
}

void CPercentageCtrl::EndDrag() {
    m_bDragging = false;
    update();
}

}  // namespace qv
