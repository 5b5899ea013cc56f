// The partition map: one bar divided into regions whose lengths follow their sizes.
#pragma once

#include <QFrame>
#include <QString>
#include <atomic>
#include <cstdint>
#include <vector>

#include "controls/balloontip.h"
#include "controls/gdi.h"
#include "controls/percentagegeometry.h"

namespace qv {

// Style bits of CPercentageCtrl::SetStyle.
constexpr uint32_t PCS_VERTICAL = 0x01;      // regions stacked top to bottom; dragging works on y
constexpr uint32_t PCS_VERTICALTEXT = 0x02;  // region text rotated by 90 degrees, reading upward
constexpr uint32_t PCS_SELECT = 0x04;        // a click selects a region; boundaries cannot be grabbed
constexpr uint32_t PCS_CLIPTEXT = 0x08;  // a text block that does not fit still shows its size line, clipped
constexpr uint32_t PCS_ELLIPSIS = 0x10;  // the size line is shortened with dots to fit the region

// One region of the map.
struct PercentageData {
    COLORREF m_crColor = 0;            // fill given by the owner
    COLORREF m_crText = 0;             // derived from m_crColor when the record is built
    COLORREF m_crSelected = 0x00FF00;  // fill while selected: pure green
    int m_bUnallocated = 0;            // owner's mark for free space; stored only
    int m_bSelected = 0;               // 1 for the region last clicked
    uint32_t m_dwSize = 0;             // in the owner's unit (the main window: hundredths of a GB)
    int m_nData = 0;                   // owner's tag (the main window: the slot code)
    double m_dPercent = 0.0;           // fraction of the sum of all sizes
    QString m_strText;                 // label

    static PercentageData Build(uint32_t dwSize, int nData, const QString& strText, COLORREF crColor);
};

// CPercentageCtrl shows a drive as one bar of regions. In selection mode (PCS_SELECT) a left click
// highlights a region in green, remembers it and emits SelectChanged; without it the user drags the
// boundaries between neighbours to trade size between them and every move emits PercentageChanged.
// Both signals carry the control and an index and are meant for direct (synchronous) connections:
// they stand for the registered messages "SELECT_CHANGED" and "PERCENTAGE_CHANGED".
//
// Only RemoveItem and the mouse handlers repaint; after adding regions or changing the style or the
// unit factor the owner calls update(). The control paints through an off-screen surface and never
// erases its background separately. The client area is the frame's contents rectangle, so a border
// (setFrameStyle(QFrame::Box | QFrame::Plain)) stands outside it as a window border would.
//
// A region too narrow to show its whole text (a label running past its edges, a size line cut to
// "1...") offers the whole text as its tooltip: the balloon tip the owner registers for the map
// shows it over that region, and so does the control's own tooltip when no tip is registered.
class CPercentageCtrl : public QFrame, public CToolTipSource {
    Q_OBJECT
  public:
    explicit CPercentageCtrl(QWidget* parent = nullptr);

    // Appends a region; its index, or -1 on failure.
    int AddItem(uint32_t dwSize, int nData, const QString& strText, COLORREF crColor);
    // Inserts before nIndex (nIndex == count appends); false for nIndex < 0 or > count.
    bool InsertItem(uint32_t dwSize, int nData, const QString& strText, int nIndex, COLORREF crColor);
    // Replaces the region at nIndex with a fresh record (not selected, not unallocated).
    bool SetItem(uint32_t dwSize, int nData, const QString& strText, int nIndex, COLORREF crColor);
    // Removes a region and repaints; the other fractions are left as they were.
    bool RemoveItem(int nIndex);
    // Empties the list; no repaint, and the selected index and data keep their values.
    void RemoveAllItems();

    int GetItemCount() const { return static_cast<int>(m_arrItems.size()); }
    uint32_t GetItemSize(int nIndex) const;      // 0 when out of range
    QString GetItemText(int nIndex) const;       // "" when out of range
    double GetItemPercentage(int nIndex) const;  // -1.0 when out of range
    int GetItemData(int nIndex) const;           // the owner's tag; 0 when out of range
    void SetItemUnallocated(int nIndex);         // out of range does nothing
    int IsItemUnallocated(int nIndex) const;     // 0 or 1; -1 when out of range
    bool IsItemSelected(int nIndex) const;       // false when out of range

    void SetUnitFactor(double dFactor) { m_dUnitFactor = dFactor; }
    double GetUnitFactor() const { return m_dUnitFactor; }
    // In selection mode the map takes the keyboard focus (Tab) and its arrows; a map of boundaries
    // to drag has nothing a key could do.
    void SetStyle(uint32_t dwStyle) {
        m_dwStyle = dwStyle;
        setFocusPolicy((dwStyle & PCS_SELECT) ? Qt::StrongFocus : Qt::NoFocus);
    }
    uint32_t GetStyle() const { return m_dwStyle; }

    // The index and tag of the region last clicked; -1 until the first hit. The tag may also be
    // read from the format worker thread while the user-interface thread handles a click.
    int GetSelectedIndex() const { return m_nSelectedIndex; }
    // No entry selected, as in a newly created control.
    void ClearSelection() {
        m_nSelectedIndex = -1;
        m_nSelectedData.store(-1, std::memory_order_relaxed);
    }
    int GetSelectedData() const { return m_nSelectedData.load(std::memory_order_relaxed); }
    // Selects region nIndex as a click on it does, SelectChanged included; false when out of range.
    bool SelectItem(int nIndex);

    bool IsDragging() const { return m_bDragging; }
    // The client area's size: the extent painting and the mouse work in.
    QSize ClientSize() const { return contentsRect().size(); }

    // The region's label and size line ("未割り当て  1.00 GB", the label alone for size 0) when the
    // region under pos (widget coordinates) does not show them whole; "" elsewhere.
    QString ToolTipTextAt(const QPoint& pos) const override;
    // The area of region nIndex as painted, in widget coordinates; empty when out of range.
    QRect ItemRect(int nIndex) const;

  signals:
    // "SELECT_CHANGED": a click hit region `index` (also when it was selected already).
    void SelectChanged(qv::CPercentageCtrl* ctrl, int index);
    // "PERCENTAGE_CHANGED": boundary `index` (between regions index and index + 1) moved.
    void PercentageChanged(qv::CPercentageCtrl* ctrl, int index);

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // With the focus, Left/Right (Up/Down when stacked) move the selection one region, Home and End
    // to the first and the last: the same selection a click makes.
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    // How a region's text is drawn: the size line as shown, where the text goes, and whether the
    // region shows it whole.
    struct RegionText {
        QString sizeLine;
        pctmap::TextPlacement at;
        int sizeWidth = 0;
        int labelWidth = 0;
        bool whole = false;
    };
    RegionText LayoutText(const PercentageData& item, const GdiRect& region, const QFontMetrics& fm) const;
    // The font the regions' texts are drawn in: the control's own, semi-bold.
    QFont TextFont(const QFont& base) const;
    // The painted rectangle of every region, in client coordinates.
    std::vector<GdiRect> RegionRects(const QSize& client) const;
    // The region painted under pos (widget coordinates), or -1.
    int IndexAt(const QPoint& pos) const;

    void RecalcPercentages();
    void PaintRegions(QPainter& dc, const QRect& client) const;
    void PaintFocusMark(QPainter& dc) const;
    QPoint ToClient(const QPointF& widgetPos) const;
    std::vector<double> CurrentFractions() const;
    std::vector<uint32_t> CurrentSizes() const;
    void EndDrag();

    std::vector<PercentageData> m_arrItems;
    pctmap::DragAnchor m_drag;  // m_nDragIndex and the four values recorded at the grab
    bool m_bDragging = false;
    double m_dUnitFactor = 1.0;
    uint32_t m_dwStyle = PCS_CLIPTEXT;
    std::atomic<int> m_nSelectedData{-1};
    int m_nSelectedIndex = -1;
};

}  // namespace qv
