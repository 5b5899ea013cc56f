// An off-screen drawing surface standing in for a widget's painter during one paint.
#pragma once

#include <QImage>
#include <QPainter>
#include <QRect>

namespace qv {

// CMemDC buffers one paint: everything drawn through it goes into an image covering the area being
// painted, and the finished picture reaches the target in one copy when the object is destroyed, so
// the window never shows a half-drawn state. On a paged target (a printer or a PDF writer) nothing is
// buffered and drawing goes straight to the target's painter, which survives the object.
//
// Usage, inside paintEvent:
//     QPainter dc(this);
//     CMemDC mem(&dc);            // covers the update area, filled with dc's background colour
//     mem->drawRect(...);         // the same logical coordinates as dc
//   }                             // copied back here
//
// The target painter must be active and must outlive the object. The surface restores only its own
// state; what the painting code sets on it, it sets on a painter of its own that ends with the paint.
class CMemDC {
  public:
    // pRect: the area to cover, in the target's logical coordinates; null means the target's clip
    // box (for a widget paint: the bounding box of the area being repainted).
    explicit CMemDC(QPainter* pDC, const QRect* pRect = nullptr);
    ~CMemDC();
    CMemDC(const CMemDC&) = delete;
    CMemDC& operator=(const CMemDC&) = delete;

    // The painter to draw with: the memory surface's, or the target's when it is printing.
    QPainter* operator->() { return m_bMemDC ? &m_memPainter : m_pDC; }
    QPainter& operator*() { return m_bMemDC ? m_memPainter : *m_pDC; }

    // True when drawing goes through the memory image, false on a paged target.
    bool IsMemDC() const { return m_bMemDC; }
    // The covered area, in the target's logical coordinates.
    const QRect& CoveredRect() const { return m_rect; }

    // The target's clip box in its logical coordinates: the device, narrowed by the paint's system clip
    // and by the painter's own clip when it has one.
    static QRect ClipBox(const QPainter& dc);

  private:
    QImage m_bitmap;
    QPainter m_memPainter;
    QPainter* m_pDC;
    QRect m_rect;        // logical, in the target's coordinates
    QRect m_deviceRect;  // m_rect through the target's world transform
    bool m_bMemDC;
};

}  // namespace qv
